// How the key store saves: a writer killed in the middle of a save, a full
// disk, a directory without room for a temporary file, the file's mode,
// owner and symbolic link, stale temporary files, the bytes written, and
// several processes writing to one store at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "key_driver/store/key_file.h"
#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "key_store/store_test.h"
#include "support/io_faults.h"
#include "velquora_key_management_utils.h"

namespace {

namespace fs = std::filesystem;
namespace io = velquora_test::io;

using velquora_test::direct_records;
using velquora_test::hex_digits;
using velquora_test::key_file;
using velquora_test::kOtherUid;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;
using velquora_test::rec;
using velquora_test::RecordView;
using velquora_test::stored;

const std::string kKey = hex_digits(64, 1);
const std::string kKey2 = hex_digits(64, 8);
constexpr uid_t kNobody = 65534;

// The temporary files of the store's saves in `dir`.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Equality of two long texts, reported by size and first difference.
testing::AssertionResult same_text(const std::string& expected, const std::string& actual) {
  if (expected == actual) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  return testing::AssertionFailure() << "expected " << expected.size() << " bytes, got "
                                     << actual.size() << ", first difference at byte " << at
                                     << ": \"" << actual.substr(at, 40) << "\"";
}

ino_t inode_of(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 ? st.st_ino : 0;
}

// Runs `body` in a child process and returns its exit status as
// waitpid() reports it. With `unprivileged` and root, the child first takes
// the identity of nobody, so that permission bits apply to it.
int in_child(bool unprivileged, const std::function<int()>& body) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (unprivileged && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(90);
    _exit(body());
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

class DurabilityTest : public velquora_test::StoreTest {
 protected:
  void TearDown() override {
    io::disarm();
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    StoreTest::TearDown();
  }
  // As root, hands the test directory and its files to nobody.
  void give_to_nobody() {
    if (geteuid() != 0) return;
    ASSERT_EQ(0, chown(dir_.c_str(), kNobody, kNobody));
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      ASSERT_EQ(0, lchown(entry.path().c_str(), kNobody, kNobody)) << entry.path();
    }
  }
};

// ---- A writer killed in the middle of a save ------------------------------------

TEST_F(DurabilityTest, KilledWriterLeavesTheOldFileOrTheNewOne) {
  struct Case {
    const char* name;
    io::Fault fault;
    bool new_file;  // the rename had happened
  };
  const Case cases[] = {
      {"killed while writing", io::Fault::kill_in_write, false},
      {"killed at the file's sync", io::Fault::kill_at_file_sync, false},
      {"killed at the directory's sync", io::Fault::kill_at_directory_sync, true},
  };
  const std::string old_records = rec(kOtherUid, "srk", "1", kKey2) + rec(kOtherUid, "crk", "2", kKey2);
  const RecordView first{"uid=" + std::string(kOtherUid), "key_name=srk", "handle=1", "key=" + kKey2};
  const RecordView second{"uid=" + std::string(kOtherUid), "key_name=crk", "handle=2", "key=" + kKey2};
  const RecordView added{"uid=" + std::string(kUid), "key_name=crk", "handle=3", "key=" + kKey};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& t : temp_files(dir_)) fs::remove(dir_ / t);
    write_file(kPrvFile, key_file(old_records));
    write_file(kPubFile, key_file(""));
    const std::string old_file = read_file(kPrvFile);

    const int killed = in_child(false, [&] {
      io::arm(c.fault);
      return int(add_crk(kUid, kKey.c_str(), nullptr)) + 10;
    });
    ASSERT_TRUE(WIFSIGNALED(killed)) << "status " << killed;
    EXPECT_EQ(SIGKILL, WTERMSIG(killed));

    bool parsed = false;
    const auto records = direct_records(kPrvFile, &parsed);
    ASSERT_TRUE(parsed) << read_file(kPrvFile);
    if (c.new_file) {
      EXPECT_EQ((std::vector<RecordView>{first, second, added}), records);
      EXPECT_TRUE(temp_files(dir_).empty());
    } else {
      EXPECT_EQ(old_file, read_file(kPrvFile));
      EXPECT_EQ(1u, temp_files(dir_).size()) << "the killed writer's temporary file";
    }

    // The next writer removes what the killed one left and saves.
    ASSERT_EQ(0u, run([] { return add_csk(kUid, kKey.c_str(), nullptr); }).rc);
    EXPECT_TRUE(temp_files(dir_).empty());
    EXPECT_EQ(c.new_file ? 4u : 3u, direct_records(kPrvFile).size());
  }
}

// ---- Saves that fail --------------------------------------------------------------

// Every writer whose save fails says so, returns 1 and leaves the file as it
// was, without a temporary file.
TEST_F(DurabilityTest, FailedSaveLeavesTheFileAndReportsIt) {
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    std::string own_line;  // printed before the save
    const char* reporter;
    const char* file;
    bool waits;
  };
  const std::string U = kUid;
  const Case cases[] = {
      {"new record", [] { return add_crk(kUid, kKey.c_str(), nullptr); }, "",
       "add_nonvolatile_based_key", kPrvFile, true},
      {"new public record",
       [] { return add_nonvolatile_based_key(kUid, "p", kKey.c_str(), nullptr, false, false); }, "",
       "add_nonvolatile_based_key", kPubFile, true},
      {"refusal", [] { return add_csk(kUid, kKey.c_str(), nullptr); },
       "error: Cannot add key for uid 0x" + U +
           " and key name tmp_client_session_key! Key with same uid and key_name already exists\n",
       "add_nonvolatile_based_key", kPrvFile, true},
      {"replacement",
       [] { return add_nonvolatile_based_key(kUid, "srk", kKey.c_str(), "m", true, true); }, "",
       "add_nonvolatile_based_key", kPrvFile, true},
      {"delete by handle from the public file", [] { return delete_key_by_handle("5"); }, "",
       "delete_key_by_handle", kPubFile, false},
      {"delete by key type", [] { return delete_key_by_key_type(kUid, "srk"); }, "",
       "delete_key_by_key_type", kPrvFile, false},
      {"delete_crk", [] { return delete_crk(kOtherUid); }, "", "delete_key_by_key_type", kPrvFile,
       false},
      {"copy", [] { return copy_private_key(kUid, "srk", "crk"); }, "", "copy_prv_key", kPrvFile,
       false},
      {"copy without source", [] { return copy_private_key(kUid, "none", "crk"); },
       "[copy_prv_key] error: no key with found with  uid=" + U + "; key name=none\n",
       "copy_prv_key", kPrvFile, false},
      {"re-point", [] { return set_new_srk_key_data_for_uid(kUid, "5"); }, "",
       "key_driver.set_new_srk_key_data_for_uid", kPrvFile, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Handle 5 is in both files: a failed save of the public one must not
    // go on to the private one.
    write_file(kPrvFile, key_file(rec(kUid, "srk", "1", kKey2) +
                                  rec(kUid, "tmp_client_session_key", "2", kKey2) +
                                  rec(kOtherUid, "crk", "5", kKey)));
    write_file(kPubFile, key_file(rec(kOtherUid, "ECDSA_DS_PuK", "5", hex_digits(128))));
    const std::string prv = read_file(kPrvFile);
    const std::string pub = read_file(kPubFile);
    Run r;
    {
      const io::Armed fault(io::Fault::disk_full_once);
      r = run(c.call);
    }
    EXPECT_EQ(1u, r.rc);
    EXPECT_EQ(c.own_line + "[" + c.reporter + "] error: could not save file " + c.file + "\n", r.out);
    expect_waits(r, c.waits);
    expect_locks_free();
    EXPECT_EQ(prv, read_file(kPrvFile));
    EXPECT_EQ(pub, read_file(kPubFile));
    EXPECT_TRUE(temp_files(dir_).empty());
  }
}

// A key file its owner made read-only is not replaced behind that setting.
TEST_F(DurabilityTest, ReadOnlyKeyFileIsNotReplaced) {
  write_file(kPrvFile, key_file(""));
  write_file(kPubFile, key_file(""));
  ASSERT_EQ(0, chmod(kPrvFile, 0400));
  const std::string before = read_file(kPrvFile);
  give_to_nobody();
  const int status = in_child(true, [] {
    testing::internal::CaptureStdout();
    const uint32_t rc = add_crk(kUid, kKey.c_str(), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    return rc == 1 && out == "[add_nonvolatile_based_key] error: could not save file "
                             "key_contents_prv.xml\n"
               ? 0
               : 1;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(before, read_file(kPrvFile));
  struct stat st;
  ASSERT_EQ(0, stat(kPrvFile, &st));
  EXPECT_EQ(0400u, st.st_mode & 07777);
}

// A real full disk: a small tmpfs that the key file lives on through a
// symbolic link. The new record needs one more page than the old file holds.
TEST_F(DurabilityTest, FullFilesystemLeavesTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ASSERT_EQ(0, mkdir("fs", 0755));
  if (mount("tmpfs", "fs", "tmpfs", 0, "size=32k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    ~Unmount() { umount2((dir_ / "fs").c_str(), MNT_DETACH); }
    fs::path dir_;
  } unmount{dir_};

  const std::string padding = "<!--" + std::string(2 * 4096 - 120, 'p') + "-->\n";
  const std::string prv = key_file(padding);
  ASSERT_LT(prv.size(), 2u * 4096);
  write_private_file("fs/prv.xml", prv);
  fs::create_symlink("fs/prv.xml", kPrvFile);
  write_file(kPubFile, key_file(""));
  {
    std::ofstream fill("fs/fill", std::ios::binary);
    const std::string page(4096, 'f');
    while (fill.write(page.data(), page.size()) && fill.flush()) {
    }
  }

  Run r = run([] { return add_crk(kUid, kKey.c_str(), nullptr); });
  EXPECT_EQ(1u, r.rc);
  EXPECT_EQ("[add_nonvolatile_based_key] error: could not save file key_contents_prv.xml\n", r.out);
  expect_waits(r, true);
  EXPECT_TRUE(same_text(prv, read_file(kPrvFile)));
  EXPECT_TRUE(temp_files(dir_ / "fs").empty());
  EXPECT_TRUE(fs::is_symlink(kPrvFile));

  fs::remove("fs/fill");
  r = run([] { return add_crk(kUid, kKey.c_str(), nullptr); });
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(same_text(
      key_file(padding + stored({{"uid", kUid}, {"key_name", "crk"}, {"handle", "1"}, {"key", kKey}})),
      read_file("fs/prv.xml")));
  EXPECT_TRUE(fs::is_symlink(kPrvFile));
}

// ---- No temporary file beside the key file --------------------------------------

// Sets the opt-in to saves in place for its lifetime, or clears it.
class InPlaceSaves {
 public:
  explicit InPlaceSaves(bool on) {
    if (on) {
      setenv(velquora::store::kInPlaceSavesVariable, "1", 1);
    } else {
      unsetenv(velquora::store::kInPlaceSavesVariable);
    }
  }
  ~InPlaceSaves() { unsetenv(velquora::store::kInPlaceSavesVariable); }
  InPlaceSaves(const InPlaceSaves&) = delete;
  InPlaceSaves& operator=(const InPlaceSaves&) = delete;
};

TEST_F(DurabilityTest, WithoutATemporaryFileASaveIsRefusedUnlessInPlaceSavesAreOn) {
  struct Case {
    const char* name;
    int error;
    bool opted_in;
    bool in_place;
  };
  const Case cases[] = {
      {"directory not writable (EACCES)", EACCES, false, false},
      {"not permitted (EPERM)", EPERM, false, false},
      {"read-only file system (EROFS)", EROFS, false, false},
      {"directory not writable (EACCES), in place opted in", EACCES, true, true},
      {"not permitted (EPERM), in place opted in", EPERM, true, true},
      {"read-only file system (EROFS), in place opted in", EROFS, true, true},
      {"no space for the file (ENOSPC), in place opted in", ENOSPC, true, false},
      {"no descriptor left (EMFILE), in place opted in", EMFILE, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_file = key_file(rec(kOtherUid, "srk", "1", kKey2));
    write_file(kPrvFile, old_file);
    write_file(kPubFile, key_file(""));
    const ino_t inode = inode_of(kPrvFile);
    Run r;
    {
      const InPlaceSaves opt_in(c.opted_in);
      const io::Armed fault(io::Fault::no_temp_file, c.error);
      r = run([] { return add_crk(kUid, kKey.c_str(), nullptr); });
    }
    EXPECT_EQ(inode, inode_of(kPrvFile));
    if (c.in_place) {
      EXPECT_EQ(0u, r.rc);
      EXPECT_EQ("", r.out);
      EXPECT_EQ(key_file(rec(kOtherUid, "srk", "1", kKey2) +
                         stored({{"uid", kUid}, {"key_name", "crk"}, {"handle", "2"}, {"key", kKey}})),
                read_file(kPrvFile));
    } else {
      EXPECT_EQ(1u, r.rc);
      EXPECT_EQ("[add_nonvolatile_based_key] error: could not save file key_contents_prv.xml\n", r.out);
      EXPECT_EQ(old_file, read_file(kPrvFile));
    }
    EXPECT_TRUE(temp_files(dir_).empty());
  }
}

TEST_F(DurabilityTest, FailedRewriteInPlacePutsTheOldContentBack) {
  const std::string old_file = key_file(rec(kOtherUid, "srk", "1", kKey2));
  write_file(kPrvFile, old_file);
  write_file(kPubFile, key_file(""));
  // A directory the process may not write sends the save to the rewrite in
  // place; the first of its writes is cut short and the second fails.
  give_to_nobody();
  ASSERT_EQ(0, chmod(dir_.c_str(), 0555));
  const int status = in_child(true, [] {
    setenv(velquora::store::kInPlaceSavesVariable, "1", 1);
    io::arm(io::Fault::disk_full_once);
    testing::internal::CaptureStdout();
    const uint32_t rc = add_crk(kUid, kKey.c_str(), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    return rc == 1 && out == "[add_nonvolatile_based_key] error: could not save file "
                             "key_contents_prv.xml\n"
               ? 0
               : 1;
  });
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(old_file, read_file(kPrvFile));
}

// The real case behind the opt-in: a directory the process may not write,
// holding key files it may. Without the opt-in nothing is written; with it
// the files are rewritten in place.
TEST_F(DurabilityTest, ReadOnlyDirectoryWithWritableKeyFiles) {
  const std::string old_file = key_file("");
  write_file(kPrvFile, old_file);
  write_file(kPubFile, key_file(""));
  const ino_t inode = inode_of(kPrvFile);
  give_to_nobody();
  ASSERT_EQ(0, chmod(dir_.c_str(), 0555));
  const int refused = in_child(true, [] {
    unsetenv(velquora::store::kInPlaceSavesVariable);
    testing::internal::CaptureStdout();
    const uint32_t rc = add_crk(kUid, kKey.c_str(), "m");
    const std::string out = testing::internal::GetCapturedStdout();
    return rc == 1 && out == "[add_nonvolatile_based_key] error: could not save file "
                             "key_contents_prv.xml\n"
               ? 0
               : 1;
  });
  const int in_place = in_child(true, [] {
    setenv(velquora::store::kInPlaceSavesVariable, "1", 1);
    uint32_t rc = add_crk(kUid, kKey.c_str(), "m");
    rc |= copy_private_key(kUid, "crk", "srk");
    rc |= delete_crk(kUid);
    return int(rc);
  });
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  ASSERT_TRUE(WIFEXITED(refused)) << refused;
  EXPECT_EQ(0, WEXITSTATUS(refused)) << "without the opt-in the save is refused";
  ASSERT_TRUE(WIFEXITED(in_place)) << in_place;
  EXPECT_EQ(0, WEXITSTATUS(in_place));
  EXPECT_EQ(inode, inode_of(kPrvFile));
  EXPECT_EQ(key_file("" + stored({{"uid", kUid}, {"key_name", "srk"}, {"handle", "2"}, {"key", kKey}})),
            read_file(kPrvFile));
  EXPECT_TRUE(temp_files(dir_).empty());
}

// ---- What a save keeps --------------------------------------------------------------

TEST_F(DurabilityTest, SaveKeepsModeOwnerAndSymbolicLink) {
  ASSERT_EQ(0, mkdir("real", 0755));
  write_private_file("real/private.xml", key_file(""));
  fs::create_symlink("real/private.xml", kPrvFile);
  write_file(kPubFile, key_file(""));
  ASSERT_EQ(0, chmod("real/private.xml", 0640));
  ASSERT_EQ(0, chmod(kPubFile, 0604));
  const bool root = geteuid() == 0;
  if (root) {
    // A service account's store that root writes: the store trusts the key
    // files of its directory's owner.
    ASSERT_EQ(0, chown(dir_.c_str(), kNobody, kNobody));
    ASSERT_EQ(0, chown("real/private.xml", kNobody, kNobody));
  }

  ASSERT_EQ(0u, run([] { return add_crk(kUid, kKey.c_str(), nullptr); }).rc);
  ASSERT_EQ(0u, run([] {
              return add_nonvolatile_based_key(kUid, "p", kKey.c_str(), nullptr, false, false);
            }).rc);

  EXPECT_TRUE(fs::is_symlink(kPrvFile));
  EXPECT_EQ("real/private.xml", fs::read_symlink(kPrvFile).string());
  EXPECT_EQ(1u, direct_records("real/private.xml").size());
  struct stat st;
  ASSERT_EQ(0, stat("real/private.xml", &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  if (root) {
    EXPECT_EQ(kNobody, st.st_uid);
    EXPECT_EQ(kNobody, st.st_gid);
  } else {
    EXPECT_EQ(geteuid(), st.st_uid);
  }
  ASSERT_EQ(0, stat(kPubFile, &st));
  EXPECT_EQ(0604u, st.st_mode & 07777);
  EXPECT_TRUE(temp_files(dir_).empty());
  EXPECT_TRUE(temp_files(dir_ / "real").empty());
}

TEST_F(DurabilityTest, StaleTemporaryFilesAreRemovedByTheNextWriter) {
  ASSERT_EQ(0, mkdir("real", 0755));
  write_private_file("real/private.xml", key_file(""));
  fs::create_symlink("real/private.xml", kPrvFile);
  write_file(kPubFile, key_file(""));
  // A writer of either file clears what killed writers of both left.
  const std::vector<std::string> stale = {"real/.private.xml.tmp-a1B2c3", "real/.private.xml.tmp-zzzzzz",
                                          ".key_contents_pub.xml.tmp-abcdef"};
  const std::vector<std::string> kept = {"real/.private.xml.tmp-abc",     "real/.private.xml.tmp-abcdefg",
                                         "real/private.xml.tmp-abcdef",   "real/.other.xml.tmp-abcdef",
                                         ".key_contents_prv.xml.tmp-abcdef", "real/.private.xml.bak"};
  for (const auto& name : stale) write_file(name.c_str(), "half a file");
  for (const auto& name : kept) write_file(name.c_str(), "not ours");

  ASSERT_EQ(0u, run([] { return add_crk(kUid, kKey.c_str(), nullptr); }).rc);
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(name)) << name;
  for (const auto& name : kept) EXPECT_EQ("not ours", read_file(name.c_str())) << name;
  // Read-only operations leave temporary files alone.
  write_file(stale[0].c_str(), "half a file");
  EXPECT_TRUE(contains_crk(kUid));
  EXPECT_TRUE(fs::exists(stale[0]));
}

// The bytes of a save are those xmlSaveFile writes for the same tree: the
// write-back of an unchanged tree (a refused add) and a deletion, compared
// with libxml2's own save of the fixture parsed and edited alike.
TEST_F(DurabilityTest, SavedBytesAreThoseOfXmlSaveFile) {
  const std::string crk = "<key_content><uid>" + std::string(kUid) +
                          "</uid><key_name>crk</key_name><handle>1</handle><key>" + kKey +
                          "</key></key_content>";
  std::string many_lines;
  for (int i = 0; i < 300; ++i) {
    many_lines += "<m>caf\xc3\xa9 &amp; \xe2\x82\xac " + std::to_string(i) + "</m>\n";
  }
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"plain", "<?xml version=\"1.0\"?>\n<keys>\n  " + crk + "\n</keys>\n"},
      {"no declaration, no final newline", "<keys>" + crk + "</keys>"},
      {"UTF-8 declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<keys><!-- caf\xc3\xa9 -->" + crk +
                             "<m>\xe2\x82\xac &#233;</m></keys>\n"},
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<keys><!-- caf\xe9 -->" + crk +
                         "<m>\xe9\xff &#8364;</m></keys>\n"},
      {"standalone", "<?xml version=\"1.0\" standalone=\"yes\"?>\n<keys>" + crk + "</keys>\n"},
      {"internal subset and entity reference",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE keys [\n<!ENTITY org \"Example &amp; Co\">\n]>\n"
       "<keys><owner>&org;</owner>" + crk + "</keys>\n"},
      {"CRLF line ends", "<?xml version=\"1.0\"?>\r\n<keys>\r\n  " + crk + "\r\n</keys>\r\n"},
      {"attributes and namespaces",
       "<keys xmlns:p=\"urn:p\" a='x&amp;y' b=\"&lt;\"><p:e p:c=\"1\"/><empty></empty>" + crk +
           "</keys>"},
      {"around the root", "<?pi first?><!--c--><keys>" + crk + "</keys><!--after--><?pi last?>"},
      {"CDATA and character references", "<keys><![CDATA[a<b]]>&#x41;&#10;" + crk + "</keys>"},
      {"utf-8 declared in lower case, non-ASCII attribute",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<keys a=\"caf\xc3\xa9\">" + crk +
           "<m b='\xe2\x82\xac'>\xe2\x82\xac</m></keys>\n"},
      // Longer than libxml2's output buffer, which hands it on in pieces.
      {"UTF-8 declared, some 20 kB",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<keys>" + crk + many_lines + "</keys>\n"},
  };
  const auto reference = [](const std::string& file, bool delete_crk_record) {
    write_file("reference.xml", file);
    xmlDoc* doc = xmlReadFile("reference.xml", nullptr, 0);
    if (doc == nullptr) return std::string("(unparsable)");
    if (delete_crk_record) {
      for (xmlNode* n = xmlDocGetRootElement(doc)->children; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST "key_content")) {
          xmlUnlinkNode(n);
          xmlFreeNode(n);
          break;
        }
      }
    }
    xmlSaveFile("reference.xml", doc);
    xmlFreeDoc(doc);
    return read_file("reference.xml");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(kPubFile, key_file(""));
    write_file(kPrvFile, c.file);
    EXPECT_EQ(1u, run([] { return add_crk(kUid, kKey2.c_str(), nullptr); }).rc);
    EXPECT_EQ(reference(c.file, false), read_file(kPrvFile));
    write_file(kPrvFile, c.file);
    EXPECT_EQ(0u, run([] { return delete_crk(kUid); }).rc);
    EXPECT_EQ(reference(c.file, true), read_file(kPrvFile));
  }
}

// ---- Processes sharing a store ------------------------------------------------------

class SharedStoreTest : public DurabilityTest {
 protected:
  static constexpr int kProcesses = 4;
  static constexpr int kRecordsEach = 10;

  static std::string uid_of(int process) {
    return std::string(31, 'c') + static_cast<char>('0' + process);
  }
  static std::string name_of(int record) { return "key" + std::to_string(record); }

  // Starts the writers together; each adds its records, alternately to the
  // private and the public key file. `unprivileged(p)`: writer p runs as
  // nobody. Returns, for each writer, how many of its adds failed.
  std::vector<int> run_writers(const std::function<bool(int)>& unprivileged) {
    int go[2];
    EXPECT_EQ(0, pipe(go));
    std::fflush(stdout);
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t pid = fork();
      EXPECT_LE(0, pid);
      if (pid == 0) {
        close(go[1]);
        char byte;
        (void)!read(go[0], &byte, 1);  // returns at end of file: all start
        if (unprivileged(p) && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
          _exit(90);
        }
        int failures = 0;
        for (int r = 0; r < kRecordsEach; ++r) {
          failures += add_nonvolatile_based_key(uid_of(p).c_str(), name_of(r).c_str(), kKey.c_str(),
                                                nullptr, r % 2 == 0, false) != 0;
        }
        _exit(failures);
      }
      pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    std::vector<int> failures;
    for (const pid_t pid : pids) {
      int status = -1;
      EXPECT_EQ(pid, waitpid(pid, &status, 0));
      EXPECT_TRUE(WIFEXITED(status)) << "writer status " << status;
      failures.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return failures;
  }

  // Every record of the writers `wrote(p)` is in its file once, no record of
  // the others is, and the handles are 1 to the number of records, each once.
  void expect_records_of(const std::function<bool(int)>& wrote) {
    std::set<std::string> seen;
    std::multiset<int> handles;
    for (const char* file : {kPrvFile, kPubFile}) {
      bool parsed = false;
      for (const RecordView& r : direct_records(file, &parsed)) {
        ASSERT_EQ(4u, r.size());
        EXPECT_TRUE(seen.insert(file + (":" + r[0] + "/" + r[1])).second) << r[0] << " " << r[1];
        handles.insert(std::stoi(r[2].substr(7)));
      }
      ASSERT_TRUE(parsed) << file;
    }
    int writers = 0;
    for (int p = 0; p < kProcesses; ++p) {
      writers += wrote(p) ? 1 : 0;
      for (int r = 0; r < kRecordsEach; ++r) {
        const std::string file = r % 2 == 0 ? kPrvFile : kPubFile;
        EXPECT_EQ(wrote(p) ? 1u : 0u,
                  seen.count(file + ":uid=" + uid_of(p) + "/key_name=" + name_of(r)))
            << uid_of(p) << " " << name_of(r);
      }
    }
    std::multiset<int> expected;
    for (int h = 1; h <= writers * kRecordsEach; ++h) expected.insert(h);
    EXPECT_EQ(expected, handles);
  }
  void expect_every_record() {
    expect_records_of([](int) { return true; });
  }
};

TEST_F(SharedStoreTest, WritersInSeveralProcessesLoseNothing) {
  write_file(kPrvFile, key_file(""));
  write_file(kPubFile, key_file(""));
  const std::vector<int> failures = run_writers([](int) { return false; });
  EXPECT_EQ(std::vector<int>(kProcesses, 0), failures);
  expect_every_record();
  EXPECT_TRUE(temp_files(dir_).empty());
}

// Writers of one store with different rights: half run as root, half as an
// account that may write the key files and the directory but not read the
// directory, so it cannot sync the directory after a rename. Those refuse
// every save (their adds fail, nothing of theirs is written) while the others
// lose nothing; with saves in place opted in they rewrite the files in place
// instead, under the same lock as the others: every record of every writer is
// there once, with no handle twice.
TEST_F(SharedStoreTest, WritersWithDifferentRightsShareOneLock) {
  if (geteuid() != 0) GTEST_SKIP() << "running writers as another account needs root";
  const auto unprivileged = [](int p) { return p % 2 == 1; };
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "saves in place opted in" : "saves in place not opted in");
    write_file(kPrvFile, key_file(""));
    write_file(kPubFile, key_file(""));
    // The other account writes the private key file through its group: a
    // private key file that others may read takes no save.
    ASSERT_EQ(0, chown(kPrvFile, 0, kNobody));
    ASSERT_EQ(0, chmod(kPrvFile, 0660));
    ASSERT_EQ(0, chmod(kPubFile, 0666));
    ASSERT_EQ(0, chmod(dir_.c_str(), 0733));
    std::vector<int> failures;
    {
      const InPlaceSaves opt_in(in_place);
      failures = run_writers(unprivileged);
    }
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    for (int p = 0; p < kProcesses; ++p) {
      EXPECT_EQ(unprivileged(p) && !in_place ? kRecordsEach : 0, failures[p]) << "writer " << p;
    }
    expect_records_of([&](int p) { return in_place || !unprivileged(p); });
    EXPECT_TRUE(temp_files(dir_).empty());
  }
}

}  // namespace
