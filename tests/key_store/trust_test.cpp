// Whom the store trusts with its key files, against a real second account:
// a forked child takes another uid and gid and plants links and files in a
// store directory it may write, as another local account sharing the store
// could; the test process, root, then uses the store. A link on the way to a
// key file is followed only when it belongs to the process's user, root or
// the owner of the link's directory; a key file is used only when it belongs
// to the process's user, root or the store directory's owner, or is writable
// by a group of the process. A private key is never saved into a file that
// others may read.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "key_driver/store/store.h"
#include "key_driver/store/store_records.h"
#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "key_store/store_test.h"
#include "support/context.h"
#include "support/other_account.h"
#include "velquora_key_driver.h"
#include "velquora_key_management_utils.h"

namespace {

namespace fs = std::filesystem;

using velquora::store::KeyFileKind;
using velquora::store::Store;
using velquora::store::untrusted_reason;
using velquora_test::hex_digits;
using velquora_test::key_file;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;
using velquora_test::rec;
using velquora_test::stored;

// Accounts and groups by number only; none of them has a passwd entry.
constexpr uid_t kOther = 45001;    // the other local account
constexpr uid_t kService = 45002;  // the service account a store belongs to
constexpr uid_t kMember = 45003;   // a member of the store's group
constexpr gid_t kGroup = 45010;    // the group of a group store

const std::string kKey = hex_digits(64, 3);
const std::string kOldKey = hex_digits(64, 9);
const std::string kPlantedKey = hex_digits(64, 5);

constexpr char kAddFailed[] =
    "[add_nonvolatile_based_key] error: could not save file key_contents_prv.xml\n";

// The reason lines, as docs/key_store.md states them.
std::string link_reason(uid_t link_owner, uid_t dir_owner) {
  return "key_contents_prv.xml: not used: a symbolic link on its way is owned by uid " +
         std::to_string(link_owner) +
         ", not by this process's user (uid 0), root or the owner of the link's directory (uid " +
         std::to_string(dir_owner) + ")\n";
}
std::string file_reason(const char* name, uid_t file_owner, uid_t dir_owner) {
  return std::string(name) + ": not used: the file is owned by uid " +
         std::to_string(file_owner) +
         ", not by this process's user (uid 0), root or the owner of the store's directory (uid " +
         std::to_string(dir_owner) + "), and is not writable by a group of this process\n";
}

using velquora_test::as_account;

bool as_other(const std::function<bool()>& body) {
  return as_account(kOther, kOther, {kOther}, body);
}

bool write_text(const char* path, const std::string& text, mode_t mode) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written && chmod(path, mode) == 0;
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};
Owner owner_of(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return {0, 0, 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

class TrustTest : public velquora_test::StoreTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "a second account that plants links and files needs root to become it";
    }
    StoreTest::SetUp();
    // A store directory that the other account may write too: a shared store.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0777));
    write_file(kPrvFile, key_file(rec(kUid, "srk", "1", kOldKey)));
    write_file(kPubFile, key_file(""));
  }

  // Every regular file below the test directory whose bytes hold `text`.
  std::vector<std::string> files_holding(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      if (read_file(entry.path().c_str()).find(text) != std::string::npos) {
        out.push_back(fs::relative(entry.path(), dir_).string());
      }
    }
    return out;
  }

  static Run add_crk_key() {
    return run([] { return add_crk(kUid, kKey.c_str(), nullptr); });
  }
};

// ---- Links planted by the other account --------------------------------------------

TEST_F(TrustTest, PlantedLinkToThePublicKeyFileTakesNoPrivateKey) {
  ASSERT_TRUE(as_other([] {
    return rename(kPrvFile, "moved_aside.xml") == 0 && symlink(kPubFile, kPrvFile) == 0;
  }));
  const std::string public_before = read_file(kPubFile);

  const Run r = add_crk_key();
  EXPECT_EQ(1u, r.rc);
  EXPECT_EQ(link_reason(kOther, 0) + kAddFailed, r.out);
  EXPECT_EQ(public_before, read_file(kPubFile));
  EXPECT_EQ(std::vector<std::string>{}, files_holding(kKey)) << "the new key is in a file";
  EXPECT_TRUE(fs::is_symlink(kPrvFile));
  EXPECT_EQ(std::optional<std::string>(link_reason(kOther, 0).substr(
                0, link_reason(kOther, 0).size() - 1)),
            untrusted_reason(Store{}, KeyFileKind::private_file));
  EXPECT_EQ(std::nullopt, untrusted_reason(Store{}, KeyFileKind::public_file));
}

TEST_F(TrustTest, PlantedLinkToAWorldReadableFileOutsideTheStoreIsNotFollowed) {
  const fs::path outside = dir_ / "outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  const std::string victim_text = key_file(rec(kUid, "note", "9", kOldKey));
  ASSERT_TRUE(write_text((outside / "notes.xml").c_str(), victim_text, 0644));
  const std::string target = (outside / "notes.xml").string();
  ASSERT_TRUE(as_other([&] {
    return rename(kPrvFile, "moved_aside.xml") == 0 && symlink(target.c_str(), kPrvFile) == 0;
  }));

  const Run r = add_crk_key();
  EXPECT_EQ(1u, r.rc);
  EXPECT_EQ(link_reason(kOther, 0) + kAddFailed, r.out);
  EXPECT_EQ(victim_text, read_file(target.c_str()));
  EXPECT_EQ(std::vector<std::string>{}, files_holding(kKey));

  // Readers do not read through it either: the file is reported as one that
  // cannot be parsed, after the reason.
  uint8_t key[32] = {};
  uint32_t len = sizeof key;
  const Run read = run([&] {
    return get_key(reinterpret_cast<const unsigned char*>(kUid), "note", key, &len);
  });
  EXPECT_EQ(1u, read.rc);
  EXPECT_EQ(link_reason(kOther, 0) +
                "[get_key] error: could not parse file key_contents_prv.xml\n"
                "[get_key] error: can't find key\n",
            read.out);
}

// A link the other account made inside a directory of its own, reached
// through a link of the store's owner: the owner's link is followed, the
// other account's link is trusted as the owner of its own directory, and the
// file it leads to is still the other account's, which is not used.
TEST_F(TrustTest, AChainOfLinksIsJudgedLinkByLinkAndEndsAtTheFile) {
  const fs::path theirs = dir_ / "theirs";
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  ASSERT_EQ(0, chown(theirs.c_str(), kOther, kOther));
  const std::string planted = key_file(rec(kUid, "srk", "1", kPlantedKey));
  ASSERT_TRUE(as_other([&] {
    return write_text("theirs/keys.xml", planted, 0600) &&
           symlink("keys.xml", "theirs/link.xml") == 0;
  }));
  ASSERT_EQ(0, unlink(kPrvFile));
  ASSERT_EQ(0, symlink("theirs/link.xml", kPrvFile));

  const Run r = add_crk_key();
  EXPECT_EQ(1u, r.rc);
  EXPECT_EQ(file_reason(kPrvFile, kOther, 0) + kAddFailed, r.out);
  EXPECT_EQ(planted, read_file("theirs/keys.xml"));
}

// ---- A key file planted by the other account ------------------------------------------

TEST_F(TrustTest, PlantedKeyFileIsNotReadAndItsKeysSignNothing) {
  const std::string planted = key_file(rec(kUid, "srk", "1", kPlantedKey) +
                                       rec(kUid, "ecdsa_prv", "2", kPlantedKey));
  ASSERT_TRUE(as_other([&] {
    return rename(kPrvFile, "moved_aside.xml") == 0 && write_text(kPrvFile, planted, 0600);
  }));
  ASSERT_EQ(kOther, owner_of(kPrvFile).uid);

  uint8_t key[32] = {};
  uint32_t len = sizeof key;
  const Run read = run([&] {
    return get_key(reinterpret_cast<const unsigned char*>(kUid), "srk", key, &len);
  });
  EXPECT_EQ(1u, read.rc);
  EXPECT_EQ(file_reason(kPrvFile, kOther, 0) +
                "[get_key] error: could not parse file key_contents_prv.xml\n"
                "[get_key] error: can't find key\n",
            read.out);
  EXPECT_EQ(std::string(64, '0'), velquora_test::hex(key, sizeof key));

  // No key of the planted file reaches a context's signing or HMAC slot.
  testctx::OpenContext ctx(kUid);
  ASSERT_EQ(KeyLibrary_OK, ctx.open_result());
  KeyLibraryErrorCode ecdsa = KeyLibrary_OK;
  KeyLibraryErrorCode hmac = KeyLibrary_OK;
  (void)velquora_test::stdout_of([&] {
    ecdsa = set_ecdsa_signing_key(ctx.buf(), true);
    hmac = set_srk_as_hmac_root_signing_key(ctx.buf(), true);
  });
  EXPECT_NE(KeyLibrary_OK, ecdsa);
  EXPECT_NE(KeyLibrary_OK, hmac);
  uint8_t signature[64] = {};
  const uint8_t msg[] = {'m'};
  EXPECT_NE(KeyLibrary_OK, generate_ecdsa_signature(ctx.buf(), msg, sizeof msg, signature));

  // A writer does not save into it: the lock is not taken on it.
  const Run r = add_crk_key();
  EXPECT_EQ(1u, r.rc);
  EXPECT_EQ(file_reason(kPrvFile, kOther, 0) + kAddFailed, r.out);
  EXPECT_EQ(planted, read_file(kPrvFile));
  EXPECT_EQ(std::optional<std::string>(file_reason(kPrvFile, kOther, 0).substr(
                0, file_reason(kPrvFile, kOther, 0).size() - 1)),
            untrusted_reason(Store{}, KeyFileKind::private_file));
}

TEST_F(TrustTest, PlantedPublicKeyFileIsNotSavedInto) {
  const std::string planted = key_file("");
  ASSERT_TRUE(as_other([&] {
    return rename(kPubFile, "moved_aside.xml") == 0 && write_text(kPubFile, planted, 0666);
  }));
  const Run r = run([] { return add_csk(kUid, kKey.c_str(), nullptr); });
  // add_csk writes the private key file; its handle allocation reads the
  // public one, which is not used: it may hold any handle, so none is given.
  EXPECT_EQ(1u, r.rc);
  EXPECT_NE(std::string::npos, r.out.find(file_reason(kPubFile, kOther, 0))) << r.out;
  EXPECT_EQ(planted, read_file(kPubFile));
  EXPECT_EQ(std::vector<std::string>{}, files_holding(kKey));
}

// ---- Links and stores that keep working ----------------------------------------------

TEST_F(TrustTest, OwnerMadeLinkElsewhereKeepsWorking) {
  ASSERT_EQ(0, mkdir("elsewhere", 0700));
  write_private_file("elsewhere/prv.xml", key_file(rec(kUid, "srk", "1", kOldKey)));
  ASSERT_EQ(0, unlink(kPrvFile));
  ASSERT_EQ(0, symlink("elsewhere/prv.xml", kPrvFile));

  const Run r = add_crk_key();
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(key_file(rec(kUid, "srk", "1", kOldKey) +
                     stored({{"uid", kUid}, {"key_name", "crk"}, {"handle", "2"}, {"key", kKey}})),
            read_file("elsewhere/prv.xml"));
  EXPECT_TRUE(fs::is_symlink(kPrvFile));
  EXPECT_EQ(std::nullopt, untrusted_reason(Store{}, KeyFileKind::private_file));
}

// Root writes the store of a service account: the directory, the key files
// and a link among them belong to that account.
TEST_F(TrustTest, RootWritesAServiceAccountsStore) {
  const fs::path store = dir_ / "service";
  ASSERT_EQ(0, mkdir(store.c_str(), 0700));
  ASSERT_EQ(0, chown(store.c_str(), kService, kService));
  ASSERT_TRUE(as_account(kService, kService, {kService}, [&] {
    return chdir(store.c_str()) == 0 && mkdir("files", 0700) == 0 &&
           write_text("files/private.xml", key_file(rec(kUid, "srk", "1", kOldKey)), 0600) &&
           symlink("files/private.xml", kPrvFile) == 0 &&
           write_text(kPubFile, key_file(""), 0644);
  }));
  fs::current_path(store);

  const Run r = add_crk_key();
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(2u, velquora_test::direct_records(kPrvFile).size());
  EXPECT_NE(std::string::npos, read_file("files/private.xml").find(kKey));
  const Owner saved = owner_of("files/private.xml");
  EXPECT_EQ(kService, saved.uid);
  EXPECT_EQ(kService, saved.gid);
  EXPECT_EQ(0600u, saved.mode);
  EXPECT_EQ(kService, owner_of(kPrvFile).uid) << "the link itself is left as it is";
  fs::current_path(dir_);
}

// A group store: the directory belongs to the service account and its group;
// a key file one member made is used by another process of that group when
// the group may write it, and not otherwise.
TEST_F(TrustTest, GroupStoreTrustsFilesItsGroupMayWrite) {
  struct Case {
    const char* name;
    gid_t file_group;
    mode_t mode;
    gid_t egid;                   // the writer's primary group
    std::vector<gid_t> groups;    // and its supplementary groups
    bool used;
  };
  const Case cases[] = {
      {"group-writable, the writer's supplementary group", kGroup, 0660, 0, {0, kGroup}, true},
      {"group-writable, the writer's primary group", kGroup, 0660, kGroup, {kGroup}, true},
      {"group-writable, 0620", kGroup, 0620, kGroup, {kGroup}, true},
      {"group may only read", kGroup, 0640, 0, {0, kGroup}, false},
      {"group-writable, a group the writer is not in", kGroup, 0660, 0, {0}, false},
      {"group-writable, another group", kMember, 0660, 0, {0, kGroup}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path store = dir_ / "group";
    fs::remove_all(store);
    ASSERT_EQ(0, mkdir(store.c_str(), 0770));
    ASSERT_EQ(0, chown(store.c_str(), kService, kGroup));
    ASSERT_EQ(0, chmod(store.c_str(), 02770));
    const std::string old_file = key_file(rec(kUid, "srk", "1", kOldKey));
    const fs::path prv = store / kPrvFile;
    ASSERT_TRUE(write_text(prv.c_str(), old_file, c.mode));
    ASSERT_EQ(0, chown(prv.c_str(), kMember, c.file_group));
    ASSERT_TRUE(write_text((store / kPubFile).c_str(), key_file(""), 0644));
    ASSERT_EQ(0, chown((store / kPubFile).c_str(), kService, kGroup));

    const std::string expected_out =
        c.used ? "" : file_reason(kPrvFile, kMember, kService) + kAddFailed;
    const bool ok = as_account(0, c.egid, c.groups, [&] {
      if (chdir(store.c_str()) != 0) return false;
      const Run r = add_crk_key();
      return r.rc == (c.used ? 0u : 1u) && r.out == expected_out;
    });
    EXPECT_TRUE(ok) << "expected rc " << (c.used ? 0 : 1) << " and output: " << expected_out;
    if (c.used) {
      EXPECT_NE(std::string::npos, read_file(prv.c_str()).find(kKey));
      const Owner saved = owner_of(prv.c_str());
      EXPECT_EQ(kMember, saved.uid);
      EXPECT_EQ(c.file_group, saved.gid);
      EXPECT_EQ(c.mode, saved.mode);
    } else {
      EXPECT_EQ(old_file, read_file(prv.c_str()));
    }
  }
  fs::remove_all(dir_ / "group");
}

// ---- A private key file that others could read -----------------------------------------

TEST_F(TrustTest, PrivateSaveIntoAFileOthersMayReadIsRefused) {
  struct Case {
    const char* name;
    std::function<void()> make;  // changes the fixture's private key file
    std::string reason;          // empty: the save goes on
  };
  const std::string is_public = "key_contents_prv.xml: not saved: it is the public key file "
                                "key_contents_pub.xml\n";
  const Case cases[] = {
      {"mode 0644", [] { ASSERT_EQ(0, chmod(kPrvFile, 0644)); },
       "key_contents_prv.xml: not saved: its mode 0644 lets others read it\n"},
      {"mode 0604", [] { ASSERT_EQ(0, chmod(kPrvFile, 0604)); },
       "key_contents_prv.xml: not saved: its mode 0604 lets others read it\n"},
      {"mode 0606", [] { ASSERT_EQ(0, chmod(kPrvFile, 0606)); },
       "key_contents_prv.xml: not saved: its mode 0606 lets others read it\n"},
      {"the owner's link to the public key file",
       [] {
         ASSERT_EQ(0, unlink(kPrvFile));
         ASSERT_EQ(0, chmod(kPubFile, 0600));
         ASSERT_EQ(0, symlink(kPubFile, kPrvFile));
       },
       is_public},
      {"a hard link of the public key file",
       [] {
         ASSERT_EQ(0, unlink(kPrvFile));
         ASSERT_EQ(0, chmod(kPubFile, 0600));
         ASSERT_EQ(0, link(kPubFile, kPrvFile));
       },
       is_public},
      {"the public key file's name a link to the private one",
       [] {
         ASSERT_EQ(0, unlink(kPubFile));
         ASSERT_EQ(0, symlink(kPrvFile, kPubFile));
       },
       is_public},
      {"an ACL that lets others read",
       [] {
         // {user_obj rw, group_obj -, other r}: the kernel's layout.
         const unsigned char acl[] = {2, 0, 0, 0, 1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,
                                      4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,
                                      0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};
         ASSERT_EQ(0, setxattr(kPrvFile, "system.posix_acl_access", acl, sizeof acl, 0));
       },
       "key_contents_prv.xml: not saved: its mode 0604 lets others read it\n"},
      {"mode 0600", [] {}, ""},
      {"mode 0660", [] { ASSERT_EQ(0, chmod(kPrvFile, 0660)); }, ""},
      {"mode 0640", [] { ASSERT_EQ(0, chmod(kPrvFile, 0640)); }, ""},
      {"mode 0602, others may write but not read", [] { ASSERT_EQ(0, chmod(kPrvFile, 0602)); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kPrvFile);
    fs::remove(kPubFile);
    write_file(kPrvFile, key_file(rec(kUid, "srk", "1", kOldKey)));
    write_file(kPubFile, key_file(""));
    ASSERT_NO_FATAL_FAILURE(c.make());
    const std::string before = read_file(kPrvFile);
    const Run r = add_crk_key();
    if (c.reason.empty()) {
      EXPECT_EQ(0u, r.rc);
      EXPECT_EQ("", r.out);
      EXPECT_NE(std::string::npos, read_file(kPrvFile).find(kKey));
    } else {
      EXPECT_EQ(1u, r.rc);
      EXPECT_EQ(c.reason + kAddFailed, r.out);
      EXPECT_EQ(before, read_file(kPrvFile));
      EXPECT_EQ(std::vector<std::string>{}, files_holding(kKey));
    }
  }
}

// The public key file's own saves are not held to the private file's rule.
TEST_F(TrustTest, PublicKeyFileReadableByOthersStillTakesSaves) {
  ASSERT_EQ(0, chmod(kPubFile, 0644));
  const Run r = run([] {
    return add_nonvolatile_based_key(kUid, "pub", kKey.c_str(), nullptr, false, false);
  });
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, read_file(kPubFile).find(kKey));
}

}  // namespace
