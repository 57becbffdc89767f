// Who may read and write a key file after a save: the save keeps the file's
// owner, group, mode, POSIX ACL and other extended attributes, or it is
// refused with the old file untouched (unless saves in place are opted in,
// which rewrite the same file). The writers run in child processes as other
// accounts (numeric ids, no passwd entries needed) or as root without some
// capabilities, so these tests need root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "key_driver/store/key_file.h"
#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "key_store/store_test.h"
#include "support/child_process.h"
#include "velquora_key_management_utils.h"

namespace {

namespace fs = std::filesystem;

using velquora_test::hex_digits;
using velquora_test::key_file;
using velquora_test::kOtherUid;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;
using velquora_test::rec;
using velquora_test::stored;

const std::string kKey = hex_digits(64, 1);
const std::string kKey2 = hex_digits(64, 8);

// Accounts and groups by number only.
constexpr uid_t kOwner = 40001;   // owns key files it does not write
constexpr uid_t kWriter = 40002;  // writes key files it may or may not own
constexpr uid_t kNamed = 40003;   // named in ACL entries
constexpr gid_t kGroup = 40010;   // the key files' group; kWriter's supplementary group
constexpr gid_t kWriterGroup = 40002;
constexpr gid_t kRoot = 0;

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

// ---- POSIX ACLs as the kernel stores them ------------------------------------------

// The tags and permissions of posix_acl_xattr entries (<linux/posix_acl.h>).
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr uint16_t kRead = 4, kWrite = 2, kExecute = 1;
constexpr uint32_t kUndefinedId = 0xffffffff;

struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id = kUndefinedId;  // a user or group for kUser entries, else undefined
};

void put_le(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xff);
}

// The little-endian posix_acl_xattr value: version 2, then each entry as
// {u16 tag, u16 perm, u32 id}, entries in the kernel's order (by tag, then id).
std::string acl_value(std::initializer_list<AclEntry> entries) {
  std::string out;
  put_le(out, 2, 4);
  for (const AclEntry& e : entries) {
    put_le(out, e.tag, 2);
    put_le(out, e.perm, 2);
    put_le(out, e.id, 4);
  }
  return out;
}

// Owner rw, kNamed r, group r, mask r, others nothing: mode 0640.
const std::string kNamedReaderAcl = acl_value({{kUserObj, kRead | kWrite},
                                               {kUser, kRead, kNamed},
                                               {kGroupObj, kRead},
                                               {kMask, kRead},
                                               {kOther, 0}});
// A directory default giving kNamed rw on every new file.
const std::string kNamedWriterDefault = acl_value({{kUserObj, kRead | kWrite | kExecute},
                                                   {kUser, kRead | kWrite, kNamed},
                                                   {kGroupObj, kRead | kExecute},
                                                   {kMask, kRead | kWrite | kExecute},
                                                   {kOther, kRead | kExecute}});

// ---- What a file grants --------------------------------------------------------------

// Every extended attribute of `path` (root reads them all), by name.
std::map<std::string, std::string> xattrs_of(const char* path) {
  std::map<std::string, std::string> out;
  std::vector<char> names(65536);
  const ssize_t n = llistxattr(path, names.data(), names.size());
  if (n < 0) return {{"(unlistable)", std::strerror(errno)}};
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(&names[at])) + 1) {
    std::string value(65536, '\0');
    const ssize_t got = lgetxattr(path, &names[at], value.data(), value.size());
    value.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    out[&names[at]] = got < 0 ? std::string("(unreadable) ") + std::strerror(errno) : value;
  }
  return out;
}

// The owner, group, mode and extended attributes of a file: what decides who
// may do what with it.
struct Access {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::map<std::string, std::string> xattrs;

  bool operator==(const Access& o) const {
    return uid == o.uid && gid == o.gid && mode == o.mode && xattrs == o.xattrs;
  }
};

std::ostream& operator<<(std::ostream& os, const Access& a) {
  os << "owner " << a.uid << " group " << a.gid << " mode " << std::oct << a.mode << std::dec;
  for (const auto& [name, value] : a.xattrs) {
    os << " " << name << "="
       << velquora_test::hex(reinterpret_cast<const uint8_t*>(value.data()), value.size());
  }
  return os;
}

Access access_of(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return {};
  return {st.st_uid, st.st_gid, st.st_mode & 07777, xattrs_of(path)};
}

ino_t inode_of(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// ---- The writer's identity ------------------------------------------------------------

// Removes `caps` from the calling process's effective, permitted and
// inheritable sets and from its bounding set.
bool drop_capabilities(const std::vector<int>& caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : caps) {
    data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    data[CAP_TO_INDEX(cap)].permitted &= ~CAP_TO_MASK(cap);
    data[CAP_TO_INDEX(cap)].inheritable &= ~CAP_TO_MASK(cap);
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  }
  if (syscall(SYS_capset, &header, data) != 0) return false;
  __user_cap_data_struct now[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, now) != 0) return false;
  for (const int cap : caps) {
    if (now[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap)) return false;
  }
  return true;
}

struct Writer {
  const char* name;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
  std::vector<int> dropped_caps;  // for a root writer
};

const Writer kRootWriter{"root", 0, kRoot, {kRoot}, {}};
const Writer kRootWithoutChown{"root without CAP_CHOWN", 0, kRoot, {kRoot}, {CAP_CHOWN}};
const Writer kRootWithoutFowner{"root without CAP_FOWNER", 0, kRoot, {kRoot}, {CAP_FOWNER}};
const Writer kRootWithoutFsetid{"root without CAP_FSETID", 0, kRoot, {kRoot}, {CAP_FSETID}};
const Writer kAccount{
    "uid 40002 in groups 40002 and 40010", kWriter, kWriterGroup, {kWriterGroup, kGroup}, {}};

// Takes the writer's identity in this (child) process; "" or what failed.
std::string become(const Writer& w) {
  if (setgroups(w.groups.size(), w.groups.data()) != 0) return "setgroups failed";
  if (setresgid(w.gid, w.gid, w.gid) != 0) return "setresgid failed";
  if (!w.dropped_caps.empty() && !drop_capabilities(w.dropped_caps)) return "capset failed";
  if (setresuid(w.uid, w.uid, w.uid) != 0) return "setresuid failed";
  return "";
}

// ---- The cases --------------------------------------------------------------------

enum class Call { add_crk, copy_private_key };

// What the save must come to: refused, with the old file in place; a new
// file renamed over the old one; or the old file rewritten in place.
enum class Outcome { refused, replaced, in_place };

// A key file or its directory: owner, group, mode, ACL (empty for none:
// the access ACL of a file, the default ACL of a directory) and, for a
// file, its other extended attributes.
struct FileSpec {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  std::string acl;
  std::map<std::string, std::string> xattrs;
};
struct DirSpec {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  std::string default_acl;
};

struct Case {
  const char* name;
  const Writer* writer;
  FileSpec file;  // the private key file
  DirSpec dir;
  bool in_place_opted_in;
  Outcome outcome;
  Call call = Call::add_crk;
};

const std::string kNoAcl;
const std::map<std::string, std::string> kNoXattrs;
const std::map<std::string, std::string> kNote{{"user.note", "kept with the file"}};
const std::map<std::string, std::string> kNoteAndLabel{{"user.note", "kept with the file"},
                                                       {"trusted.label", "\x01\x02 label"}};

FileSpec key_file_of(uid_t uid, gid_t gid, mode_t mode, const std::string& acl = kNoAcl,
                     const std::map<std::string, std::string>& xattrs = kNoXattrs) {
  return {uid, gid, mode, acl, xattrs};
}

const DirSpec kRootDir{kRoot, kRoot, 0755, kNoAcl};
// The store of a service account, kOwner, that root writes: the store trusts
// key files of the directory's owner.
const DirSpec kOwnerDir{kOwner, kRoot, 0755, kNoAcl};
const DirSpec kGroupDir{kRoot, kGroup, 0770, kNoAcl};     // writable by the group
const DirSpec kWriterDir{kWriter, kGroup, 0700, kNoAcl};  // the writer's own
const DirSpec kDefaultAclDir{kRoot, kRoot, 0755, kNamedWriterDefault};
const DirSpec kOwnerDefaultAclDir{kOwner, kRoot, 0755, kNamedWriterDefault};
const DirSpec kWriterDefaultAclDir{kWriter, kGroup, 0770, kNamedWriterDefault};

const Case kOwnerCases[] = {
    // A member of the file's group may write the file but cannot give a new
    // file its owner.
    {"group member, not the owner", &kAccount, key_file_of(kOwner, kGroup, 0660, kNoAcl, kNote),
     kGroupDir, false, Outcome::refused},
    {"group member, not the owner, copy", &kAccount, key_file_of(kOwner, kGroup, 0660), kGroupDir,
     false, Outcome::refused, Call::copy_private_key},
    {"group member, not the owner, in place opted in", &kAccount,
     key_file_of(kOwner, kGroup, 0660, kNoAcl, kNote), kGroupDir, true, Outcome::in_place},
    {"group member who owns the file", &kAccount, key_file_of(kWriter, kGroup, 0660, kNoAcl, kNote),
     kGroupDir, false, Outcome::replaced},
    // Root that may not change owners.
    {"another user's file", &kRootWithoutChown, key_file_of(kOwner, kGroup, 0640), kOwnerDir, false,
     Outcome::refused},
    {"another user's file, in place opted in", &kRootWithoutChown,
     key_file_of(kOwner, kGroup, 0640), kOwnerDir, true, Outcome::in_place},
    {"root's own file", &kRootWithoutChown, key_file_of(0, kRoot, 0640), kRootDir, false,
     Outcome::replaced},
    {"another user's file", &kRootWriter, key_file_of(kOwner, kGroup, 0640), kOwnerDir, false,
     Outcome::replaced},
};

const Case kAclCases[] = {
    {"ACL and user.note", &kRootWriter, key_file_of(0, kRoot, 0640, kNamedReaderAcl, kNote),
     kRootDir, false, Outcome::replaced},
    {"another user's file, ACL, user.note and trusted.label", &kRootWriter,
     key_file_of(kOwner, kGroup, 0640, kNamedReaderAcl, kNoteAndLabel), kOwnerDir, false,
     Outcome::replaced},
    {"another user's file, ACL, copy", &kRootWriter,
     key_file_of(kOwner, kGroup, 0640, kNamedReaderAcl, kNote), kOwnerDir, false, Outcome::replaced,
     Call::copy_private_key},
    {"the writer's own file, ACL and user.note", &kAccount,
     key_file_of(kWriter, kGroup, 0640, kNamedReaderAcl, kNote), kWriterDir, false,
     Outcome::replaced},
};

// A directory whose default ACL every new file inherits.
const Case kInheritedAclCases[] = {
    {"directory default ACL, file without ACL", &kRootWriter,
     key_file_of(0, kRoot, 0640, kNoAcl, kNote), kDefaultAclDir, false, Outcome::replaced},
    {"directory default ACL, the writer's own file without ACL", &kAccount,
     key_file_of(kWriter, kGroup, 0600), kWriterDefaultAclDir, false, Outcome::replaced},
    {"directory default ACL, file with its own ACL", &kRootWriter,
     key_file_of(kOwner, kGroup, 0640, kNamedReaderAcl), kOwnerDefaultAclDir, false,
     Outcome::replaced},
};

// Root that may give a file its owner but then may set neither its ACL nor
// its mode.
const Case kUncopiableAclCases[] = {
    {"another user's file, ACL", &kRootWithoutFowner,
     key_file_of(kOwner, kGroup, 0640, kNamedReaderAcl, kNote), kOwnerDir, false, Outcome::refused},
    {"another user's file, ACL, in place opted in", &kRootWithoutFowner,
     key_file_of(kOwner, kGroup, 0640, kNamedReaderAcl, kNote), kOwnerDir, true, Outcome::in_place},
    {"another user's file without ACL", &kRootWithoutFowner, key_file_of(kOwner, kGroup, 0640),
     kOwnerDir, false, Outcome::refused},
};

const Case kModeCases[] = {
    {"mode 0600", &kRootWriter, key_file_of(0, kRoot, 0600), kRootDir, false, Outcome::replaced},
    {"mode 0640", &kRootWriter, key_file_of(0, kRoot, 0640), kRootDir, false, Outcome::replaced},
    {"mode 0620", &kRootWriter, key_file_of(0, kRoot, 0620), kRootDir, false, Outcome::replaced},
    {"another user's file, mode 0600", &kRootWriter, key_file_of(kOwner, kOwner, 0600), kOwnerDir,
     false, Outcome::replaced},
    {"the writer's own file, mode 0620", &kAccount, key_file_of(kWriter, kWriterGroup, 0620),
     kWriterDir, false, Outcome::replaced},
    {"another user's file, mode 02660", &kRootWriter, key_file_of(kOwner, kGroup, 02660), kOwnerDir,
     false, Outcome::replaced},
    // A write by a process without CAP_FSETID clears the set-user-ID bit, and
    // setting the mode of a file of a group the process is not in drops the
    // set-group-ID bit: the mode can be given only by setting it after the
    // write, and not at all in the second case, nor in place.
    {"the writer's own file, mode 04600", &kAccount, key_file_of(kWriter, kWriterGroup, 04600),
     kWriterDir, false, Outcome::replaced},
    {"the writer's own file, mode 04600, directory not writable, in place opted in", &kAccount,
     key_file_of(kWriter, kWriterGroup, 04600), kRootDir, true, Outcome::refused},
    {"the writer's own file, mode 0600, directory not writable, in place opted in", &kAccount,
     key_file_of(kWriter, kWriterGroup, 0600), kRootDir, true, Outcome::in_place},
    {"the writer's own file, mode 0600, directory not writable", &kAccount,
     key_file_of(kWriter, kWriterGroup, 0600), kRootDir, false, Outcome::refused},
    {"another group's file, mode 02660", &kRootWithoutFsetid, key_file_of(kOwner, kGroup, 02660),
     kOwnerDir, false, Outcome::refused},
    {"another group's file, mode 02660, in place opted in", &kRootWithoutFsetid,
     key_file_of(kOwner, kGroup, 02660), kOwnerDir, true, Outcome::refused},
};

const std::string kOldFile = key_file(rec(kOtherUid, "srk", "1", kKey2));

// The file after the save, and the line of a refused one.
std::string saved_file(Call call) {
  if (call == Call::add_crk) {
    return key_file(rec(kOtherUid, "srk", "1", kKey2) +
                    stored({{"uid", kUid}, {"key_name", "crk"}, {"handle", "2"}, {"key", kKey}}));
  }
  return key_file(
      rec(kOtherUid, "srk", "1", kKey2) +
      stored({{"uid", kOtherUid}, {"key_name", "crk"}, {"handle", "2"}, {"key", kKey2}}));
}

std::string refusal_line(Call call) {
  return std::string("[") + (call == Call::add_crk ? "add_nonvolatile_based_key" : "copy_prv_key") +
         "] error: could not save file key_contents_prv.xml\n";
}

class AccessTest : public velquora_test::StoreTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "writing as other accounts and without capabilities needs root";
    StoreTest::SetUp();
    // Writers of every account pass through to the directories of the rows.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0711));
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    std::error_code ignored;
    fs::current_path(dir_, ignored);
    StoreTest::TearDown();
  }

  void check_row(const Case& c);

  // Makes a fresh directory for the row `c` with its key files and enters it.
  void set_up_row(const Case& row) {
    const FileSpec& c = row.file;
    std::string pattern = (dir_ / "row-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    fs::current_path(pattern);
    write_file(kPrvFile, kOldFile);
    write_file(kPubFile, key_file(""));
    ASSERT_EQ(0, chmod(kPubFile, 0644));
    ASSERT_EQ(0, chown(kPrvFile, c.uid, c.gid));
    ASSERT_EQ(0, chmod(kPrvFile, c.mode));
    if (!c.acl.empty()) {
      ASSERT_EQ(0, setxattr(kPrvFile, kAccessAcl, c.acl.data(), c.acl.size(), 0))
          << std::strerror(errno);
    }
    for (const auto& [name, value] : c.xattrs) {
      ASSERT_EQ(0, setxattr(kPrvFile, name.c_str(), value.data(), value.size(), 0))
          << name << ": " << std::strerror(errno);
    }
    const DirSpec& d = row.dir;
    ASSERT_EQ(0, chown(".", d.uid, d.gid));
    ASSERT_EQ(0, chmod(".", d.mode));
    if (!d.default_acl.empty()) {
      ASSERT_EQ(0, setxattr(".", kDefaultAcl, d.default_acl.data(), d.default_acl.size(), 0))
          << std::strerror(errno);
    }
    // The fixture is what the row says: the ACL as built (the mode follows
    // from it), no other ACL, the attributes given.
    const Access made = access_of(kPrvFile);
    ASSERT_EQ(c.mode, made.mode);
    std::map<std::string, std::string> want = c.xattrs;
    if (!c.acl.empty()) want[kAccessAcl] = c.acl;
    ASSERT_EQ(want, made.xattrs);
  }
};

// Runs the writer of row `c` in its fresh directory and checks the outcome.
void AccessTest::check_row(const Case& c) {
  fs::current_path(dir_);
  ASSERT_NO_FATAL_FAILURE(set_up_row(c));
  const fs::path row = fs::current_path();
  const Access before = access_of(kPrvFile);
  const ino_t inode = inode_of(kPrvFile);

  const velquora_test::ChildOutcome child = velquora_test::run_in_child([&c]() -> std::string {
    const std::string failed = become(*c.writer);
    if (!failed.empty()) return failed;
    if (c.in_place_opted_in) {
      setenv(velquora::store::kInPlaceSavesVariable, "1", 1);
    } else {
      unsetenv(velquora::store::kInPlaceSavesVariable);
    }
    const uint32_t rc = c.call == Call::add_crk ? add_crk(kUid, kKey.c_str(), nullptr)
                                                : copy_private_key(kOtherUid, "srk", "crk");
    return "rc=" + std::to_string(rc);
  });
  ASSERT_TRUE(child.exited) << child.describe();

  if (c.outcome == Outcome::refused) {
    EXPECT_EQ("rc=1", child.result);
    EXPECT_EQ(refusal_line(c.call), child.out);
    EXPECT_EQ(kOldFile, read_file(kPrvFile));
  } else {
    EXPECT_EQ("rc=0", child.result);
    EXPECT_EQ("", child.out);
    EXPECT_EQ(saved_file(c.call), read_file(kPrvFile));
  }
  if (c.outcome == Outcome::replaced) {
    EXPECT_NE(inode, inode_of(kPrvFile)) << "a new file renamed over the old one";
  } else {
    EXPECT_EQ(inode, inode_of(kPrvFile)) << "the old file itself";
  }
  EXPECT_EQ(before, access_of(kPrvFile));
  if (c.file.acl.empty()) {
    char byte;
    EXPECT_EQ(-1, lgetxattr(kPrvFile, kAccessAcl, &byte, sizeof byte));
    EXPECT_EQ(ENODATA, errno) << "an access ACL where the file had none";
  }
  EXPECT_EQ(std::vector<std::string>{}, temp_files(row));
}

TEST_F(AccessTest, SaveByAWriterThatCannotGiveTheOwnerIsRefused) {
  for (const Case& c : kOwnerCases) {
    SCOPED_TRACE(std::string(c.name) + " (writer: " + c.writer->name + ")");
    check_row(c);
  }
}

TEST_F(AccessTest, SaveKeepsTheAclAndTheOtherAttributes) {
  for (const Case& c : kAclCases) {
    SCOPED_TRACE(std::string(c.name) + " (writer: " + c.writer->name + ")");
    check_row(c);
  }
}

TEST_F(AccessTest, SaveGivesNoAclFromTheDirectoryDefault) {
  for (const Case& c : kInheritedAclCases) {
    SCOPED_TRACE(std::string(c.name) + " (writer: " + c.writer->name + ")");
    check_row(c);
  }
}

TEST_F(AccessTest, SaveThatCannotSetTheAclIsRefused) {
  for (const Case& c : kUncopiableAclCases) {
    SCOPED_TRACE(std::string(c.name) + " (writer: " + c.writer->name + ")");
    check_row(c);
  }
}

TEST_F(AccessTest, SaveKeepsTheModeExactlyOrIsRefused) {
  for (const Case& c : kModeCases) {
    SCOPED_TRACE(std::string(c.name) + " (writer: " + c.writer->name + ")");
    check_row(c);
  }
}

}  // namespace
