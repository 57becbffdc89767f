// Adding persistent keys (add_nonvolatile_based_key, add_crk, add_csk): the
// checks and their order, the saved record, replacement, the write-back on
// every path past the search and the 5-second wait after the lock is free.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "key_store/store_test.h"
#include "velquora_key_management_utils.h"

namespace {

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

// The adders take keys of exactly 64 hex digits; the size rows further down show 63 and 65
// refused. Most tests provision kKey2 and add kKey, so the file shows which of the two a record
// holds.
const std::string kKey = hex_digits(64, 1);
const std::string kKey2 = hex_digits(64, 8);

// Adds nothing to the shared fixture. The tests make their calls through run(), whose result holds
// the return code and the output and is then handed to expect_waits().
class AddKeyTest : public velquora_test::StoreTest {};

// A new record goes last under the root element, directly after its last
// child node, with no whitespace of its own; every other node of the file is
// written as it was.
TEST_F(AddKeyTest, NewRecordIsAppendedAndTheRestOfTheFileKept) {
  // One node of each kind the tree can hold, already spelled as the save writes it: a declaration,
  // double quotes, a collapsed empty element. Other spellings would come back normalised, as the
  // kUnsaved fixture shows, and the byte comparison would fail.
  const std::string head =
      "<?xml version=\"1.0\"?>\n"
      "<!-- provisioned -->\n"
      "<keys version=\"2\">\n"
      "  <!-- records -->\n"
      "  <other a=\"b\">some &amp; text<empty/></other>\n" +
      rec(kOtherUid, "srk", "7", kKey2) +
      "  <?keep this?>\n"
      "  <![CDATA[raw <text>]]>\n";
  // The comment after the root element checks that nodes outside the root survive. The new record
  // is expected between head and tail, directly before the closing tag.
  const std::string tail = "</keys>\n<!-- after -->\n";
  write_file(kPrvFile, head + tail);
  // The record here has handle 9 and the one in the private key file has 7, so the new handle must
  // be 10. Counting only the file being written would give 8.
  write_file(kPubFile, key_file(rec(kUid, "ECDSA_DS_PuK", "9", hex_digits(128))));

  // The metadata is passed unescaped. The file must hold it as "first &amp; &lt;second", and
  // reading it back must give the original text.
  const Run r = run([&] { return add_crk(kUid, kKey.c_str(), "first & <second"); });
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ("", r.out);
  expect_waits(r, true);
  expect_locks_free();

  const std::string record = stored({{"uid", kUid},
                                     {"key_name", "crk"},
                                     {"handle", "10"},
                                     {"key", kKey},
                                     {"metadata", "first &amp; &lt;second"}});
  EXPECT_EQ(head + record + tail, read_file(kPrvFile));
  // A second look at the saved file, this time as parsed records with decoded texts. The count is
  // asserted first because records[1] is read below.
  const auto records = direct_records(kPrvFile);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ((RecordView{"uid=" + std::string(kUid), "key_name=crk", "handle=10", "key=" + kKey,
                        "metadata=first & <second"}),
            records[1]);

  // The texts read back exactly as they were given.
  char metadata[64];
  char handle[16];
  ASSERT_EQ(0u, get_key_handle(kUid, "crk", metadata, sizeof metadata, handle, sizeof handle));
  EXPECT_STREQ("first & <second", metadata);
  EXPECT_STREQ("10", handle);
}

// Each row expects handle 6: the private key file starts with handle 5 and the public one with 2,
// and both count whichever file is written. The public row would get 3 if its own file alone
// counted.
TEST_F(AddKeyTest, EachWriterAddsItsRecordToItsFile) {
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    const char* file;
    std::string record;
  };
  // Null and empty metadata both produce a record without a metadata element. Permission to
  // replace makes no difference when nothing matches, and a match needs both uid and key name, so
  // "srk" under kOtherUid does not block "srk" under kUid.
  const Case cases[] = {
      {"add_crk, null metadata", [] { return add_crk(kUid, kKey.c_str(), nullptr); }, kPrvFile,
       stored({{"uid", kUid}, {"key_name", "crk"}, {"handle", "6"}, {"key", kKey}})},
      {"add_csk, empty metadata", [] { return add_csk(kUid, kKey.c_str(), ""); }, kPrvFile,
       stored({{"uid", kUid}, {"key_name", "tmp_client_session_key"}, {"handle", "6"}, {"key", kKey}})},
      {"add_csk, metadata", [] { return add_csk(kUid, kKey.c_str(), "m"); }, kPrvFile,
       stored({{"uid", kUid},
               {"key_name", "tmp_client_session_key"},
               {"handle", "6"},
               {"key", kKey},
               {"metadata", "m"}})},
      {"public key file",
       [] { return add_nonvolatile_based_key(kUid, "pub & name", kKey.c_str(), "x", false, false); },
       kPubFile,
       stored({{"uid", kUid},
               {"key_name", "pub &amp; name"},
               {"handle", "6"},
               {"key", kKey},
               {"metadata", "x"}})},
      {"private key file, replace allowed, no such record",
       [] { return add_nonvolatile_based_key(kUid, "ecdsa_prv", kKey.c_str(), nullptr, true, true); },
       kPrvFile, stored({{"uid", kUid}, {"key_name", "ecdsa_prv"}, {"handle", "6"}, {"key", kKey}})},
      {"same key name under another uid",
       [] { return add_nonvolatile_based_key(kUid, "srk", kKey.c_str(), nullptr, true, false); },
       kPrvFile, stored({{"uid", kUid}, {"key_name", "srk"}, {"handle", "6"}, {"key", kKey}})},
  };
  // Both files are rewritten for each row, as a record left by the previous row would raise the
  // next handle above 6.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prv = key_file(rec(kOtherUid, "srk", "5", kKey2));
    const std::string pub = key_file(rec(kOtherUid, "ECDSA_DS_PuK", "2", hex_digits(128)));
    write_file(kPrvFile, prv);
    write_file(kPubFile, pub);
    const Run r = run(c.call);
    EXPECT_EQ(0u, r.rc);
    EXPECT_EQ("", r.out);
    expect_waits(r, true);
    // This compares pointers, not text. It works because the rows store kPrvFile or kPubFile
    // itself in the file field, so a new row must do the same.
    const std::string& before = c.file == kPrvFile ? prv : pub;
    // The 8 characters cut off are the closing "</keys>" and its newline, 7 + 1. The record goes
    // in their place and the closing tag is put back after it.
    const std::string expected = before.substr(0, before.size() - 8) + c.record + "</keys>\n";
    EXPECT_EQ(expected, read_file(c.file));
    EXPECT_EQ(c.file == kPrvFile ? pub : prv, read_file(c.file == kPrvFile ? kPubFile : kPrvFile))
        << "the other key file is not touched";
  }
}

// The fixture has no XML declaration and a single-quoted attribute, so a
// write-back of the unchanged tree shows in the file.
const char kUnsaved[] = "<keys a='1'>\n";

// Both calls come without permission to replace, so they meet the existing crk record and are
// refused. The file is not reset between them: the second call starts from what the first wrote
// back.
TEST_F(AddKeyTest, RefusalWritesTheFileBackUnchangedAndWaits) {
  const std::string records = rec(kUid, "crk", "1", kKey, "old");
  write_file(kPrvFile, kUnsaved + records + "</keys>");
  write_file(kPubFile, key_file(""));
  for (const auto& call : std::vector<std::function<uint32_t()>>{
           [] { return add_crk(kUid, kKey2.c_str(), "new"); },
           [] { return add_nonvolatile_based_key(kUid, "crk", kKey2.c_str(), "new", true, false); }}) {
    const Run r = run(call);
    EXPECT_EQ(1u, r.rc);
    EXPECT_EQ("error: Cannot add key for uid 0x" + std::string(kUid) +
                  " and key name crk! Key with same uid and key_name already exists\n",
              r.out);
    expect_waits(r, true);
    expect_locks_free();
    // The write-back adds the declaration and a final newline and turns the single quotes into
    // double ones, while the record keeps its old key and metadata.
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<keys a=\"1\">\n" + records + "</keys>\n",
              read_file(kPrvFile));
  }
}

// Null metadata means leave it alone, whereas an empty string clears an element that exists but
// never creates one. Each row compares the whole file, so a change to any other node fails it.
TEST_F(AddKeyTest, ReplacementChangesOnlyKeyAndMetadata) {
  struct Case {
    const char* name;
    std::string before;  // the record as provisioned
    const char* metadata;
    std::string after;
  };
  // The uid, key name and handle that open each record. They appear unchanged in the expected
  // text, so a replacement that gave out a new handle would fail.
  const std::string id = "<uid>" + std::string(kUid) + "</uid><key_name>n</key_name><handle>4</handle>";
  const std::string old_key = "<key>" + kKey2 + "</key>";
  const std::string new_key = "<key>" + kKey + "</key>";
  // No whitespace between the children, so the expected text fixes exactly where an appended key
  // or metadata element goes.
  const auto record = [](const std::string& inner) { return "<key_content>" + inner + "</key_content>"; };
  // A missing element is appended after the last child, so a missing key lands behind the
  // metadata. Repeated key or metadata children are all set to the new value, and mixed content
  // such as a comment, text and <b/> gives way to a single text.
  const Case cases[] = {
      {"key and metadata", record(id + old_key + "<metadata>old</metadata>"), "new",
       record(id + new_key + "<metadata>new</metadata>")},
      {"null metadata keeps it", record(id + old_key + "<metadata>old</metadata>"), nullptr,
       record(id + new_key + "<metadata>old</metadata>")},
      {"empty metadata empties it", record(id + old_key + "<metadata>old</metadata>"), "",
       record(id + new_key + "<metadata/>")},
      {"empty metadata adds none", record(id + old_key), "", record(id + new_key)},
      {"missing metadata is appended", record(id + old_key), "m & n",
       record(id + new_key + "<metadata>m &amp; n</metadata>")},
      {"missing key is appended last", record(id + "<metadata>old</metadata>"), "new",
       record(id + "<metadata>new</metadata>" + new_key)},
      {"every key and metadata child", record(id + old_key + "<metadata>a</metadata>" + old_key +
                                              "<metadata>b</metadata>"),
       "c", record(id + new_key + "<metadata>c</metadata>" + new_key + "<metadata>c</metadata>")},
      {"key content other than one text", record(id + "<key><!--c-->x<b/>y</key>"), nullptr,
       record(id + new_key)},
      {"empty key element", record(id + "<key/><metadata/>"), "z",
       record(id + new_key + "<metadata>z</metadata>")},
      {"other children stay", record(id + "<note>n</note>" + old_key + "<!--c-->"), nullptr,
       record(id + "<note>n</note>" + new_key + "<!--c-->")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record sits inside <group>, not directly under the root, so the search for a match has
    // to descend into sub-elements.
    const std::string head = "<?xml version=\"1.0\"?>\n<keys>\n  <group>\n    ";
    // A direct child of the root with only a handle, which must stay untouched. A record that was
    // appended instead of replaced would get handle 10 from it.
    const std::string tail = "\n  </group>\n  " + stored({{"handle", "9"}}) + "\n</keys>\n";
    write_file(kPrvFile, head + c.before + tail);
    write_file(kPubFile, key_file(""));
    const Run r = run([&] {
      // The last two arguments choose the private key file and permit replacing a record with the
      // same uid and key name.
      return add_nonvolatile_based_key(kUid, "n", kKey.c_str(), c.metadata, true, true);
    });
    EXPECT_EQ(0u, r.rc);
    EXPECT_EQ("", r.out);
    expect_waits(r, true);
    // Found below a sub-element, changed in place: its handle stays 4.
    EXPECT_EQ(head + c.after + tail, read_file(kPrvFile));
  }
}

// Null arguments fail without output, while wrong lengths print one line. That line names
// add_nonvolatile_based_key even when the call was add_crk or add_csk.
TEST_F(AddKeyTest, ArgumentChecksComeBeforeTheFileAndTheWait) {
  const std::string size_line =
      "[add_nonvolatile_based_key] error: size of input parameter (e.g., uid or key) is not valid\n";
  // The first 31 characters of kUid, one short of the length accepted; uid33 is one too long.
  // Together they pin the check to exactly 32 characters.
  const std::string uid31(kUid, 31);
  const std::string uid33 = std::string(kUid) + "0";
  const std::string key63 = kKey.substr(0, 63);
  const std::string key65 = kKey + "0";
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    std::string out;
  };
  const Case cases[] = {
      {"null uid", [] { return add_nonvolatile_based_key(nullptr, "n", kKey.c_str(), "", true, false); }, ""},
      {"null key name", [] { return add_nonvolatile_based_key(kUid, nullptr, kKey.c_str(), "", true, false); }, ""},
      {"null key", [] { return add_nonvolatile_based_key(kUid, "n", nullptr, "", true, false); }, ""},
      {"add_crk, null uid", [] { return add_crk(nullptr, kKey.c_str(), nullptr); }, ""},
      {"add_crk, null key", [] { return add_crk(kUid, nullptr, nullptr); }, ""},
      {"add_csk, null uid", [] { return add_csk(nullptr, kKey.c_str(), nullptr); }, ""},
      {"add_csk, null key", [] { return add_csk(kUid, nullptr, nullptr); }, ""},
      {"uid of 31", [&] { return add_crk(uid31.c_str(), kKey.c_str(), nullptr); }, size_line},
      {"uid of 33", [&] { return add_csk(uid33.c_str(), kKey.c_str(), nullptr); }, size_line},
      {"empty uid", [] { return add_nonvolatile_based_key("", "n", kKey.c_str(), "", false, true); }, size_line},
      {"key of 63", [&] { return add_crk(kUid, key63.c_str(), nullptr); }, size_line},
      {"key of 65, public", [&] { return add_nonvolatile_based_key(kUid, "n", key65.c_str(), "", false, false); }, size_line},
  };
  // No key file exists: a call that read one would say so.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Run r = run(c.call);
    EXPECT_EQ(1u, r.rc);
    EXPECT_EQ(c.out, r.out);
    expect_waits(r, false);
  }
  // Neither file has come into being, so a refused argument also leaves the directory as it was.
  EXPECT_EQ("(missing)", read_file(kPrvFile));
  EXPECT_EQ("(missing)", read_file(kPubFile));
}

TEST_F(AddKeyTest, MissingOrBrokenFileFailsAtOnceAndCreatesNothing) {
  struct Case {
    const char* name;
    // No value means the file is absent for that row.
    std::optional<std::string> prv;
    std::optional<std::string> pub;
    bool is_private_key;
    std::string out;
  };
  // The message names the file that the call selected. Broken markup and a document without a root
  // element are reported just like a missing file.
  const Case cases[] = {
      {"private key file missing", std::nullopt, key_file(""), true,
       "[add_nonvolatile_based_key] error: could not parse file key_contents_prv.xml\n"},
      {"public key file missing", key_file(""), std::nullopt, false,
       "[add_nonvolatile_based_key] error: could not parse file key_contents_pub.xml\n"},
      {"not well-formed", std::string("<keys><key_content></keys>"), key_file(""), true,
       "[add_nonvolatile_based_key] error: could not parse file key_contents_prv.xml\n"},
      {"no root element", std::string("<?xml version=\"1.0\"?>\n<!-- none -->\n"), key_file(""), true,
       "[add_nonvolatile_based_key] error: could not parse file key_contents_prv.xml\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left behind. Removing a file that is not there is no error, so
    // the first row passes too.
    std::filesystem::remove(kPrvFile);
    std::filesystem::remove(kPubFile);
    if (c.prv) write_file(kPrvFile, *c.prv);
    if (c.pub) write_file(kPubFile, *c.pub);
    const Run r = run([&] {
      return add_nonvolatile_based_key(kUid, "n", kKey.c_str(), "m", c.is_private_key, false);
    });
    EXPECT_EQ(1u, r.rc);
    EXPECT_EQ(c.out, r.out);
    expect_waits(r, false);
    expect_locks_free();
    // read_file() gives "(missing)" for an absent file, so one comparison covers both cases: an
    // absent file was not created, and a broken one was not rewritten.
    EXPECT_EQ(c.prv.value_or("(missing)"), read_file(kPrvFile));
    EXPECT_EQ(c.pub.value_or("(missing)"), read_file(kPubFile));
  }
}

// The handle counts both key files and the volatile key tree, and only the
// root element's direct children.
TEST_F(AddKeyTest, NewHandleIsOneMoreThanTheHighestInTheStore) {
  // The nested handle 500 must not count. The highest direct handle is 41, so the volatile key
  // gets 42, and the csk added next gets 43 because the volatile key now counts as well.
  write_file(kPrvFile, key_file(rec(kOtherUid, "a", "41", kKey2) +
                                "<group>" + rec(kOtherUid, "b", "500", kKey2) + "</group>\n"));
  write_file(kPubFile, key_file(rec(kOtherUid, "c", "3", kKey2)));
  char handle[16];
  ASSERT_EQ(0u, run([&] { return add_volatile_key("00", handle, sizeof handle); }).rc);
  EXPECT_STREQ("42", handle);
  ASSERT_EQ(0u, run([] { return add_csk(kUid, kKey.c_str(), nullptr); }).rc);
  char metadata[8];
  ASSERT_EQ(0u, get_key_handle(kUid, "tmp_client_session_key", metadata, sizeof metadata, handle,
                               sizeof handle));
  EXPECT_STREQ("43", handle);
  // Takes the volatile key out again, since its handle 42 counts towards new handles for as long
  // as it is in the tree.
  EXPECT_EQ(0u, run([] { return delete_key_by_handle("42"); }).rc);
}

// The probe behind these tests sees the library's mutex and a flock() on
// the store's lock file, shared or exclusive: the private key file, or the
// public one in a store without a private one. It can tell a held lock from a
// free one.
TEST_F(AddKeyTest, TheLockProbeSeesBothLocks) {
  write_file(kPrvFile, key_file(""));
  const unsigned long before = velquora_test::store_mutex_acquisitions();
  EXPECT_FALSE(contains_crk(kUid));
  EXPECT_EQ(before + 1, velquora_test::store_mutex_acquisitions());
  EXPECT_FALSE(velquora_test::store_mutex_held());

  struct Case {
    const char* name;
    bool private_file;  // false: only the public key file is there
    int operation;
  };
  const Case cases[] = {
      {"private key file, exclusive", true, LOCK_EX},
      {"private key file, shared", true, LOCK_SH},
      {"public key file alone, exclusive", false, LOCK_EX},
      {"public key file alone, shared", false, LOCK_SH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kPrvFile);
    std::filesystem::remove(kPubFile);
    const char* const lock_file = c.private_file ? kPrvFile : kPubFile;
    write_file(lock_file, key_file(""));
    EXPECT_FALSE(velquora_test::store_file_locked());
    const int fd = open(lock_file, O_RDONLY);
    ASSERT_LE(0, fd);
    ASSERT_EQ(0, flock(fd, c.operation));
    EXPECT_TRUE(velquora_test::store_file_locked());
    close(fd);
    EXPECT_FALSE(velquora_test::store_file_locked());
  }
  // A lock on the directory is none of the store's.
  const int dir_fd = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_LE(0, dir_fd);
  ASSERT_EQ(0, flock(dir_fd, LOCK_EX));
  EXPECT_FALSE(velquora_test::store_file_locked());
  close(dir_fd);
}

// Which calls wait: every one that got as far as the search, and no other
// store operation.
TEST_F(AddKeyTest, OnlyAddersPastTheSearchWait) {
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    bool waits;
  };
  // The rows share one pair of files and depend on their order. The first adds crk as handle 1,
  // the second is refused because of it and the third replaces it; the csk gets handle 2, which
  // "delete by handle" later removes.
  const Case cases[] = {
      {"new record", [] { return add_crk(kUid, kKey.c_str(), nullptr); }, true},
      {"refusal", [] { return add_crk(kUid, kKey.c_str(), nullptr); }, true},
      {"replacement", [] { return add_nonvolatile_based_key(kUid, "crk", kKey2.c_str(), "m", true, true); }, true},
      {"csk", [] { return add_csk(kUid, kKey.c_str(), nullptr); }, true},
      {"public", [] { return add_nonvolatile_based_key(kUid, "p", kKey.c_str(), nullptr, false, false); }, true},
      {"size check", [] { return add_crk("short", kKey.c_str(), nullptr); }, false},
      {"copy", [] { return copy_private_key(kUid, "crk", "srk"); }, false},
      {"re-point", [] { return set_new_srk_key_data_for_uid(kUid, "1"); }, false},
      {"read-out", [] {
         // Room for 64 hex digits and the terminating null; the length passed in is the size of
         // this buffer.
         char hex[65];
         uint32_t len = sizeof hex;
         return export_prv_key_in_clear_as_hex(kUid, "srk", hex, &len);
       }, false},
      {"delete by key type", [] { return delete_key_by_key_type(kUid, "srk"); }, false},
      {"delete by handle", [] { return delete_key_by_handle("2"); }, false},
      {"delete crk", [] { return delete_crk(kUid); }, false},
      {"volatile", [] {
         char h[16];
         const uint32_t rc = add_volatile_based_key(kUid, "v", kKey.c_str(), nullptr, h, sizeof h);
         // Deletes the volatile key again, so the row leaves nothing in the tree, and merges both
         // return codes so that a failure of either gives a nonzero result.
         return rc | delete_key_by_key_type(kUid, "v");
       }, false},
  };
  write_file(kPrvFile, key_file(""));
  write_file(kPubFile, key_file(""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Run r = run(c.call);
    // The rows are judged by the wait and the free locks alone, not by their return codes.
    expect_waits(r, c.waits);
    expect_locks_free();
  }
  // The same call as the first row, now without its file: it fails before the search and so must
  // not wait.
  std::filesystem::remove(kPrvFile);
  SCOPED_TRACE("missing file");
  expect_waits(run([] { return add_crk(kUid, kKey.c_str(), nullptr); }), false);
}

}  // namespace
