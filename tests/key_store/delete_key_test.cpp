// Deleting keys (delete_key_by_handle, delete_key_by_key_type, delete_crk):
// the order of places, one record per call, what the saved file keeps, the
// diagnostics and the assertions.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "key_store/store_test.h"
#include "velquora_key_management_utils.h"

namespace {

using velquora_test::hex_digits;
using velquora_test::key_file;
using velquora_test::kOtherUid;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;
using velquora_test::rec;
using velquora_test::stored;

// Deletes keys that exist in up to three places, the volatile store and the two key files, and
// checks after each call which place lost a record. The tests put matching records in several
// places at once and repeat the same call, so that the sequence of results reveals the search
// order. Expected files are built by cutting the record's own text out of the original, which
// holds a removal to exactly those bytes. Since volatile records are searched first, a test that
// adds one must delete it before file records can be reached.
const std::string kKey = hex_digits(64, 1);
const std::string kKey2 = hex_digits(64, 8);

class DeleteTest : public velquora_test::StoreTest {
 protected:
  // `text` without its first occurrence of `part`.
  static std::string without(std::string text, const std::string& part) {
    // A part that is not found fails the test and leaves the text whole; erasing at npos would
    // throw instead.
    const std::size_t at = text.find(part);
    EXPECT_NE(std::string::npos, at) << part;
    if (at != std::string::npos) text.erase(at, part.size());
    return text;
  }
};

TEST_F(DeleteTest, ByHandleTakesVolatileThenPublicThenPrivate) {
  // Handle 4 is in the file only to steer numbering: the volatile key added next gets the
  // following handle, 5.
  write_file(kPrvFile, key_file(rec(kOtherUid, "x", "4", kKey2)));
  write_file(kPubFile, key_file(""));
  char handle[16];
  ASSERT_EQ(0u, add_volatile_key("00", handle, sizeof handle));
  ASSERT_STREQ("5", handle);

  const std::string prv_record = rec(kUid, "a", "5", kKey);
  const std::string pub_record = rec(kOtherUid, "b", "5", kKey2);
  const std::string prv = key_file(rec(kOtherUid, "x", "4", kKey2) + prv_record);
  const std::string pub = key_file(pub_record);
  // Written after the volatile key has its handle, so that 5 now exists in all three places. Had
  // these files been there earlier, the volatile key would have been numbered past 5.
  write_file(kPrvFile, prv);
  write_file(kPubFile, pub);

  // The first call takes the volatile key and leaves both files byte for byte as they were.
  Run r = run([] { return delete_key_by_handle("5"); });
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(prv, read_file(kPrvFile));
  EXPECT_EQ(pub, read_file(kPubFile));

  r = run([] { return delete_key_by_handle("5"); });
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(prv, read_file(kPrvFile));
  // rec() text begins with two spaces and ends in a line break. substr(2, size - 3) drops these
  // three characters, because a deletion leaves the whitespace around the record in place.
  EXPECT_EQ(without(pub, pub_record.substr(2, pub_record.size() - 3)), read_file(kPubFile));

  // Only now is the private file reached; its record with handle 4 stays.
  r = run([] { return delete_key_by_handle("5"); });
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(without(prv, prv_record.substr(2, prv_record.size() - 3)), read_file(kPrvFile));

  // With all three gone, the lookup fails and says so, in a line without the function name in
  // brackets.
  r = run([] { return delete_key_by_handle("5"); });
  EXPECT_EQ(1u, r.rc);
  EXPECT_EQ("error: can't find key with handle 5\n", r.out);
  expect_waits(r, false);
  expect_locks_free();
}

// The private file comes before the public one here, the reverse of deletion by handle, so the two
// functions can pick different records for the same key.
TEST_F(DeleteTest, ByKeyTypeTakesVolatileThenPrivateThenPublic) {
  const std::string prv_record = rec(kUid, "n", "1", kKey);
  const std::string pub_record = rec(kUid, "n", "2", kKey2);
  const std::string prv = key_file(prv_record);
  const std::string pub = key_file(pub_record);
  write_file(kPrvFile, prv);
  write_file(kPubFile, pub);
  char handle[16];
  // A volatile record may share uid and key name with records in both files; the add still
  // succeeds.
  ASSERT_EQ(0u, add_volatile_based_key(kUid, "n", kKey.c_str(), nullptr, handle, sizeof handle));

  Run r = run([] { return delete_key_by_key_type(kUid, "n"); });
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(prv, read_file(kPrvFile));
  EXPECT_EQ(pub, read_file(kPubFile));

  r = run([] { return delete_key_by_key_type(kUid, "n"); });
  EXPECT_EQ(0u, r.rc);
  // What remains of the record is its indentation and line break, hence the two spaces and newline
  // between the root tags.
  EXPECT_EQ(key_file("  \n"), read_file(kPrvFile));
  EXPECT_EQ(pub, read_file(kPubFile));

  r = run([] { return delete_key_by_key_type(kUid, "n"); });
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ(key_file("  \n"), read_file(kPubFile));

  // A key type that is found nowhere gives 1 without any output, whereas deletion by handle prints
  // a line.
  r = run([] { return delete_key_by_key_type(kUid, "n"); });
  EXPECT_EQ(1u, r.rc);
  EXPECT_EQ("", r.out);
  expect_waits(r, false);
  expect_locks_free();
}

// Only the record goes: the whitespace around it, comments, other elements,
// the declaration and the records before and after stay byte for byte.
TEST_F(DeleteTest, RemovalKeepsEverythingElse) {
  // Built with stored(), which adds no surrounding whitespace, so this is exactly the text that
  // must disappear.
  const std::string target = stored({{"uid", kUid}, {"key_name", "crk"}, {"handle", "2"}, {"key", kKey}});
  // The target sits inside a group element, one level below the other records, so the search has
  // to descend. A second crk of the same uid, handle 3, follows it: by key type the nested one
  // must go, as it comes first in the document.
  const std::string file =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- keys -->\n<store>\n  " +
      stored({{"uid", kUid}, {"key_name", "srk"}, {"handle", "1"}, {"key", kKey2}}) +
      "\n  <!-- between -->\n  <group>\n    " + target + "<x/>\n  </group>\n  " +
      stored({{"uid", kUid}, {"key_name", "crk"}, {"handle", "3"}, {"key", kKey2}}) + "\n</store>\n";
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
  };
  const Case cases[] = {
      {"by handle", [] { return delete_key_by_handle("2"); }},
      {"by key type", [] { return delete_key_by_key_type(kUid, "crk"); }},
      {"delete_crk", [] { return delete_crk(kUid); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call deletes the target, so the file has to be restored before the next one.
    write_file(kPrvFile, file);
    write_file(kPubFile, key_file(""));
    const Run r = run(c.call);
    EXPECT_EQ(0u, r.rc);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(without(file, target), read_file(kPrvFile));
  }
}

// A file that cannot be parsed does not end the search. The call prints a line, goes on to the
// next place and still returns 0 if the key is found there.
TEST_F(DeleteTest, UnusableFilesAreReportedAndPassedOver) {
  const std::string record = rec(kUid, "crk", "7", kKey);
  const std::string with_record = key_file(record);
  const std::string emptied = key_file("  \n");
  // The root element is never closed, so parsing fails although the file exists.
  const std::string broken = "<keys>";
  struct Case {
    const char* name;
    std::optional<std::string> prv;  // nullopt: absent
    std::optional<std::string> pub;
    std::function<uint32_t()> call;
    uint32_t rc;
    std::string out;
    std::optional<std::string> prv_after;
    std::optional<std::string> pub_after;
  };
  // The same failure reads differently by caller: deletion by handle prints it bare, deletion by
  // key type puts its name in front.
  const std::string parse_pub = "error: could not parse file key_contents_pub.xml\n";
  const std::string parse_prv = "error: could not parse file key_contents_prv.xml\n";
  const std::string type_parse_prv =
      "[delete_key_by_key_type] error: could not parse file key_contents_prv.xml\n";
  const std::string type_parse_pub =
      "[delete_key_by_key_type] error: could not parse file key_contents_pub.xml\n";
  const auto by_handle = [] { return delete_key_by_handle("7"); };
  const auto by_type = [] { return delete_key_by_key_type(kUid, "crk"); };
  // The order of the lines follows the search order. By handle, a hit in the public file ends the
  // search, so a missing private file goes unmentioned; by key type the private file is tried
  // first and is reported even though the public one has the key. The lines from delete_crk carry
  // the name of delete_key_by_key_type.
  const Case cases[] = {
      {"by handle, public missing", with_record, std::nullopt, by_handle, 0, parse_pub, emptied, std::nullopt},
      {"by handle, public broken", with_record, broken, by_handle, 0, parse_pub, emptied, broken},
      {"by handle, both missing", std::nullopt, std::nullopt, by_handle, 1,
       parse_pub + parse_prv + "error: can't find key with handle 7\n", std::nullopt, std::nullopt},
      {"by handle, private missing", std::nullopt, with_record, by_handle, 0, "", std::nullopt, emptied},
      {"by key type, private missing", std::nullopt, with_record, by_type, 0, type_parse_prv,
       std::nullopt, emptied},
      {"by key type, both missing", std::nullopt, std::nullopt, by_type, 1,
       type_parse_prv + type_parse_pub, std::nullopt, std::nullopt},
      {"by key type, neither has it", key_file(""), broken, by_type, 1, type_parse_pub, key_file(""),
       broken},
      {"delete_crk, private broken", broken, with_record, [] { return delete_crk(kUid); }, 0,
       type_parse_prv, broken, emptied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go first, so that an absent one in this case is not a leftover from the case
    // before.
    std::filesystem::remove(kPrvFile);
    std::filesystem::remove(kPubFile);
    if (c.prv) write_file(kPrvFile, *c.prv);
    if (c.pub) write_file(kPubFile, *c.pub);
    const Run r = run(c.call);
    EXPECT_EQ(c.rc, r.rc);
    EXPECT_EQ(c.out, r.out);
    expect_locks_free();
    // An absent file must stay absent and a broken one must keep its content: a deletion neither
    // creates nor repairs files.
    EXPECT_EQ(c.prv_after.value_or("(missing)"), read_file(kPrvFile));
    EXPECT_EQ(c.pub_after.value_or("(missing)"), read_file(kPubFile));
  }
}

// Two records with the same uid and key name take two calls, and a third call fails. Each removal
// leaves its own two spaces and line break behind, so the file ends with two such lines.
TEST_F(DeleteTest, OneRecordPerCallAndTheFirstInDocumentOrder) {
  const std::string first = rec(kUid, "crk", "1", kKey);
  const std::string second = rec(kUid, "crk", "2", kKey2);
  write_file(kPrvFile, key_file(first + second));
  write_file(kPubFile, key_file(""));
  EXPECT_EQ(0u, run([] { return delete_crk(kUid); }).rc);
  EXPECT_EQ(key_file("  \n" + second), read_file(kPrvFile));
  EXPECT_EQ(0u, run([] { return delete_crk(kUid); }).rc);
  EXPECT_EQ(key_file("  \n  \n"), read_file(kPrvFile));
  EXPECT_EQ(1u, run([] { return delete_crk(kUid); }).rc);
  // Handles are compared as text.
  write_file(kPrvFile, key_file(rec(kUid, "a", "07", kKey)));
  const Run r = run([] { return delete_key_by_handle("7"); });
  EXPECT_EQ(1u, r.rc);
  EXPECT_EQ("error: can't find key with handle 7\n", r.out);
}

// The same uid has a crk in the volatile store and one in the private file, so a single delete_crk
// does not yet leave the uid without a crk.
TEST_F(DeleteTest, DeleteCrkTakesAVolatileCrkFirst) {
  write_file(kPrvFile, key_file(rec(kUid, "crk", "1", kKey)));
  write_file(kPubFile, key_file(""));
  const std::string prv = read_file(kPrvFile);
  char handle[16];
  ASSERT_EQ(0u, add_volatile_based_key(kUid, "crk", kKey2.c_str(), nullptr, handle, sizeof handle));
  EXPECT_EQ(0u, run([] { return delete_crk(kUid); }).rc);
  EXPECT_EQ(prv, read_file(kPrvFile));
  // Still true after the first deletion, because the record in the private file counts too.
  EXPECT_TRUE(contains_crk(kUid));
  EXPECT_EQ(0u, run([] { return delete_crk(kUid); }).rc);
  EXPECT_FALSE(contains_crk(kUid));
  // A null uid is refused quietly with 1 here, while delete_key_by_key_type stops the process on
  // one.
  const Run r = run([] { return delete_crk(nullptr); });
  EXPECT_EQ(1u, r.rc);
  EXPECT_EQ("", r.out);
}

// EXPECT_DEATH runs each call in a child process and matches its error output against a regular
// expression, so the abort does not take the test program down.
TEST(DeleteDeathTest, NullArgumentsStopTheProcess) {
  EXPECT_DEATH((void)delete_key_by_handle(nullptr),
               "delete_key_by_handle: Assertion `handle != NULL' failed\\.");
  // Both arguments are checked in one assertion, so the report is the same whichever of them is
  // null.
  const char* const kReport =
      "delete_key_by_key_type: Assertion `uid != NULL && key_name != NULL' failed\\.";
  EXPECT_DEATH((void)delete_key_by_key_type(nullptr, "crk"), kReport);
  EXPECT_DEATH((void)delete_key_by_key_type(kUid, nullptr), kReport);
}

}  // namespace
