// Faults injected into the key store's system calls through its call table:
// a key file or its directory swapped for a symbolic link between parse and
// save, transient read errors during handle allocation, a refused lock, a
// failed directory sync, every call of every writer failing or stopping the
// process in turn, and stores that reach one pair of key files through
// links from two directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "key_driver/store/add_key.h"
#include "key_driver/store/key_file.h"
#include "key_driver/store/key_record.h"
#include "key_driver/store/store_records.h"
#include "key_driver/store/system_calls.h"
#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "key_store/store_test.h"
#include "support/file_state.h"
#include "velquora_key_management_utils.h"

namespace {

namespace fs = std::filesystem;
namespace sys = velquora::sys;

using velquora_test::direct_records;
using velquora_test::file_state;
using velquora_test::FileState;
using velquora_test::hex_digits;
using velquora_test::key_file;
using velquora_test::kOtherUid;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;
using velquora_test::rec;
using velquora_test::RecordView;
using velquora_test::stdout_of;
using velquora_test::unhex;

// ---- The call table, tapped ------------------------------------------------------

enum class Kind {
  openat,
  read,
  write,
  pwrite,
  fsync,
  ftruncate,
  fstat,
  fstatat,
  flock,
  fchown,
  fchmod,
  flistxattr,
  fgetxattr,
  fsetxattr,
  fremovexattr,
  renameat,
  unlinkat,
  sleep,
};

const char* name_of(Kind kind) {
  static const char* const kNames[] = {
      "openat",    "read",      "write",        "pwrite",   "fsync",    "ftruncate",
      "fstat",     "fstatat",   "flock",        "fchown",   "fchmod",   "flistxattr",
      "fgetxattr", "fsetxattr", "fremovexattr", "renameat", "unlinkat", "sleep"};
  return kNames[static_cast<int>(kind)];
}

// One call the store makes through its table, as a rule sees it: the
// descriptor it acts on (the directory, for a call that takes a name), the
// name and the open flags or lock operation, where the call has them.
struct Call {
  Kind kind;
  std::size_t index;  // its place among the calls since the tap was reset
  int fd;
  const char* name;
  int flags;
};

// What a rule makes of a call.
struct Verdict {
  enum What { pass, fail, exit_before, write_half_and_exit } what = pass;
  int error = 0;
};
constexpr Verdict kPass{};
Verdict fail_with(int error) { return {Verdict::fail, error}; }

// The exit status of a child that ran a writer under a fault: the writer's
// result, whether the fault was reached, whether a rename had gone through
// by then, and whether the child stopped itself at the fault.
constexpr int kResultFailed = 1;
constexpr int kFaultReached = 2;
constexpr int kRenamedBeforeFault = 4;
constexpr int kStoppedAtFault = 8;

struct Tap {
  std::vector<Kind> calls;                   // every call, in order
  std::function<Verdict(const Call&)> rule;  // none: every call passes
  std::map<int, std::string> opened;         // descriptor -> the name it was opened by
  bool renamed = false;                      // some rename went through
  bool faulted = false;                      // the rule stopped a call
  bool renamed_before_fault = false;

  void reset() {
    calls.clear();
    rule = nullptr;
    opened.clear();
    renamed = faulted = renamed_before_fault = false;
  }
};

Tap& tap() {
  static Tap* const instance = new Tap;  // outlives every call, also at exit
  return *instance;
}

[[noreturn]] void stop_here() {
  const Tap& t = tap();
  _exit(kStoppedAtFault | kFaultReached | (t.renamed_before_fault ? kRenamedBeforeFault : 0));
}

Verdict judge(Kind kind, int fd, const char* name = nullptr, int flags = 0) {
  Tap& t = tap();
  const Call call{kind, t.calls.size(), fd, name, flags};
  t.calls.push_back(kind);
  const Verdict verdict = t.rule ? t.rule(call) : kPass;
  if (verdict.what != Verdict::pass && !t.faulted) {
    t.faulted = true;
    t.renamed_before_fault = t.renamed;
  }
  if (verdict.what == Verdict::exit_before) stop_here();
  return verdict;
}

int refuse(const Verdict& v) {
  errno = v.error;
  return -1;
}

const sys::SystemCalls& libc() { return sys::libc_calls(); }

int tap_openat(int dir, const char* name, int flags, mode_t mode) {
  const Verdict v = judge(Kind::openat, dir, name, flags);
  if (v.what == Verdict::fail) return refuse(v);
  const int fd = libc().openat(dir, name, flags, mode);
  if (fd >= 0) tap().opened[fd] = name;
  return fd;
}
ssize_t tap_read(int fd, void* buffer, std::size_t n) {
  const Verdict v = judge(Kind::read, fd);
  if (v.what == Verdict::fail) return refuse(v);
  return libc().read(fd, buffer, n);
}
ssize_t tap_write(int fd, const void* buffer, std::size_t n) {
  const Verdict v = judge(Kind::write, fd);
  if (v.what == Verdict::fail) return refuse(v);
  if (v.what == Verdict::write_half_and_exit) {
    (void)libc().write(fd, buffer, n / 2);
    stop_here();
  }
  return libc().write(fd, buffer, n);
}
ssize_t tap_pwrite(int fd, const void* buffer, std::size_t n, off_t offset) {
  const Verdict v = judge(Kind::pwrite, fd);
  if (v.what == Verdict::fail) return refuse(v);
  if (v.what == Verdict::write_half_and_exit) {
    (void)libc().pwrite(fd, buffer, n / 2, offset);
    stop_here();
  }
  return libc().pwrite(fd, buffer, n, offset);
}
int tap_fsync(int fd) {
  const Verdict v = judge(Kind::fsync, fd);
  return v.what == Verdict::fail ? refuse(v) : libc().fsync(fd);
}
int tap_ftruncate(int fd, off_t length) {
  const Verdict v = judge(Kind::ftruncate, fd);
  return v.what == Verdict::fail ? refuse(v) : libc().ftruncate(fd, length);
}
int tap_fstat(int fd, struct stat* st) {
  const Verdict v = judge(Kind::fstat, fd);
  return v.what == Verdict::fail ? refuse(v) : libc().fstat(fd, st);
}
int tap_fstatat(int dir, const char* name, struct stat* st, int flags) {
  const Verdict v = judge(Kind::fstatat, dir, name, flags);
  return v.what == Verdict::fail ? refuse(v) : libc().fstatat(dir, name, st, flags);
}
int tap_flock(int fd, int operation) {
  const Verdict v = judge(Kind::flock, fd, nullptr, operation);
  return v.what == Verdict::fail ? refuse(v) : libc().flock(fd, operation);
}
int tap_fchown(int fd, uid_t owner, gid_t group) {
  const Verdict v = judge(Kind::fchown, fd);
  return v.what == Verdict::fail ? refuse(v) : libc().fchown(fd, owner, group);
}
int tap_fchmod(int fd, mode_t mode) {
  const Verdict v = judge(Kind::fchmod, fd);
  return v.what == Verdict::fail ? refuse(v) : libc().fchmod(fd, mode);
}
ssize_t tap_flistxattr(int fd, char* list, std::size_t size) {
  const Verdict v = judge(Kind::flistxattr, fd);
  return v.what == Verdict::fail ? refuse(v) : libc().flistxattr(fd, list, size);
}
ssize_t tap_fgetxattr(int fd, const char* name, void* value, std::size_t size) {
  const Verdict v = judge(Kind::fgetxattr, fd, name);
  return v.what == Verdict::fail ? refuse(v) : libc().fgetxattr(fd, name, value, size);
}
int tap_fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
  const Verdict v = judge(Kind::fsetxattr, fd, name, flags);
  return v.what == Verdict::fail ? refuse(v) : libc().fsetxattr(fd, name, value, size, flags);
}
int tap_fremovexattr(int fd, const char* name) {
  const Verdict v = judge(Kind::fremovexattr, fd, name);
  return v.what == Verdict::fail ? refuse(v) : libc().fremovexattr(fd, name);
}
int tap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const Verdict v = judge(Kind::renameat, from_dir, from);
  if (v.what == Verdict::fail) return refuse(v);
  const int rc = libc().renameat(from_dir, from, to_dir, to);
  if (rc == 0) tap().renamed = true;
  return rc;
}
int tap_unlinkat(int dir, const char* name, int flags) {
  const Verdict v = judge(Kind::unlinkat, dir, name, flags);
  return v.what == Verdict::fail ? refuse(v) : libc().unlinkat(dir, name, flags);
}
// The writers' 5-second wait is counted and skipped.
unsigned tap_sleep(unsigned) {
  (void)judge(Kind::sleep, -1);
  return 0;
}

const sys::SystemCalls kTapped = {
    .openat = tap_openat,
    .read = tap_read,
    .write = tap_write,
    .pwrite = tap_pwrite,
    .fsync = tap_fsync,
    .ftruncate = tap_ftruncate,
    .fstat = tap_fstat,
    .fstatat = tap_fstatat,
    .flock = tap_flock,
    .fchown = tap_fchown,
    .fchmod = tap_fchmod,
    .flistxattr = tap_flistxattr,
    .fgetxattr = tap_fgetxattr,
    .fsetxattr = tap_fsetxattr,
    .fremovexattr = tap_fremovexattr,
    .renameat = tap_renameat,
    .unlinkat = tap_unlinkat,
    .sleep = tap_sleep,
    // The lock's bounded wait keeps the real clock: no rule here holds a lock.
    .clock_gettime = ::clock_gettime,
    .nanosleep = ::nanosleep,
};

bool is_directory(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- The fixture store -------------------------------------------------------------

const std::string kSrkKey = hex_digits(64, 0);
const std::string kCrkKey = hex_digits(64, 1);
const std::string kDataKey = hex_digits(64, 2);
const std::string kPubKey = hex_digits(128, 3);
const std::string kPubKey2 = hex_digits(128, 4);
const std::string kNewKey = hex_digits(64, 9);
const std::string kCleanupUid(32, 'e');

// The public key file holds the highest handle, 5: an allocation that did
// not count it would hand out a handle it already uses.
const std::string kPrvFixture =
    key_file(rec(kUid, "srk", "1", kSrkKey) + rec(kUid, "crk", "2", kCrkKey) +
             rec(kOtherUid, "data", "4", kDataKey, "data meta"));
const std::string kPubFixture =
    key_file(rec(kUid, "pub", "3", kPubKey) + rec(kOtherUid, "pub", "5", kPubKey2));

RecordView view(const std::string& uid, const std::string& key_name, const std::string& handle,
                const std::string& key, const std::string& metadata = "") {
  RecordView out = {"uid=" + uid, "key_name=" + key_name, "handle=" + handle, "key=" + key};
  if (!metadata.empty()) out.push_back("metadata=" + metadata);
  return out;
}

const RecordView kSrk = view(kUid, "srk", "1", kSrkKey);
const RecordView kCrk = view(kUid, "crk", "2", kCrkKey);
const RecordView kData = view(kOtherUid, "data", "4", kDataKey, "data meta");
const RecordView kPub = view(kUid, "pub", "3", kPubKey);
const RecordView kPub2 = view(kOtherUid, "pub", "5", kPubKey2);
const std::vector<RecordView> kPrvBefore = {kSrk, kCrk, kData};
const std::vector<RecordView> kPubBefore = {kPub, kPub2};

std::string describe(const std::vector<RecordView>& records) {
  std::string out = "{";
  for (const RecordView& r : records) {
    out += " [";
    for (const std::string& field : r) out += field + " ";
    out += "]";
  }
  return out + " }";
}

// The handle texts of the records of `files`, with repeats.
std::multiset<std::string> handles_in(const std::vector<fs::path>& files) {
  std::multiset<std::string> out;
  for (const fs::path& file : files) {
    for (const RecordView& r : direct_records(file.c_str())) {
      for (const std::string& field : r) {
        if (field.rfind("handle=", 0) == 0) out.insert(field.substr(7));
      }
    }
  }
  return out;
}

std::string repeated_handles(const std::multiset<std::string>& handles) {
  std::string out;
  for (auto it = handles.begin(); it != handles.end(); it = handles.upper_bound(*it)) {
    if (handles.count(*it) > 1) out += *it + " ";
  }
  return out;
}

// The temporary files of the store's saves in `dir`.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

std::string save_failed_line(const char* writer, const char* file) {
  return std::string("[") + writer + "] error: could not save file " + file + "\n";
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class FaultTest : public velquora_test::KeyFileTest {
 protected:
  void SetUp() override {
    KeyFileTest::SetUp();
    tap().reset();
    sys::calls() = kTapped;
  }
  void TearDown() override {
    sys::calls() = sys::libc_calls();
    tap().reset();
    KeyFileTest::TearDown();
  }

  static void write_fixture() {
    write_file(kPrvFile, kPrvFixture);
    write_file(kPubFile, kPubFixture);
  }

  struct Run {
    uint32_t rc;
    std::string out;
    bool faulted;
  };
  // Runs `f` in this process with `rule` deciding every table call.
  template <typename F>
  static Run run(std::function<Verdict(const Call&)> rule, F&& f) {
    tap().reset();
    tap().rule = std::move(rule);
    Run r{99, "", false};
    r.out = stdout_of([&] { r.rc = f(); });
    r.faulted = tap().faulted;
    tap().rule = nullptr;
    return r;
  }
};

// ---- A key file swapped for a link between parse and save ----------------------

// The name a writer parsed is renamed aside and a symbolic link to a file
// elsewhere is put in its place after the temporary file was made (at its
// sync, or at the check of the name before the rename). The save must not
// follow the new link: the writer fails with its line, and the file the
// link leads to, the file renamed aside and the link stay as they were.
TEST_F(FaultTest, KeyFileSwappedForALinkBetweenParseAndSaveIsNotFollowed) {
  struct Case {
    const char* name;
    const char* file;  // the key file the writer changes, and that is swapped
    Kind at;
    std::function<uint32_t()> write;
  };
  const Case cases[] = {
      {"add_crk, swapped at the temporary file's sync", kPrvFile, Kind::fsync,
       [] { return add_crk(kOtherUid, kNewKey.c_str(), nullptr); }},
      {"add_crk, swapped at the check of the name", kPrvFile, Kind::fstatat,
       [] { return add_crk(kOtherUid, kNewKey.c_str(), nullptr); }},
      {"public add, swapped at the temporary file's sync", kPubFile, Kind::fsync,
       [] {
         return add_nonvolatile_based_key(kOtherUid, "new", kNewKey.c_str(), nullptr, false, false);
       }},
      {"public add, swapped at the check of the name", kPubFile, Kind::fstatat,
       [] {
         return add_nonvolatile_based_key(kOtherUid, "new", kNewKey.c_str(), nullptr, false, false);
       }},
  };
  const fs::path elsewhere = dir_ / "elsewhere";
  const fs::path victim = elsewhere / "victim.xml";
  const fs::path aside = dir_ / "aside.xml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(elsewhere);
    fs::remove(aside);
    fs::remove(kPrvFile);
    fs::remove(kPubFile);
    write_fixture();
    ASSERT_TRUE(fs::create_directory(elsewhere));
    write_file(victim.c_str(), key_file(rec(kOtherUid, "other", "9", kDataKey)));
    ASSERT_EQ(0, chmod(victim.c_str(), 0640));
    // Owned by another account where the test may arrange it: a save that
    // went through the link would give the file the parsed file's owner.
    if (geteuid() == 0) {
      ASSERT_EQ(0, chown(victim.c_str(), 65534, 65534));
    }
    struct stat victim_before {};
    ASSERT_EQ(0, stat(victim.c_str(), &victim_before));
    const FileState victim_state = file_state(victim);
    const FileState parsed_state = file_state(c.file);

    bool temp_made = false;
    bool swapped = false;
    const Run r = run(
        [&](const Call& call) {
          if (call.kind == Kind::openat && (call.flags & O_CREAT) != 0) temp_made = true;
          if (call.kind == c.at && temp_made && !swapped &&
              (call.kind != Kind::fsync || !is_directory(call.fd))) {
            swapped = true;
            EXPECT_EQ(0, rename(c.file, aside.c_str()));
            EXPECT_EQ(0, symlink(victim.c_str(), c.file));
          }
          return kPass;
        },
        c.write);

    ASSERT_TRUE(swapped) << "the save never reached the point of the swap";
    EXPECT_EQ(1u, r.rc);
    EXPECT_TRUE(contains(r.out, save_failed_line("add_nonvolatile_based_key", c.file))) << r.out;
    EXPECT_EQ(victim_state, file_state(victim));
    struct stat victim_after {};
    ASSERT_EQ(0, stat(victim.c_str(), &victim_after));
    EXPECT_EQ(victim_before.st_uid, victim_after.st_uid);
    EXPECT_EQ(victim_before.st_gid, victim_after.st_gid);
    EXPECT_EQ(parsed_state, file_state(aside));
    EXPECT_EQ(file_state(c.file),
              FileState{"link to [" + victim.string() + "] -> " + victim_state.text})
        << "the link put in place was replaced";
    EXPECT_TRUE(temp_files(dir_).empty());
    EXPECT_TRUE(temp_files(elsewhere).empty());
  }
}

// A store reached through a linked directory: the link is re-pointed to
// another directory with key files of its own while a writer runs. The lock
// the writer holds is on the first directory's files, so nothing may land in
// the second one. Once the operation has parsed and its save has begun it
// works in the directory it found, held open: its change lands there. Before
// that, the writer may instead fail; if it goes on, its change lands in the
// first directory, with a handle neither of that store's files uses.
TEST_F(FaultTest, DirectoryLinkRepointedWhileAWriterRunsLeavesTheNewTargetAlone) {
  enum class When { lock_held, parsed, saving };
  struct Case {
    const char* name;
    bool through_working_directory;  // key file links in the working directory, else Store{dir}
    When when;
  };
  const Case cases[] = {
      {"key files linked through a linked directory, at the temporary file's sync", true,
       When::saving},
      {"store directory a link, at the temporary file's sync", false, When::saving},
      {"key files linked through a linked directory, once the lock is held", true, When::lock_held},
      {"store directory a link, once the lock is held", false, When::lock_held},
      {"key files linked through a linked directory, once the private file is read", true,
       When::parsed},
      {"store directory a link, once the private file is read", false, When::parsed},
  };
  // The second directory's handles are low: an allocation that counted its
  // public file instead of the first one's would hand out handle 5 again.
  const std::string others_prv = key_file(rec(kOtherUid, "other", "1", kDataKey));
  const std::string others_pub = key_file(rec(kOtherUid, "other pub", "2", kPubKey));
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / ("round" + std::to_string(round++));
    const fs::path first = root / "first";
    const fs::path second = root / "second";
    const fs::path keys = root / "keys";
    const fs::path work = root / "work";
    for (const fs::path& d : {first, second, work}) ASSERT_TRUE(fs::create_directories(d));
    write_file((first / kPrvFile).c_str(), kPrvFixture);
    write_file((first / kPubFile).c_str(), kPubFixture);
    write_file((second / kPrvFile).c_str(), others_prv);
    write_file((second / kPubFile).c_str(), others_pub);
    ASSERT_EQ(0, symlink(first.c_str(), keys.c_str()));
    for (const char* file : {kPrvFile, kPubFile}) {
      ASSERT_EQ(0, symlink((keys / file).c_str(), (work / file).c_str()));
    }
    const FileState second_prv = file_state(second / kPrvFile);
    const FileState second_pub = file_state(second / kPubFile);
    const FileState first_pub = file_state(first / kPubFile);

    bool temp_made = false;
    bool locked = false;
    int reads = 0;
    bool repointed = false;
    const auto rule = [&](const Call& call) {
      if (call.kind == Kind::openat && (call.flags & O_CREAT) != 0) temp_made = true;
      if (call.kind == Kind::flock && (call.flags & LOCK_EX) != 0) locked = true;
      if (call.kind == Kind::read) ++reads;
      bool now = false;
      switch (c.when) {
        case When::lock_held:  // at the lock's check that the name still names the file
          now = locked && call.kind == Kind::fstatat;
          break;
        case When::parsed:  // at the read that finds the end of the private file
          now = call.kind == Kind::read && reads == 2;
          break;
        case When::saving:
          now = temp_made && call.kind == Kind::fsync && !is_directory(call.fd);
          break;
      }
      if (now && !repointed) {
        const fs::path fresh = root / "keys.new";
        EXPECT_EQ(0, symlink(second.c_str(), fresh.c_str()));
        EXPECT_EQ(0, rename(fresh.c_str(), keys.c_str()));
        repointed = true;
      }
      return kPass;
    };
    Run r{};
    if (c.through_working_directory) {
      fs::current_path(work);
      r = run(rule, [] { return add_crk(kOtherUid, kNewKey.c_str(), nullptr); });
      fs::current_path(dir_);
    } else {
      const std::string directory = keys.string();
      r = run(rule, [&] {
        return to_code(velquora::store::add_persistent_key({directory.c_str()}, kOtherUid, "crk",
                                                           kNewKey.c_str(), nullptr, true, false));
      });
    }

    ASSERT_TRUE(repointed);
    if (c.when == When::saving) {
      EXPECT_EQ(0u, r.rc) << r.out;
    }
    EXPECT_EQ(second_prv, file_state(second / kPrvFile));
    EXPECT_EQ(second_pub, file_state(second / kPubFile));
    std::vector<RecordView> expected = kPrvBefore;
    if (r.rc == 0) expected.push_back(view(kOtherUid, "crk", "6", kNewKey));
    EXPECT_EQ(expected, direct_records((first / kPrvFile).c_str())) << r.out;
    EXPECT_EQ(first_pub, file_state(first / kPubFile));
    EXPECT_EQ("", repeated_handles(handles_in({first / kPrvFile, first / kPubFile})));
    for (const fs::path& d : {first, second, work}) {
      EXPECT_TRUE(temp_files(d).empty()) << d;
    }
  }
}

// ---- A key pair's two records under faults ---------------------------------------

namespace pair_faults {

using velquora::store::add_key_pair_records;
using velquora::store::AddedPair;
using velquora::store::NewKeyPair;
using velquora::store::PairResult;

const NewKeyPair kPair = {kCleanupUid.c_str(), "pair",  kNewKey.c_str(), "pair meta",
                          "pair pub",          kPubKey2.c_str(), nullptr};
// Above the fixture's highest handle, 5, which is in the public file.
const RecordView kPrivateRecord = view(kCleanupUid, "pair", "6", kNewKey, "pair meta");
const RecordView kPublicRecord = view(kCleanupUid, "pair pub", "7", kPubKey2);

std::vector<RecordView> with(std::vector<RecordView> records, const RecordView& added) {
  records.push_back(added);
  return records;
}

// The pair's add as a writer that FaultTest::run runs: `added` takes its
// result.
std::function<uint32_t()> add_pair(AddedPair& added) {
  return [&added] {
    added = add_key_pair_records(velquora::store::Store{}, kPair, "pair");
    return 0u;
  };
}

}  // namespace pair_faults

// Each system call the pair's transaction makes fails in turn, once. The
// transaction either adds both records, each with its own new handle, or
// leaves neither: the files hold exactly their earlier records.
TEST_F(FaultTest, AKeyPairUnderAFailedCallIsAddedWholeOrNotAtAll) {
  using namespace pair_faults;
  write_fixture();
  AddedPair clean{PairResult::not_saved, std::nullopt, std::nullopt, std::nullopt};
  const Run first = run(nullptr, add_pair(clean));
  const std::vector<Kind> calls = tap().calls;
  ASSERT_EQ(PairResult::added, clean.result) << first.out;
  EXPECT_EQ("", first.out);
  EXPECT_EQ(std::optional<std::string>("6"), clean.private_handle);
  EXPECT_EQ(std::optional<std::string>("7"), clean.public_handle);
  EXPECT_EQ(with(kPrvBefore, kPrivateRecord), direct_records(kPrvFile));
  EXPECT_EQ(with(kPubBefore, kPublicRecord), direct_records(kPubFile));
  ASSERT_GT(calls.size(), 20u);
  EXPECT_EQ(0, std::count(calls.begin(), calls.end(), Kind::sleep)) << "the pair waited";

  std::size_t added = 0;
  std::size_t refused = 0;
  for (std::size_t at = 0; at < calls.size(); ++at) {
    SCOPED_TRACE("call " + std::to_string(at) + ", " + name_of(calls[at]));
    fs::remove(kPrvFile);
    fs::remove(kPubFile);
    write_fixture();
    AddedPair result{PairResult::added, std::nullopt, std::nullopt, std::nullopt};
    const Run r = run([at](const Call& call) { return call.index == at ? fail_with(EIO) : kPass; },
                      add_pair(result));
    const std::string& out = r.out;
    if (result.result == PairResult::added) {
      ++added;
      EXPECT_EQ(std::optional<std::string>("6"), result.private_handle);
      EXPECT_EQ(std::optional<std::string>("7"), result.public_handle);
      EXPECT_EQ(with(kPrvBefore, kPrivateRecord), direct_records(kPrvFile)) << out;
      EXPECT_EQ(with(kPubBefore, kPublicRecord), direct_records(kPubFile)) << out;
    } else {
      ++refused;
      EXPECT_FALSE(result.private_handle.has_value());
      EXPECT_FALSE(result.public_handle.has_value());
      EXPECT_EQ(kPrvBefore, direct_records(kPrvFile)) << out;
      EXPECT_EQ(kPubBefore, direct_records(kPubFile)) << out;
      EXPECT_FALSE(contains(out, "stays in file")) << out;
    }
    EXPECT_TRUE(temp_files(dir_).empty() || calls[at] == Kind::unlinkat) << at;
  }
  // Both ways out are taken: the faults are not all passed over, nor all fatal.
  EXPECT_GT(added, 0u);
  EXPECT_GT(refused, 0u);
}

// The private key file is the store's lock, and its save renames a new file
// over it: at the public save the file the private name names now is still
// locked against every other writer.
TEST_F(FaultTest, AKeyPairHoldsTheStoreLockFromItsPrivateSaveToItsPublicOne) {
  using namespace pair_faults;
  write_fixture();
  int renames = 0;
  int lock_error = 0;
  AddedPair result{PairResult::not_saved, std::nullopt, std::nullopt, std::nullopt};
  const Run r = run(
      [&](const Call& call) {
        if (call.kind == Kind::renameat && ++renames == 2) {
          // Another open of the file: its flock() competes with the pair's.
          const int fd = ::open(kPrvFile, O_RDONLY | O_CLOEXEC);
          EXPECT_LE(0, fd);
          lock_error = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
          ::close(fd);
        }
        return kPass;
      },
      add_pair(result));
  EXPECT_EQ(PairResult::added, result.result) << r.out;
  EXPECT_EQ(2, renames);
  EXPECT_EQ(EWOULDBLOCK, lock_error) << "another writer could lock the new private key file";
}

// The public save fails at its rename, and so does the save that takes the
// private record back out: the private record stays, alone (a complete key
// pair to the module), and a line says so.
TEST_F(FaultTest, AKeyPairWhoseTakeBackFailsTooLeavesThePrivateRecordAndSaysSo) {
  using namespace pair_faults;
  write_fixture();
  int renames = 0;
  AddedPair result{PairResult::added, std::nullopt, std::nullopt, std::nullopt};
  const Run r = run(
      [&](const Call& call) {
        if (call.kind != Kind::renameat) return kPass;
        return ++renames == 1 ? kPass : fail_with(EIO);
      },
      add_pair(result));
  const std::string& out = r.out;
  EXPECT_EQ(3, renames) << "the private save, the public save, the private take-back";
  EXPECT_EQ(PairResult::not_saved, result.result);
  EXPECT_EQ(with(kPrvBefore, kPrivateRecord), direct_records(kPrvFile));
  EXPECT_EQ(kPubBefore, direct_records(kPubFile));
  EXPECT_EQ(save_failed_line("pair", kPubFile) + save_failed_line("pair", kPrvFile) +
                "[pair] error: the private key record of uid 0x" + kCleanupUid +
                " and key name pair stays in file " + kPrvFile + "\n",
            out);
  EXPECT_TRUE(temp_files(dir_).empty());
}

// The public save fails after its rename, at the sync of the directory: the
// public record may be on disk, so it is taken back out too.
TEST_F(FaultTest, AKeyPairWhosePublicDirectorySyncFailsTakesBothRecordsBack) {
  using namespace pair_faults;
  write_fixture();
  int renames = 0;
  bool failed = false;
  AddedPair result{PairResult::added, std::nullopt, std::nullopt, std::nullopt};
  const Run r = run(
      [&](const Call& call) {
        if (call.kind == Kind::renameat) ++renames;
        if (renames == 2 && !failed && call.kind == Kind::fsync && is_directory(call.fd)) {
          failed = true;
          return fail_with(EIO);
        }
        return kPass;
      },
      add_pair(result));
  const std::string& out = r.out;
  ASSERT_TRUE(failed);
  EXPECT_EQ(PairResult::not_saved, result.result);
  EXPECT_EQ(kPrvBefore, direct_records(kPrvFile)) << out;
  EXPECT_EQ(kPubBefore, direct_records(kPubFile)) << out;
  EXPECT_EQ(save_failed_line("pair", kPubFile), out);
}

// ---- A transient read error while a handle is allocated --------------------------

// One read of the public key file fails with EIO during the handle
// allocation of an add: that file may hold any handle, so none is handed out
// and nothing is added.
TEST_F(FaultTest, ReadErrorDuringHandleAllocationHandsOutNoHandle) {
  struct Case {
    const char* name;
    std::function<uint32_t(char* handle, unsigned size)> write;
    const char* line;
    bool volatile_key;  // the record would have gone to the volatile key tree
  };
  const Case cases[] = {
      {"add_crk", [](char*, unsigned) { return add_crk(kOtherUid, kNewKey.c_str(), nullptr); },
       "[add_nonvolatile_based_key] error: could not get new key handle\n", false},
      {"copy_private_key",
       [](char*, unsigned) { return copy_private_key(kOtherUid, "data", "data copy"); },
       "[copy_prv_key] error: could not get new key handle\n", false},
      {"add_volatile_key",
       [](char* handle, unsigned size) { return add_volatile_key(kNewKey.c_str(), handle, size); },
       "[add_volatile_key] error: could not get new key handle\n", true},
  };
  const auto volatile_records = [] {
    int n = 0;
    for (const xmlNode* r = velquora::store::getTmpTreeRootNode()->children; r != nullptr;
         r = r->next)
      ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_fixture();
    const FileState pub_before = file_state(kPubFile);
    const int volatile_before = volatile_records();
    std::vector<std::string> reads;  // the file of each read, up to the failed one
    bool failed = false;
    char handle[16];
    std::memset(handle, 'x', sizeof handle);
    const Run r = run(
        [&](const Call& call) {
          if (call.kind != Kind::read || failed) return kPass;
          reads.push_back(tap().opened[call.fd]);
          if (reads.back() != kPubFile) return kPass;
          failed = true;
          return fail_with(EIO);
        },
        [&] { return c.write(handle, sizeof handle); });

    ASSERT_TRUE(failed) << "the public key file was never read";
    // A writer of the private key file has parsed it before it allocates.
    if (!c.volatile_key) {
      EXPECT_EQ(kPrvFile, reads.front());
    }
    EXPECT_EQ(1u, r.rc);
    EXPECT_TRUE(contains(r.out, c.line)) << r.out;
    EXPECT_EQ(kPrvBefore, direct_records(kPrvFile));
    EXPECT_EQ(pub_before, file_state(kPubFile));
    EXPECT_EQ(volatile_before, volatile_records());
    for (const char* used : {"1", "2", "3", "4", "5"}) {
      EXPECT_NE(std::string(used), std::string(handle, strnlen(handle, sizeof handle)))
          << "handle " << used << " is in use";
    }
  }
}

// A delete by uid and key name whose read of the private key file fails
// cannot know whether the record is there: it stops, and the record of that
// uid and name in the public key file stays.
TEST_F(FaultTest, ReadErrorOnThePrivateFileStopsADeleteByKeyType) {
  write_fixture();
  const FileState prv_before = file_state(kPrvFile);
  const FileState pub_before = file_state(kPubFile);
  bool failed = false;
  const Run r = run(
      [&](const Call& call) {
        if (call.kind != Kind::read || failed || tap().opened[call.fd] != kPrvFile) return kPass;
        failed = true;
        return fail_with(EIO);
      },
      [] { return delete_key_by_key_type(kUid, "pub"); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(1u, r.rc);
  EXPECT_EQ(prv_before, file_state(kPrvFile));
  EXPECT_EQ(pub_before, file_state(kPubFile));
  EXPECT_EQ(kPubBefore, direct_records(kPubFile));
}

// ---- A lock the system refuses ------------------------------------------------------

// flock() fails with ENOLCK: no writer goes on without the lock (each fails
// with its line and writes nothing), and no handle is handed out; readers
// ask for no lock across processes, and with saves in place opted in they
// ask for the shared one and, refused, read all the same.
TEST_F(FaultTest, RefusedLockStopsWritersButNotReaders) {
  const auto no_lock = [](const Call& call) {
    return call.kind == Kind::flock && (call.flags & (LOCK_EX | LOCK_SH)) != 0 ? fail_with(ENOLCK)
                                                                               : kPass;
  };
  struct Writer {
    const char* name;
    std::function<uint32_t()> write;
    std::string line;
  };
  char handle[16] = {};
  const Writer writers[] = {
      {"add_nonvolatile_based_key",
       [] {
         return add_nonvolatile_based_key(kOtherUid, "new", kNewKey.c_str(), "m", false, false);
       },
       save_failed_line("add_nonvolatile_based_key", kPubFile)},
      {"add_nonvolatile_based_key with replace",
       [] { return add_nonvolatile_based_key(kUid, "crk", kNewKey.c_str(), "m", true, true); },
       save_failed_line("add_nonvolatile_based_key", kPrvFile)},
      {"add_crk", [] { return add_crk(kOtherUid, kNewKey.c_str(), nullptr); },
       save_failed_line("add_nonvolatile_based_key", kPrvFile)},
      {"add_csk", [] { return add_csk(kUid, kNewKey.c_str(), nullptr); },
       save_failed_line("add_nonvolatile_based_key", kPrvFile)},
      {"copy_private_key", [] { return copy_private_key(kOtherUid, "data", "data copy"); },
       save_failed_line("copy_prv_key", kPrvFile)},
      {"delete_key_by_handle", [] { return delete_key_by_handle("4"); },
       save_failed_line("delete_key_by_handle", kPubFile)},
      {"delete_key_by_key_type", [] { return delete_key_by_key_type(kUid, "pub"); },
       save_failed_line("delete_key_by_key_type", kPrvFile)},
      {"delete_crk", [] { return delete_crk(kUid); },
       save_failed_line("delete_key_by_key_type", kPrvFile)},
      {"set_new_srk_key_data_for_uid", [] { return set_new_srk_key_data_for_uid(kUid, "4"); },
       save_failed_line("key_driver.set_new_srk_key_data_for_uid", kPrvFile)},
      {"add_volatile_key", [&] { return add_volatile_key(kNewKey.c_str(), handle, sizeof handle); },
       "[add_volatile_key] error: could not get new key handle\n"},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    write_fixture();
    const FileState prv_before = file_state(kPrvFile);
    const FileState pub_before = file_state(kPubFile);
    const Run r = run(no_lock, w.write);
    EXPECT_TRUE(r.faulted) << "no lock was asked for";
    EXPECT_EQ(1u, r.rc);
    EXPECT_TRUE(contains(r.out, w.line)) << r.out;
    EXPECT_EQ(prv_before, file_state(kPrvFile));
    EXPECT_EQ(pub_before, file_state(kPubFile));
    EXPECT_TRUE(temp_files(dir_).empty());
  }

  struct Reader {
    const char* name;
    std::function<std::string()> read;
    std::string expected;
  };
  const Reader readers[] = {
      {"get_key",
       [] {
         uint8_t key[32] = {};
         uint32_t len = sizeof key;
         if (get_key(reinterpret_cast<const unsigned char*>(kUid), "crk", key, &len) != 0) {
           return std::string("failed");
         }
         return velquora_test::hex(std::vector<uint8_t>(key, key + len));
       },
       kCrkKey},
      {"get_key_handle",
       [] {
         char handle_text[16] = {};
         if (get_key_handle(kOtherUid, "pub", nullptr, 0, handle_text, sizeof handle_text) != 0) {
           return std::string("failed");
         }
         return std::string(handle_text);
       },
       "5"},
      {"contains_crk", [] { return std::string(contains_crk(kUid) ? "yes" : "no"); }, "yes"},
      {"export_prv_key_in_clear_as_hex",
       [] {
         char text[80] = {};
         uint32_t len = sizeof text;
         if (export_prv_key_in_clear_as_hex(kOtherUid, "data", text, &len) != 0) {
           return std::string("failed");
         }
         return std::string(text, len);
       },
       kDataKey},
      {"read_public_key_as_hex",
       [] {
         char text[160] = {};
         uint32_t len = sizeof text;
         if (read_public_key_as_hex(kUid, "pub", text, &len) != 0) return std::string("failed");
         return std::string(text, len);
       },
       kPubKey},
  };
  write_fixture();
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "saves in place opted in" : "saves by rename");
    if (in_place) setenv(velquora::store::kInPlaceSavesVariable, "1", 1);
    for (const Reader& reader : readers) {
      SCOPED_TRACE(reader.name);
      std::string got;
      const Run r = run(no_lock, [&] {
        got = reader.read();
        return 0u;
      });
      EXPECT_EQ(in_place, r.faulted) << "the lock across processes asked for or not";
      EXPECT_EQ(reader.expected, got);
    }
    unsetenv(velquora::store::kInPlaceSavesVariable);
  }
}

// ---- A failed sync of the directory -----------------------------------------------

// After the rename the directory is synced: EIO fails the save (the new file
// may already be in place), EINVAL, a file system that cannot sync
// directories, does not.
TEST_F(FaultTest, FailedDirectorySyncFailsTheSaveUnlessItCannotSyncDirectories) {
  struct Writer {
    const char* name;
    std::function<uint32_t()> write;
    std::string line;
    std::vector<RecordView> prv_after;
    std::vector<RecordView> pub_after;
  };
  const Writer writers[] = {
      {"add_crk",
       [] { return add_crk(kOtherUid, kNewKey.c_str(), nullptr); },
       save_failed_line("add_nonvolatile_based_key", kPrvFile),
       {kSrk, kCrk, kData, view(kOtherUid, "crk", "6", kNewKey)},
       kPubBefore},
      {"delete_key_by_key_type",
       [] { return delete_key_by_key_type(kUid, "pub"); },
       save_failed_line("delete_key_by_key_type", kPubFile),
       kPrvBefore,
       {kPub2}},
  };
  struct Error {
    const char* name;
    int error;
    uint32_t rc;
  };
  const Error errors[] = {{"EIO", EIO, 1}, {"EINVAL", EINVAL, 0}};
  for (const Writer& w : writers) {
    for (const Error& e : errors) {
      SCOPED_TRACE(std::string(w.name) + ", " + e.name);
      write_fixture();
      const Run r = run(
          [&](const Call& call) {
            return call.kind == Kind::fsync && is_directory(call.fd) ? fail_with(e.error) : kPass;
          },
          w.write);
      ASSERT_TRUE(r.faulted) << "the directory was never synced";
      EXPECT_EQ(e.rc, r.rc);
      EXPECT_EQ(e.rc == 1, contains(r.out, w.line)) << r.out;
      const auto prv = direct_records(kPrvFile);
      const auto pub = direct_records(kPubFile);
      if (e.rc == 0) {
        EXPECT_EQ(w.prv_after, prv);
        EXPECT_EQ(w.pub_after, pub);
      } else {
        EXPECT_TRUE((prv == w.prv_after && pub == w.pub_after) ||
                    (prv == kPrvBefore && pub == kPubBefore))
            << describe(prv) << " " << describe(pub);
      }
      EXPECT_TRUE(temp_files(dir_).empty());
    }
  }
}

// ---- Every call of every writer, failing or stopping the process --------------------

enum class Mode { fail_once, fail_from_here, exit_before, write_half_and_exit };

const char* name_of(Mode mode) {
  switch (mode) {
    case Mode::fail_once:
      return "fails once";
    case Mode::fail_from_here:
      return "fails from here on";
    case Mode::exit_before:
      return "process exits before it";
    case Mode::write_half_and_exit:
      return "writes half and the process exits";
  }
  return "?";
}

std::vector<Mode> modes_for(Kind kind) {
  // The wait cannot fail in a way the store sees.
  if (kind == Kind::sleep) return {Mode::exit_before};
  if (kind == Kind::write || kind == Kind::pwrite) {
    return {Mode::fail_once, Mode::fail_from_here, Mode::exit_before, Mode::write_half_and_exit};
  }
  return {Mode::fail_once, Mode::fail_from_here, Mode::exit_before};
}

int error_for(Kind kind) { return kind == Kind::write || kind == Kind::pwrite ? ENOSPC : EIO; }

// Runs `write` in a child whose call `at` suffers `mode`; the child's exit
// status (see kResultFailed and the bits after it), or -1 with `how` set
// when it did not exit.
int run_faulted(const std::function<uint32_t()>& write, std::size_t at, Mode mode,
                std::string& how) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    Tap& t = tap();
    t.reset();
    std::optional<Kind> failing;
    t.rule = [at, mode, failing](const Call& call) mutable -> Verdict {
      if (call.index == at) {
        switch (mode) {
          case Mode::fail_once:
            return fail_with(error_for(call.kind));
          case Mode::fail_from_here:
            failing = call.kind;
            return fail_with(error_for(call.kind));
          case Mode::exit_before:
            return {Verdict::exit_before, 0};
          case Mode::write_half_and_exit:
            return {Verdict::write_half_and_exit, 0};
        }
      }
      if (failing == call.kind && call.index > at) return fail_with(error_for(call.kind));
      return kPass;
    };
    const uint32_t rc = write();
    std::fflush(stdout);
    _exit((rc == 0 ? 0 : kResultFailed) | (t.faulted ? kFaultReached : 0) |
          (t.renamed_before_fault ? kRenamedBeforeFault : 0));
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    how = "could not run the child";
    return -1;
  }
  if (!WIFEXITED(status)) {
    how = WIFSIGNALED(status) ? std::string("killed by ") + strsignal(WTERMSIG(status))
                              : "ended abnormally";
    return -1;
  }
  return WEXITSTATUS(status);
}

struct WriterCase {
  const char* name;
  std::function<uint32_t()> write;
  std::vector<RecordView> prv_after;  // the records once the writer succeeded
  std::vector<RecordView> pub_after;
};

std::vector<WriterCase> writer_cases() {
  const auto prv_plus = [](const RecordView& added) {
    std::vector<RecordView> out = kPrvBefore;
    out.push_back(added);
    return out;
  };
  return {
      {"add_nonvolatile_based_key, new public record",
       [] {
         return add_nonvolatile_based_key(kOtherUid, "new", kNewKey.c_str(), "fresh", false, false);
       },
       kPrvBefore,
       {kPub, kPub2, view(kOtherUid, "new", "6", kNewKey, "fresh")}},
      {"add_nonvolatile_based_key, replacing",
       [] {
         return add_nonvolatile_based_key(kUid, "crk", kNewKey.c_str(), "replaced", true, true);
       },
       {kSrk, view(kUid, "crk", "2", kNewKey, "replaced"), kData},
       kPubBefore},
      {"add_crk", [] { return add_crk(kOtherUid, kNewKey.c_str(), nullptr); },
       prv_plus(view(kOtherUid, "crk", "6", kNewKey)), kPubBefore},
      {"add_csk", [] { return add_csk(kUid, kNewKey.c_str(), "session"); },
       prv_plus(view(kUid, "tmp_client_session_key", "6", kNewKey, "session")), kPubBefore},
      {"copy_private_key", [] { return copy_private_key(kOtherUid, "data", "data copy"); },
       prv_plus(view(kOtherUid, "data copy", "6", kDataKey)), kPubBefore},
      {"delete_key_by_handle", [] { return delete_key_by_handle("4"); }, {kSrk, kCrk}, kPubBefore},
      {"delete_key_by_key_type",
       [] { return delete_key_by_key_type(kOtherUid, "pub"); },
       kPrvBefore,
       {kPub}},
      {"delete_crk", [] { return delete_crk(kUid); }, {kSrk, kData}, kPubBefore},
      {"set_new_srk_key_data_for_uid",
       [] { return set_new_srk_key_data_for_uid(kUid, "4"); },
       {view(kUid, "srk", "1", kDataKey), kCrk, kData},
       kPubBefore},
  };
}

// What is wrong with the store after a writer ran under a fault and ended
// with `status`: an empty text when nothing is.
std::string check_store(const WriterCase& w, int status) {
  std::string problems;
  const auto problem = [&](const std::string& text) { problems += text + "\n"; };
  if ((status & kFaultReached) == 0) problem("the fault was never reached");
  bool prv_parsed = false;
  bool pub_parsed = false;
  const auto prv = direct_records(kPrvFile, &prv_parsed);
  const auto pub = direct_records(kPubFile, &pub_parsed);
  if (!prv_parsed) problem("key_contents_prv.xml does not parse");
  if (!pub_parsed) problem("key_contents_pub.xml does not parse");
  const bool all_old = prv == kPrvBefore && pub == kPubBefore;
  const bool all_new = prv == w.prv_after && pub == w.pub_after;
  if (!all_old && !all_new) {
    problem("neither the old records nor the new: prv " + describe(prv) + ", pub " + describe(pub));
  }
  const bool stopped = (status & kStoppedAtFault) != 0;
  const bool failed = (status & kResultFailed) != 0;
  if (!stopped && !failed && !all_new) problem("result 0 without the new records on disk");
  if (!stopped && failed && all_new && (status & kRenamedBeforeFault) == 0) {
    problem("result 1 with the new records on disk, though no rename had gone through");
  }
  const std::string repeats = repeated_handles(handles_in({kPrvFile, kPubFile}));
  if (!repeats.empty()) problem("handles used twice: " + repeats);
  return problems;
}

TEST_F(FaultTest, EveryCallOfEveryWriterFailingOrStoppingLeavesOldOrNew) {
  const auto cleanup = [] {
    return add_nonvolatile_based_key(kCleanupUid.c_str(), "cleanup", kNewKey.c_str(), nullptr, true,
                                     false);
  };
  std::size_t runs = 0;
  for (const WriterCase& w : writer_cases()) {
    SCOPED_TRACE(w.name);
    // The calls the writer makes when nothing fails, and the state it leaves.
    write_fixture();
    const Run baseline = run(nullptr, w.write);
    const std::vector<Kind> calls = tap().calls;
    ASSERT_EQ(0u, baseline.rc) << baseline.out;
    ASSERT_EQ(w.prv_after, direct_records(kPrvFile));
    ASSERT_EQ(w.pub_after, direct_records(kPubFile));
    ASSERT_FALSE(calls.empty());
    bool writer_ok = true;
    for (std::size_t at = 0; at < calls.size() && writer_ok; ++at) {
      for (const Mode mode : modes_for(calls[at])) {
        const std::string row =
            "call " + std::to_string(at) + " (" + name_of(calls[at]) + ") " + name_of(mode);
        SCOPED_TRACE(row);
        write_fixture();
        std::string how;
        const int status = run_faulted(w.write, at, mode, how);
        ++runs;
        std::string problems = status < 0 ? how + "\n" : check_store(w, status);
        // The next writer clears what this one left.
        const Run next = run(nullptr, cleanup);
        if (next.rc != 0) problems += "the next writer failed: " + next.out;
        const auto left = temp_files(dir_);
        if (!left.empty())
          problems += "temporary file left after the next writer: " + left[0] + "\n";
        const std::string repeats = repeated_handles(handles_in({kPrvFile, kPubFile}));
        if (!repeats.empty()) problems += "handles used twice after the next writer: " + repeats;
        EXPECT_EQ("", problems);
        if (!problems.empty()) {
          writer_ok = false;  // one report per writer is enough
          break;
        }
      }
    }
  }
  // Every writer makes some dozens of calls: the matrix ran.
  EXPECT_LT(9u * 20u, runs);
}

// ---- Stores that reach the same key files through links -----------------------------

// Two working directories whose key files are links to the same two files in
// a third; writers in several processes, each in one of the two directories,
// add records at once. They share one lock, so no acknowledged record is
// lost, no handle is handed out twice, and no temporary file stays behind.
TEST_F(FaultTest, WritersInTwoLinkedDirectoriesShareOneStore) {
  constexpr int kProcesses = 4;
  constexpr int kRecordsEach = 8;
  const fs::path store = dir_ / "store";
  const fs::path sides[] = {dir_ / "a", dir_ / "b"};
  ASSERT_TRUE(fs::create_directory(store));
  write_file((store / kPrvFile).c_str(), key_file(""));
  write_file((store / kPubFile).c_str(), key_file(""));
  for (const fs::path& side : sides) {
    ASSERT_TRUE(fs::create_directory(side));
    for (const char* file : {kPrvFile, kPubFile}) {
      ASSERT_EQ(0, symlink((store / file).c_str(), (side / file).c_str()));
    }
  }
  const auto uid_of = [](int p) { return std::string(31, 'c') + static_cast<char>('0' + p); };
  const auto name_of_record = [](int r) { return "key" + std::to_string(r); };

  int go[2];
  ASSERT_EQ(0, pipe(go));
  std::fflush(stdout);
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_LE(0, pid);
    if (pid == 0) {
      close(go[1]);
      char byte;
      (void)!read(go[0], &byte, 1);  // returns at end of file: all start together
      if (chdir(sides[p % 2].c_str()) != 0) _exit(100);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDOUT_FILENO);
      int failures = 0;
      for (int r = 0; r < kRecordsEach; ++r) {
        failures += add_nonvolatile_based_key(uid_of(p).c_str(), name_of_record(r).c_str(),
                                              kNewKey.c_str(), nullptr, r % 2 == 0, false) != 0;
      }
      _exit(failures);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (const pid_t pid : pids) {
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status)) << "failed adds of writer " << pid;
  }

  std::set<std::string> seen;
  for (const char* file : {kPrvFile, kPubFile}) {
    bool parsed = false;
    for (const RecordView& r : direct_records((store / file).c_str(), &parsed)) {
      ASSERT_EQ(4u, r.size());
      EXPECT_TRUE(seen.insert(std::string(file) + ":" + r[0] + "/" + r[1]).second) << r[1];
    }
    ASSERT_TRUE(parsed) << file;
  }
  for (int p = 0; p < kProcesses; ++p) {
    for (int r = 0; r < kRecordsEach; ++r) {
      const std::string file = r % 2 == 0 ? kPrvFile : kPubFile;
      EXPECT_EQ(1u, seen.count(file + ":uid=" + uid_of(p) + "/key_name=" + name_of_record(r)))
          << uid_of(p) << " " << name_of_record(r);
    }
  }
  std::multiset<std::string> expected;
  for (int h = 1; h <= kProcesses * kRecordsEach; ++h) expected.insert(std::to_string(h));
  EXPECT_EQ(expected, handles_in({(store / kPrvFile).string(), (store / kPubFile).string()}));
  for (const fs::path& d : {store, sides[0], sides[1]}) EXPECT_TRUE(temp_files(d).empty()) << d;
  for (const fs::path& side : sides) {
    EXPECT_TRUE(fs::is_symlink(side / kPrvFile));
    EXPECT_TRUE(fs::is_symlink(side / kPubFile));
  }
}

}  // namespace
