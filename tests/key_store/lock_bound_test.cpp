// The store lock's bounded wait, against a lock that another process takes
// on a key file and keeps: run as root, the holder is a second account that
// may only read the file (through its group, or the public file's mode);
// otherwise a child of the same account. Writers give up after the bound with
// their "could not save file" line and leave the files as they were; readers
// take no lock across processes and answer at once, unless saves in place
// are opted in, when they wait for the shared lock and, past the bound, treat
// the file as one that does not parse. A holder that lets go within the bound
// only delays a writer, and a signal that interrupts the tries neither ends
// the wait early nor stretches it.
//
// The wait runs on the store's table of system calls: its clock is moved on
// by every pause instead of sleeping, so the 10-second bound passes in a
// moment and the pauses can be checked; the tests of a holder that lets go
// use the real clock.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "key_driver/store/key_file.h"
#include "key_driver/store/store_records.h"
#include "key_driver/store/system_calls.h"
#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "support/file_state.h"
#include "velquora_key_management_utils.h"

namespace {

namespace fs = std::filesystem;
namespace store = velquora::store;
namespace sys = velquora::sys;

using velquora_test::file_state;
using velquora_test::FileState;
using velquora_test::hex_digits;
using velquora_test::key_file;
using velquora_test::kOtherUid;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;
using velquora_test::rec;
using velquora_test::stdout_of;

constexpr long long kNsPerMs = 1'000'000;

// The bound and the pauses between tries, as the store documents them.
constexpr long long kBoundNs = 10'000 * kNsPerMs;
const std::vector<long long> kFirstPausesNs = {1 * kNsPerMs,  2 * kNsPerMs,  4 * kNsPerMs,
                                               8 * kNsPerMs,  16 * kNsPerMs, 32 * kNsPerMs,
                                               50 * kNsPerMs, 50 * kNsPerMs};
constexpr long long kLongestPauseNs = 50 * kNsPerMs;

// The second account that holds the lock when the test runs as root: a uid
// and groups no one uses. It is in kHolderGroup, the private key file's group.
constexpr uid_t kHolderUid = 40321;
constexpr gid_t kHolderOwnGroup = 40321;
constexpr gid_t kHolderGroup = 40322;

const std::string kSrkKey = hex_digits(64, 0);
const std::string kCrkKey = hex_digits(64, 1);
const std::string kPubKey = hex_digits(128, 3);
const std::string kNewKey = hex_digits(64, 9);

const std::string kPrvFixture =
    key_file(rec(kUid, "srk", "1", kSrkKey) + rec(kUid, "crk", "2", kCrkKey));
const std::string kPubFixture =
    key_file(rec(kUid, "pub", "3", kPubKey) + rec(kOtherUid, "pub", "5", kPubKey));

// ---- The lock's clock, moved on by its pauses ----------------------------------------

struct Clock {
  long long ahead_ns = 0;            // added to the real monotonic clock
  std::vector<long long> pauses_ns;  // every pause asked for, none slept
  int lock_tries = 0;                // flock() calls that ask for a lock
  int interrupted_tries = 0;         // of those still to fail with EINTR
};

Clock& clock_state() {
  static Clock* const instance = new Clock;
  return *instance;
}

long long to_ns(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int moved_clock_gettime(clockid_t id, struct timespec* now) {
  const int rc = sys::libc_calls().clock_gettime(id, now);
  if (rc != 0 || id != CLOCK_MONOTONIC) return rc;
  const long long ns = to_ns(*now) + clock_state().ahead_ns;
  now->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  now->tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return 0;
}

int moved_nanosleep(const struct timespec* pause, struct timespec* left) {
  clock_state().pauses_ns.push_back(to_ns(*pause));
  clock_state().ahead_ns += to_ns(*pause);
  if (left != nullptr) *left = {};
  return 0;
}

// Counts the tries; while interrupted_tries lasts, each fails with EINTR as
// if a signal had come a millisecond into it.
int counted_flock(int fd, int operation) {
  Clock& c = clock_state();
  if ((operation & (LOCK_EX | LOCK_SH)) != 0) {
    ++c.lock_tries;
    if (c.interrupted_tries > 0) {
      --c.interrupted_tries;
      c.ahead_ns += kNsPerMs;
      errno = EINTR;
      return -1;
    }
  }
  return sys::libc_calls().flock(fd, operation);
}

unsigned no_wait(unsigned) { return 0; }

long long sum(const std::vector<long long>& v) {
  long long total = 0;
  for (const long long x : v) total += x;
  return total;
}

// ---- The holder ----------------------------------------------------------------------

// A child process that takes LOCK_EX on a key file, opened read-only, and
// keeps it for `keep_ms` milliseconds, or until it is killed when that is
// negative. As root it first becomes kHolderUid, in kHolderGroup when
// `in_group`, so that it reads the file through the file's mode alone.
class Holder {
 public:
  Holder() = default;
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { stop(); }

  // "" once the child holds the lock, or what went wrong.
  std::string start(const char* file, bool in_group, int keep_ms) {
    int ready[2];
    if (pipe(ready) != 0) return "pipe failed";
    const bool as_root = geteuid() == 0;
    pid_ = fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      close(ready[0]);
      char verdict = 'L';
      if (as_root) {
        const gid_t groups[] = {kHolderGroup};
        if (setgroups(in_group ? 1 : 0, groups) != 0 ||
            setresgid(kHolderOwnGroup, kHolderOwnGroup, kHolderOwnGroup) != 0 ||
            setresuid(kHolderUid, kHolderUid, kHolderUid) != 0 || geteuid() == 0) {
          verdict = 'U';
        }
      }
      const int fd = verdict == 'L' ? open(file, O_RDONLY | O_CLOEXEC) : -1;
      if (verdict == 'L' && fd < 0) verdict = 'O';
      if (verdict == 'L' && flock(fd, LOCK_EX) != 0) verdict = 'F';
      (void)!write(ready[1], &verdict, 1);
      close(ready[1]);
      if (verdict != 'L') _exit(1);
      if (keep_ms >= 0) {
        const struct timespec keep = {static_cast<time_t>(keep_ms / 1000),
                                      static_cast<long>((keep_ms % 1000) * kNsPerMs)};
        nanosleep(&keep, nullptr);
        _exit(0);  // the kernel drops the lock with the process
      }
      for (;;) pause();
    }
    close(ready[1]);
    char verdict = 0;
    const ssize_t n = read(ready[0], &verdict, 1);
    close(ready[0]);
    if (n != 1) return "the holder said nothing";
    switch (verdict) {
      case 'L':
        return "";
      case 'U':
        return "the holder could not become the second account";
      case 'O':
        return "the holder could not open the file";
      default:
        return "the holder could not lock the file";
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// ---- The fixture ---------------------------------------------------------------------

class LockBoundTest : public velquora_test::KeyFileTest {
 protected:
  void SetUp() override {
    KeyFileTest::SetUp();
    clock_state() = Clock{};
    sys::calls().clock_gettime = moved_clock_gettime;
    sys::calls().nanosleep = moved_nanosleep;
    sys::calls().flock = counted_flock;
    sys::calls().sleep = no_wait;
    unsetenv(store::kInPlaceSavesVariable);
    // The holder, another account when this runs as root, must reach the
    // files.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  }

  void TearDown() override {
    holder_.stop();
    unsetenv(store::kInPlaceSavesVariable);
    sys::calls() = sys::libc_calls();
    KeyFileTest::TearDown();
  }

  static void use_real_clock() {
    sys::calls().clock_gettime = sys::libc_calls().clock_gettime;
    sys::calls().nanosleep = sys::libc_calls().nanosleep;
  }

  // Both key files; the private one readable by its group, the holder's.
  static void write_both_files() {
    write_file(kPrvFile, kPrvFixture);
    write_file(kPubFile, kPubFixture);
    ASSERT_EQ(0, chmod(kPrvFile, 0640));
    if (geteuid() == 0) {
      ASSERT_EQ(0, chown(kPrvFile, 0, kHolderGroup));
    }
    ASSERT_EQ(0, chmod(kPubFile, 0644));
  }

  // A store with no private key file: its lock is the public one, 0644.
  static void write_public_file_only() {
    write_file(kPubFile, kPubFixture);
    ASSERT_EQ(0, chmod(kPubFile, 0644));
  }

  // The pauses of one wait that ran to its bound.
  static void expect_one_full_wait() {
    const std::vector<long long>& pauses = clock_state().pauses_ns;
    ASSERT_GT(pauses.size(), kFirstPausesNs.size());
    EXPECT_EQ(kFirstPausesNs,
              std::vector<long long>(pauses.begin(), pauses.begin() + kFirstPausesNs.size()));
    for (const long long p : pauses) {
      EXPECT_GT(p, 0);
      EXPECT_LE(p, kLongestPauseNs);
    }
    // The real time the tries themselves took is part of the bound, so the
    // pauses fill it up to a little less.
    EXPECT_LE(sum(pauses), kBoundNs);
    EXPECT_GE(sum(pauses), kBoundNs - 500 * kNsPerMs);
  }

  Holder holder_;
};

std::string save_failed_line(const char* writer, const char* file) {
  return std::string("[") + writer + "] error: could not save file " + file + "\n";
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Writer {
  const char* name;
  std::function<uint32_t()> write;
  std::string line;
};

std::string key_of(const char* uid, const char* key_name, uint32_t& rc) {
  uint8_t key[64] = {};
  uint32_t len = sizeof key;
  rc = get_key(reinterpret_cast<const unsigned char*>(uid), key_name, key, &len);
  return rc == 0 ? velquora_test::hex(std::vector<uint8_t>(key, key + len)) : "";
}

// The store face's scan of one key file of the store in the working directory.
store::FileScan scan(store::KeyFileKind file) { return store::scan_key_file(store::Store{}, file); }

// The handles of a scan's records, in order, or "not ok".
std::string handles_of(const store::FileScan& scan) {
  if (scan.state != store::FileState::ok) return "not ok";
  std::string out;
  for (const store::RecordView& r : scan.records) out += r.handle.value_or("?") + " ";
  return out;
}

// ---- Writers -------------------------------------------------------------------------

// The private key file held for good: every writer, of either file, and the
// handle allocation of a volatile add, gives up once the bound has passed.
TEST_F(LockBoundTest, WritersGiveUpOnAPrivateFileHeldForGood) {
  char handle[16] = {};
  const Writer writers[] = {
      {"add_crk", [] { return add_crk(kOtherUid, kNewKey.c_str(), nullptr); },
       save_failed_line("add_nonvolatile_based_key", kPrvFile)},
      {"add_nonvolatile_based_key to the public file",
       [] {
         return add_nonvolatile_based_key(kOtherUid, "new", kNewKey.c_str(), "m", false, false);
       },
       save_failed_line("add_nonvolatile_based_key", kPubFile)},
      {"delete_key_by_key_type", [] { return delete_key_by_key_type(kUid, "crk"); },
       save_failed_line("delete_key_by_key_type", kPrvFile)},
      {"delete_key_by_handle", [] { return delete_key_by_handle("3"); },
       save_failed_line("delete_key_by_handle", kPubFile)},
      {"add_volatile_key", [&] { return add_volatile_key(kNewKey.c_str(), handle, sizeof handle); },
       "[add_volatile_key] error: could not get new key handle\n"},
  };
  ASSERT_NO_FATAL_FAILURE(write_both_files());
  ASSERT_EQ("", holder_.start(kPrvFile, true, -1));
  const FileState prv_before = file_state(kPrvFile);
  const FileState pub_before = file_state(kPubFile);
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    clock_state().pauses_ns.clear();
    uint32_t rc = 0;
    const std::string out = stdout_of([&] { rc = w.write(); });
    EXPECT_EQ(1u, rc);
    EXPECT_TRUE(contains(out, w.line)) << out;
    expect_one_full_wait();
    EXPECT_EQ(prv_before, file_state(kPrvFile));
    EXPECT_EQ(pub_before, file_state(kPubFile));
  }
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".tmp-"))
        << "a temporary file was left: " << entry.path();
  }
}

// Without a private key file the public one is the lock, and any account may
// read it: a writer gives up all the same.
TEST_F(LockBoundTest, WritersGiveUpOnALonePublicFileHeldForGood) {
  char handle[16] = {};
  const Writer writers[] = {
      {"add_nonvolatile_based_key",
       [] {
         return add_nonvolatile_based_key(kOtherUid, "new", kNewKey.c_str(), "m", false, false);
       },
       save_failed_line("add_nonvolatile_based_key", kPubFile)},
      {"delete_key_by_handle", [] { return delete_key_by_handle("5"); },
       save_failed_line("delete_key_by_handle", kPubFile)},
      {"add_volatile_key", [&] { return add_volatile_key(kNewKey.c_str(), handle, sizeof handle); },
       "[add_volatile_key] error: could not get new key handle\n"},
  };
  ASSERT_NO_FATAL_FAILURE(write_public_file_only());
  ASSERT_EQ("", holder_.start(kPubFile, false, -1));
  const FileState pub_before = file_state(kPubFile);
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    clock_state().pauses_ns.clear();
    uint32_t rc = 0;
    const std::string out = stdout_of([&] { rc = w.write(); });
    EXPECT_EQ(1u, rc);
    EXPECT_TRUE(contains(out, w.line)) << out;
    expect_one_full_wait();
    EXPECT_EQ(pub_before, file_state(kPubFile));
    EXPECT_FALSE(fs::exists(kPrvFile));
  }
}

// A holder that lets go well within the bound only delays the writer, on the
// real clock: the save goes through once the lock is free.
TEST_F(LockBoundTest, AWriterSavesOnceAHolderLetsGoWithinTheBound) {
  use_real_clock();
  struct Case {
    const char* name;
    bool private_file;
  };
  for (const Case& c : {Case{"private key file", true}, Case{"lone public key file", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(kPrvFile);
    if (c.private_file) {
      ASSERT_NO_FATAL_FAILURE(write_both_files());
    } else {
      ASSERT_NO_FATAL_FAILURE(write_public_file_only());
    }
    constexpr int kKeepMs = 300;
    ASSERT_EQ("", holder_.start(c.private_file ? kPrvFile : kPubFile, c.private_file, kKeepMs));
    const auto start = std::chrono::steady_clock::now();
    uint32_t rc = 1;
    const std::string out = stdout_of([&] {
      rc = add_nonvolatile_based_key(kOtherUid, "new", kNewKey.c_str(), "m", false, false);
    });
    const auto waited = std::chrono::steady_clock::now() - start;
    holder_.stop();
    EXPECT_EQ(0u, rc);
    EXPECT_EQ("", out);
    // It waited for the holder, and not for the bound.
    EXPECT_GE(waited, std::chrono::milliseconds(kKeepMs - 50));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_TRUE(contains(read_file(kPubFile), "<key_name>new</key_name>"));
  }
}

// A signal that interrupts a try does not end the wait: the next try comes
// at once and takes a free lock.
TEST_F(LockBoundTest, InterruptedTriesGoOnToTheLock) {
  ASSERT_NO_FATAL_FAILURE(write_both_files());
  clock_state().interrupted_tries = 3;
  uint32_t rc = 1;
  const std::string out = stdout_of([&] { rc = add_crk(kOtherUid, kNewKey.c_str(), nullptr); });
  EXPECT_EQ(0u, rc);
  EXPECT_EQ("", out);
  EXPECT_EQ(4, clock_state().lock_tries);
  EXPECT_TRUE(clock_state().pauses_ns.empty());
  EXPECT_TRUE(contains(read_file(kPrvFile), kNewKey));
}

// Nor do signals stretch it: tries that keep being interrupted end at the
// bound, some 10,000 tries of a millisecond each.
TEST_F(LockBoundTest, InterruptedTriesStopAtTheBound) {
  ASSERT_NO_FATAL_FAILURE(write_both_files());
  const FileState prv_before = file_state(kPrvFile);
  clock_state().interrupted_tries = 1'000'000;
  uint32_t rc = 0;
  const std::string out = stdout_of([&] { rc = add_crk(kOtherUid, kNewKey.c_str(), nullptr); });
  EXPECT_EQ(1u, rc);
  EXPECT_EQ(save_failed_line("add_nonvolatile_based_key", kPrvFile), out);
  EXPECT_LE(clock_state().lock_tries, 10'001);
  EXPECT_GE(clock_state().lock_tries, 9'000);
  EXPECT_EQ(prv_before, file_state(kPrvFile));
}

// ---- Readers -------------------------------------------------------------------------

// Saves rename whole files: readers take no lock across processes, so a held
// one does not stop them, and they read what is there at once.
TEST_F(LockBoundTest, ReadersAnswerAtOnceWhileALockIsHeld) {
  ASSERT_NO_FATAL_FAILURE(write_both_files());
  ASSERT_EQ("", holder_.start(kPrvFile, true, -1));
  uint32_t rc = 1;
  EXPECT_EQ(kCrkKey, key_of(kUid, "crk", rc));
  EXPECT_EQ(0u, rc);
  EXPECT_EQ("1 2 ", handles_of(scan(store::KeyFileKind::private_file)));
  EXPECT_EQ("3 5 ", handles_of(scan(store::KeyFileKind::public_file)));
  EXPECT_EQ(0, clock_state().lock_tries);
  EXPECT_TRUE(clock_state().pauses_ns.empty());
}

TEST_F(LockBoundTest, ReadersAnswerAtOnceWhileALonePublicFileIsHeld) {
  ASSERT_NO_FATAL_FAILURE(write_public_file_only());
  ASSERT_EQ("", holder_.start(kPubFile, false, -1));
  uint32_t rc = 1;
  std::string key;
  (void)stdout_of([&] { key = key_of(kUid, "pub", rc); });
  EXPECT_EQ(0u, rc);
  EXPECT_EQ(kPubKey, key);
  EXPECT_EQ("3 5 ", handles_of(scan(store::KeyFileKind::public_file)));
  EXPECT_EQ(0, clock_state().lock_tries);
  EXPECT_TRUE(clock_state().pauses_ns.empty());
}

// With saves in place opted in, a read could see a half-written file, so
// readers wait for the shared lock; past the bound a key file is one that
// does not parse. get_key waits for each of the two files in turn.
TEST_F(LockBoundTest, WithSavesInPlaceReadersGiveUpAtTheBound) {
  ASSERT_NO_FATAL_FAILURE(write_both_files());
  ASSERT_EQ("", holder_.start(kPrvFile, true, -1));
  ASSERT_EQ(0, setenv(store::kInPlaceSavesVariable, "1", 1));

  uint32_t rc = 0;
  const std::string out = stdout_of([&] { (void)key_of(kUid, "crk", rc); });
  EXPECT_EQ(1u, rc);
  EXPECT_EQ(
      "[get_key] error: could not parse file key_contents_prv.xml\n"
      "[get_key] error: could not parse file key_contents_pub.xml\n"
      "[get_key] error: can't find key\n",
      out);
  EXPECT_LE(sum(clock_state().pauses_ns), 2 * kBoundNs);
  EXPECT_GE(sum(clock_state().pauses_ns), 2 * kBoundNs - 1000 * kNsPerMs);

  clock_state().pauses_ns.clear();
  const store::FileScan scanned = scan(store::KeyFileKind::private_file);
  EXPECT_EQ(store::FileState::unparsable, scanned.state);
  EXPECT_TRUE(scanned.records.empty());
  expect_one_full_wait();
}

TEST_F(LockBoundTest, WithSavesInPlaceReadersGiveUpOnALonePublicFileAtTheBound) {
  ASSERT_NO_FATAL_FAILURE(write_public_file_only());
  ASSERT_EQ("", holder_.start(kPubFile, false, -1));
  ASSERT_EQ(0, setenv(store::kInPlaceSavesVariable, "1", 1));
  const store::FileScan scanned = scan(store::KeyFileKind::public_file);
  EXPECT_EQ(store::FileState::unparsable, scanned.state);
  EXPECT_TRUE(scanned.records.empty());
  expect_one_full_wait();
}

// With saves in place opted in, a holder that lets go within the bound only
// delays the reader, on the real clock.
TEST_F(LockBoundTest, WithSavesInPlaceAReaderReadsOnceAHolderLetsGo) {
  use_real_clock();
  ASSERT_NO_FATAL_FAILURE(write_both_files());
  constexpr int kKeepMs = 300;
  ASSERT_EQ("", holder_.start(kPrvFile, true, kKeepMs));
  ASSERT_EQ(0, setenv(store::kInPlaceSavesVariable, "1", 1));
  const auto start = std::chrono::steady_clock::now();
  uint32_t rc = 1;
  EXPECT_EQ(kCrkKey, key_of(kUid, "crk", rc));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(0u, rc);
  EXPECT_GE(waited, std::chrono::milliseconds(kKeepMs - 50));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

// ---- A child forked while another thread holds the store lock ------------------------

// Set once a try for the lock across processes found it taken.
std::atomic<bool> found_taken{false};

int noting_flock(int fd, int operation) {
  const int rc = sys::libc_calls().flock(fd, operation);
  if (rc != 0 && errno == EWOULDBLOCK) found_taken = true;
  return rc;
}

// The child's results, as its exit status.
constexpr int kChildRead = 1;
constexpr int kChildWrote = 2;

// A thread of the parent holds the store's process mutex, waiting in a
// StoreLock for the flock another process keeps, when the main thread
// forks. The child inherits the mutex as it was; it must still read and
// write the store, at once for the read, once the holder lets go for the
// write, and not hang.
TEST_F(LockBoundTest, AChildForkedWhileAThreadHoldsTheStoreLockReadsAndWrites) {
  use_real_clock();
  sys::calls().flock = noting_flock;
  found_taken = false;
  write_both_files();
  ASSERT_EQ("", holder_.start(kPrvFile, true, 2000));
  std::thread waiter([] { const store::StoreLock held(store::Store{}, store::LockMode::exclusive); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!found_taken && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(found_taken) << "the thread never waited for the lock";

  const pid_t child = fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    int done = 0;
    const store::FileScan scan = store::scan_key_file(store::Store{}, store::KeyFileKind::private_file);
    if (scan.state == store::FileState::ok && scan.records.size() == 2) done |= kChildRead;
    const store::NewRecord record{kOtherUid, "forked", kPubKey.c_str(), nullptr};
    const store::Put put =
        store::put_public_record(store::Store{}, store::KeyFileKind::public_file, record, false,
                                 "forked");
    if (put.result == store::PutResult::added && put.handle == std::optional<std::string>("6")) {
      done |= kChildWrote;
    }
    _exit(done);
  }
  // The child's write waits for the holder's two seconds at most; the bound
  // leaves room beyond them and the store's own 10-second wait.
  int status = 0;
  pid_t waited = 0;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((waited = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waited == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  waiter.join();
  ASSERT_EQ(child, waited) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(kChildRead | kChildWrote, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos, read_file(kPubFile).find("<key_name>forked</key_name>"));
}

}  // namespace
