// The store's face for its clients (key_driver/store/store_records.h): the
// record views by both field rules, their check values, the file states,
// lookups, reading a record's key with the stamp of its file, and the
// writes: a public record put, a private record added with its handle, a
// key pair's two records added under one lock, and a record deleted only if
// it is still the one the caller saw; a key file's digest. Built without
// libxml2's headers, as the store's clients are; OpenSSL's SHA-256 is the
// peer the digests are checked against.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "key_driver/store/store_records.h"
#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "velquora_key_management_utils.h"

namespace {

namespace fs = std::filesystem;

using velquora::store::add_private_record;
using velquora::store::AddedRecord;
using velquora::store::delete_record_if_same;
using velquora::store::DeleteResult;
using velquora::store::FieldRule;
using velquora::store::FileScan;
using velquora::store::FileState;
using velquora::store::find_record;
using velquora::store::KeyFileKind;
using velquora::store::KeyFileStamp;
using velquora::store::Lookup;
using velquora::store::NewRecord;
using velquora::store::Put;
using velquora::store::put_public_record;
using velquora::store::PutResult;
using velquora::store::read_record_key;
using velquora::store::RecordKey;
using velquora::store::RecordView;
using velquora::store::same_stamp;
using velquora::store::scan_key_file;
using velquora::store::stamp_key_file;
using velquora::store::Store;
using velquora::store::StoreResult;
using velquora::store::visit_records;
using velquora_test::hex_digits;
using velquora_test::key_file;
using velquora_test::kOtherUid;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;
using velquora_test::rec;
using velquora_test::stdout_of;
using velquora_test::unhex;

// Short names for the two key files, since each view and most store calls below name the file they
// mean. A record belongs to one file: the same uid and key name may stand in both without being
// the same record.
constexpr KeyFileKind kPrv = KeyFileKind::private_file;
constexpr KeyFileKind kPub = KeyFileKind::public_file;

// The second argument tells the texts apart. The three keys have 64 digits, which is 32 bytes, and
// the two points have 128 digits, which is 64 bytes. Tests that ask for a key of the wrong length
// rely on these two sizes.
const std::string kKey1 = hex_digits(64, 1);
const std::string kKey2 = hex_digits(64, 2);
const std::string kKey3 = hex_digits(64, 3);
const std::string kPoint = hex_digits(128, 4);
const std::string kPoint2 = hex_digits(128, 9);

// The fixture store: three records in the private key file, one in the
// public one; the highest handle is 4, so the next one given is 5.
const std::string kRecordA = rec(kUid, "a", "1", kKey1);
const std::string kRecordB = rec(kUid, "b", "2", kKey2);
// Shares the key name "a" with the first record but not its uid, so a lookup or a deletion that
// compared the key name alone would hit the wrong record.
const std::string kRecordOther = rec(kOtherUid, "a", "3", kKey3);
const std::string kRecordP = rec(kUid, "p", "4", kPoint);
const std::string kPrv0 = key_file(kRecordA + kRecordB + kRecordOther);
const std::string kPub0 = key_file(kRecordP);

// The element of a fixture record, without the indentation and line end
// that rec() puts around it: what a deletion takes out of the file.
std::string element_of(const std::string& record) { return record.substr(2, record.size() - 3); }

// Takes out the first occurrence of `part`. If `part` is absent the test is marked as failed, but
// the text comes back unchanged and the test goes on. When used with element_of(), the two spaces
// and the line end around the record stay behind, just as a deletion leaves them in the file.
std::string without(std::string text, const std::string& part) {
  const std::size_t at = text.find(part);
  EXPECT_NE(std::string::npos, at) << part;
  if (at != std::string::npos) text.erase(at, part.size());
  return text;
}

// A key file with `element` as the last child of its root element, directly
// after the root's last child node: where the store appends a record.
std::string appended(const std::string& file, const std::string& element) {
  std::string out = file;
  // Searches from the end, so the root's own closing tag is the one found. In the fixture that tag
  // follows a line end, so the new element starts a line without indentation and the closing tag
  // follows it on the same line.
  const std::size_t at = out.rfind("</keys>");
  EXPECT_NE(std::string::npos, at);
  out.insert(at, element);
  return out;
}

// A record as the store writes it: no whitespace of its own.
std::string stored(const std::string& uid, const std::string& key_name, const std::string& handle,
                   const std::string& key, const std::string& metadata = "") {
  std::string out = "<key_content><uid>" + uid + "</uid><key_name>" + key_name +
                    "</key_name><handle>" + handle + "</handle><key>" + key + "</key>";
  if (!metadata.empty()) out += "<metadata>" + metadata + "</metadata>";
  return out + "</key_content>";
}

// Builds the view a caller would hold from an earlier look at the store. A null argument leaves
// its field unset, which differs from an empty text. Key length, check value and metadata stay
// unset too, and deletions with such views still succeed, so those fields take no part in the
// match.
RecordView seen(KeyFileKind file, const char* uid, const char* key_name, const char* handle,
                FieldRule rule = FieldRule::search) {
  RecordView view;
  view.file = file;
  view.rule = rule;
  if (uid != nullptr) view.uid = uid;
  if (key_name != nullptr) view.key_name = key_name;
  if (handle != nullptr) view.handle = handle;
  return view;
}

// The adders' wait, recorded instead of taken.
std::vector<unsigned> waits;
// Has the shape of sleep(): it takes seconds and returns the time left unslept, here 0 as after a
// full wait. Tests can then check that a wait was asked for, and for how long, without spending
// that time.
unsigned record_wait(unsigned seconds) {
  waits.push_back(seconds);
  return 0;
}

// Fixture that swaps the store's wait for the recorder above. `waits` is a global and outlives a
// test, so it is emptied before each one. Neither key file is written here, because some tests
// need a file missing or broken; the others call write_fixture() or write their own.
class StoreRecordsTest : public velquora_test::KeyFileTest {
 protected:
  void SetUp() override {
    KeyFileTest::SetUp();
    waits.clear();
    previous_wait_ = velquora::store::set_writer_wait(record_wait);
  }
  void TearDown() override {
    // Setting the wait returns the one that was installed, so this line both puts the earlier
    // function back and checks that the recorder was still in place at the end of the test.
    EXPECT_EQ(record_wait, velquora::store::set_writer_wait(previous_wait_));
    KeyFileTest::TearDown();
  }

  // Overwrites both files with the known content. The loops call it at the start of each case, so
  // a record deleted or added by one case cannot change the handles or the expected text of the
  // next.
  void write_fixture() {
    write_file(kPrvFile, kPrv0);
    write_file(kPubFile, kPub0);
  }

 private:
  velquora::store::WriterWait previous_wait_ = nullptr;
};

// ---- Deleting a record only if it is still the one seen ------------------------

struct DeleteCase {
  // One deletion and its outcome. The two last fields hold the whole expected text of each file,
  // so a case also fails if the right record went but other bytes moved, or if the other file was
  // touched.
  const char* name;
  RecordView seen;
  DeleteResult expected;
  std::string prv_after;
  std::string pub_after;
};

TEST_F(StoreRecordsTest, DeletesOnlyTheRecordSeenAndLeavesTheRestOfTheFileAsItWas) {
  // The refused cases are near misses: each names something that exists but pairs it wrongly. With
  // uid kUid, key name "a" and handle "3", for example, uid and name lead to the record with
  // handle 1, while handle 3 belongs to the other uid. Uid, key name and handle must agree on one
  // record in the file named.
  const DeleteCase cases[] = {
      {"the first record of the private file", seen(kPrv, kUid, "a", "1"), DeleteResult::deleted,
       without(kPrv0, element_of(kRecordA)), kPub0},
      {"a record after another", seen(kPrv, kUid, "b", "2"), DeleteResult::deleted,
       without(kPrv0, element_of(kRecordB)), kPub0},
      {"the record of the public file", seen(kPub, kUid, "p", "4"), DeleteResult::deleted, kPrv0,
       without(kPub0, element_of(kRecordP))},
      {"the same handle under another uid", seen(kPrv, kOtherUid, "b", "2"),
       DeleteResult::gone_or_changed, kPrv0, kPub0},
      {"the same handle under another key name", seen(kPrv, kUid, "c", "2"),
       DeleteResult::gone_or_changed, kPrv0, kPub0},
      {"the same uid and key name under another handle", seen(kPrv, kUid, "a", "3"),
       DeleteResult::gone_or_changed, kPrv0, kPub0},
      {"a record seen without a handle", seen(kPrv, kUid, "a", nullptr),
       DeleteResult::gone_or_changed, kPrv0, kPub0},
      {"a private record looked for in the public file", seen(kPub, kUid, "a", "1"),
       DeleteResult::gone_or_changed, kPrv0, kPub0},
      {"a public record looked for in the private file", seen(kPrv, kUid, "p", "4"),
       DeleteResult::gone_or_changed, kPrv0, kPub0},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_fixture();
    // Starts as a value that no case expects, so it cannot pass for an answer of the call.
    DeleteResult result = DeleteResult::not_saved;
    const std::string out =
        stdout_of([&] { result = delete_record_if_same(Store{}, c.seen, "test_delete"); });
    EXPECT_EQ(c.expected, result);
    // The deletion prints nothing, whether it deletes or refuses; the caller learns the outcome
    // from the result alone.
    EXPECT_EQ("", out);
    EXPECT_EQ(c.prv_after, read_file(kPrvFile));
    EXPECT_EQ(c.pub_after, read_file(kPubFile));
  }
}

TEST_F(StoreRecordsTest, ARecordWhoseHandleWentToAnotherRecordIsNotDeleted) {
  // Handles 1 to 5: once 5 goes, the next record added gets 5 again.
  const std::string prv =
      key_file(kRecordA + rec(kUid, "b", "4", kKey2) + rec(kUid, "z", "5", kKey3));
  write_file(kPrvFile, prv);
  write_file(kPubFile, key_file(""));
  const Lookup before = find_record(Store{}, kPrv, kUid, "z");
  // An ASSERT, because the view is dereferenced on the next line and again for the deletion
  // further down.
  ASSERT_TRUE(before.record);
  ASSERT_EQ(std::optional<std::string>("5"), before.record->handle);

  // Another writer, meanwhile: the record goes, and a new one takes its handle.
  (void)stdout_of([] {
    // With z gone the highest handle left is 4, held by b, so the new record y gets 4 + 1 = 5. A
    // failed ASSERT inside a lambda leaves only the lambda, not the test, which is why the outcome
    // is checked again after it by looking y up.
    ASSERT_EQ(0u, delete_key_by_handle("5"));
    ASSERT_EQ(0u, add_nonvolatile_based_key(kUid, "y", kKey1.c_str(), nullptr, true, false));
  });
  const Lookup taken = find_record(Store{}, kPrv, kUid, "y");
  ASSERT_TRUE(taken.record);
  ASSERT_EQ(std::optional<std::string>("5"), taken.record->handle);
  const std::string now = read_file(kPrvFile);

  DeleteResult result = DeleteResult::deleted;
  const std::string out =
      stdout_of([&] { result = delete_record_if_same(Store{}, *before.record, "test_delete"); });
  // Handle 5 is in the file again, but under the key name y, while the view says z. Deleting by
  // handle alone would have removed the other writer's new record.
  EXPECT_EQ(DeleteResult::gone_or_changed, result);
  EXPECT_EQ("", out);
  EXPECT_EQ(now, read_file(kPrvFile));
}

TEST_F(StoreRecordsTest, DeletesNothingFromAFileThatIsMissingOrDoesNotParse) {
  struct UnusableCase {
    const char* name;
    // Names the file that the case breaks or removes; it is also the file its view points to. The
    // other file keeps valid content, so the refusal can only come from the one that is unusable.
    const char* file_written;  // the other file gets its fixture
    const char* text;          // null: the file is missing
    RecordView seen;
  };
  const UnusableCase cases[] = {
      {"private file missing", kPrvFile, nullptr, seen(kPrv, kUid, "a", "1")},
      {"private file unparsable", kPrvFile, "<keys><key_content><uid>", seen(kPrv, kUid, "a", "1")},
      {"public file missing", kPubFile, nullptr, seen(kPub, kUid, "p", "4")},
      {"public file unparsable", kPubFile, "<keys></key_content>", seen(kPub, kUid, "p", "4")},
  };
  for (const UnusableCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_fixture();
    if (c.text == nullptr) {
      fs::remove(c.file_written);
    } else {
      write_file(c.file_written, c.text);
    }
    // Read after the damage was done. For a missing file read_file() gives the text "(missing)",
    // so the comparison after the call also notices a deletion that created the file.
    const std::string prv = read_file(kPrvFile);
    const std::string pub = read_file(kPubFile);
    DeleteResult result = DeleteResult::deleted;
    const std::string out =
        stdout_of([&] { result = delete_record_if_same(Store{}, c.seen, "test_delete"); });
    // A file that cannot be read is told apart from a record that is not there: the caller must
    // not take this result as proof that the record is gone.
    EXPECT_EQ(DeleteResult::file_unusable, result);
    EXPECT_EQ("", out);
    EXPECT_EQ(prv, read_file(kPrvFile));
    EXPECT_EQ(pub, read_file(kPubFile));
  }
}

TEST_F(StoreRecordsTest, DeletesTheRecordSeenByTheRuleItWasSeenWith) {
  // The key name before the uid: a lookup does not pair them, the first
  // child rule does.
  const std::string odd = "  <key_content><key_name>early</key_name><uid>" + std::string(kUid) +
                          "</uid><handle>6</handle><key>" + kKey1 + "</key></key_content>\n";
  // The odd record is written with the same two spaces and line end as rec() uses, because
  // element_of() cuts exactly those off when the expected text is built below.
  const std::string prv = key_file(kRecordA + odd);
  write_file(kPrvFile, prv);
  write_file(kPubFile, kPub0);
  (void)stdout_of([&] {
    // By the search rule a key name counts only after the uid, so this record's view has no key
    // name at all. Uid and handle 6 match, yet the name "early" matches nothing and the file stays
    // as it was.
    EXPECT_EQ(DeleteResult::gone_or_changed,
              delete_record_if_same(Store{}, seen(kPrv, kUid, "early", "6"), "test_delete"));
  });
  EXPECT_EQ(prv, read_file(kPrvFile));
  (void)stdout_of([&] {
    // The same three values with the other rule now match, since the first key_name child is taken
    // wherever it stands. A view therefore has to carry its rule along to the deletion.
    EXPECT_EQ(DeleteResult::deleted,
              delete_record_if_same(Store{}, seen(kPrv, kUid, "early", "6", FieldRule::first_child),
                                    "test_delete"));
  });
  EXPECT_EQ(without(prv, element_of(odd)), read_file(kPrvFile));
}

// ---- Putting a public record -------------------------------------------------

struct PutCase {
  // One put and its outcome. `replace` says whether a record of the same uid and key name may be
  // overwritten, and `handle` is the one reported back, unset where nothing was written.
  const char* name;
  KeyFileKind file;
  NewRecord record;
  bool replace;
  PutResult expected;
  std::optional<std::string> handle;
  std::string prv_after;
  std::string pub_after;
};

TEST_F(StoreRecordsTest, PutsAPublicRecordUnderANewHandleOrReplacesItsKeyText) {
  // A new record gets 5 in either file, because the highest handle is counted over both: the 4 is
  // in the public file even when the record goes to the private one. A replacement keeps handle 4
  // and the record's place in the file, so the spaces and line end around it remain. An existing
  // record with `replace` off reports no handle, although it has one.
  const PutCase cases[] = {
      {"added to the public file",
       kPub,
       {kUid, "q", kPoint2.c_str(), "m"},
       false,
       PutResult::added,
       "5",
       kPrv0,
       appended(kPub0, stored(kUid, "q", "5", kPoint2, "m"))},
      {"added to the private file, without metadata",
       kPrv,
       {kUid, "q", kPoint2.c_str(), nullptr},
       false,
       PutResult::added,
       "5",
       appended(kPrv0, stored(kUid, "q", "5", kPoint2)),
       kPub0},
      {"empty metadata is left out",
       kPub,
       {kUid, "q", kPoint2.c_str(), ""},
       false,
       PutResult::added,
       "5",
       kPrv0,
       appended(kPub0, stored(kUid, "q", "5", kPoint2))},
      {"there already",
       kPub,
       {kUid, "p", kPoint2.c_str(), nullptr},
       false,
       PutResult::exists,
       std::nullopt,
       kPrv0,
       kPub0},
      {"replaced, metadata added",
       kPub,
       {kUid, "p", kPoint2.c_str(), "m"},
       true,
       PutResult::replaced,
       "4",
       kPrv0,
       key_file("  " + stored(kUid, "p", "4", kPoint2, "m") + "\n")},
      {"replaced, no metadata given",
       kPub,
       {kUid, "p", kPoint2.c_str(), nullptr},
       true,
       PutResult::replaced,
       "4",
       kPrv0,
       key_file("  " + stored(kUid, "p", "4", kPoint2) + "\n")},
      {"another uid is another record",
       kPub,
       {kOtherUid, "p", kPoint2.c_str(), nullptr},
       true,
       PutResult::added,
       "5",
       kPrv0,
       appended(kPub0, stored(kOtherUid, "p", "5", kPoint2))},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_fixture();
    Put put{PutResult::not_saved, std::nullopt};
    const std::string out = stdout_of(
        [&] { put = put_public_record(Store{}, c.file, c.record, c.replace, "test_put"); });
    EXPECT_EQ(c.expected, put.result);
    EXPECT_EQ(c.handle, put.handle);
    EXPECT_EQ("", out);
    EXPECT_EQ(c.prv_after, read_file(kPrvFile));
    EXPECT_EQ(c.pub_after, read_file(kPubFile));
    // `waits` is not emptied between the cases, so a wait taken by an earlier one would still be
    // seen here.
    EXPECT_TRUE(waits.empty()) << "a put does not wait";
  }
}

TEST_F(StoreRecordsTest, PutsNothingIntoAFileThatCannotTakeTheRecord) {
  struct RefusedCase {
    const char* name;
    const char* pub_text;  // null: missing
    PutResult expected;
  };
  // A root element that is itself a record does parse, so it is not reported as an unusable file.
  // The record cannot be placed under it, and the result is not_saved with the file left
  // unchanged.
  const RefusedCase cases[] = {
      {"missing", nullptr, PutResult::file_unusable},
      {"unparsable", "<keys>", PutResult::file_unusable},
      {"a root element that is itself a record", "<?xml version=\"1.0\"?>\n<key_content/>\n",
       PutResult::not_saved},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_fixture();
    if (c.pub_text == nullptr) {
      fs::remove(kPubFile);
    } else {
      write_file(kPubFile, c.pub_text);
    }
    const std::string pub = read_file(kPubFile);
    // Starts as a success with a handle, so the checks below show that a refusal overwrites both:
    // a caller that looks only at the handle finds it unset.
    Put put{PutResult::added, "x"};
    const std::string out = stdout_of([&] {
      put = put_public_record(Store{}, kPub, {kUid, "q", kPoint2.c_str(), nullptr}, false,
                              "test_put");
    });
    EXPECT_EQ(c.expected, put.result);
    EXPECT_FALSE(put.handle.has_value());
    EXPECT_EQ("", out);
    EXPECT_EQ(kPrv0, read_file(kPrvFile));
    EXPECT_EQ(pub, read_file(kPubFile));
  }
}

// ---- Adding a private record ------------------------------------------------------

TEST_F(StoreRecordsTest, AddsAPrivateRecordAndTellsItsHandleThenWaitsAsTheAdderDoes) {
  write_fixture();
  AddedRecord added{StoreResult::failed, std::nullopt};
  std::string out =
      stdout_of([&] { added = add_private_record(Store{}, kUid, "c", kKey2.c_str()); });
  EXPECT_EQ(StoreResult::ok, added.result);
  // The highest handle in both files is 4, so the private record gets 5. The caller needs it from
  // here, since the record could otherwise only be found again by a lookup.
  EXPECT_EQ(std::optional<std::string>("5"), added.handle);
  EXPECT_EQ("", out);
  EXPECT_EQ(appended(kPrv0, stored(kUid, "c", "5", kKey2)), read_file(kPrvFile));
  EXPECT_EQ(kPub0, read_file(kPubFile));
  // A list of one element with the value 5: one wait of 5 seconds. It has nothing to do with the
  // handle, which happens to be 5 as well.
  EXPECT_EQ(std::vector<unsigned>{5}, waits);

  // A record of that uid and key name is there now: the adder's refusal.
  waits.clear();
  const std::string prv = read_file(kPrvFile);
  // The key differs from the one stored a moment ago, so the refusal rests on the uid and key name
  // alone. The key already in the file is not replaced.
  out = stdout_of([&] { added = add_private_record(Store{}, kUid, "c", kKey3.c_str()); });
  EXPECT_EQ(StoreResult::failed, added.result);
  EXPECT_FALSE(added.handle.has_value());
  EXPECT_EQ("error: Cannot add key for uid 0x" + std::string(kUid) +
                " and key name c! Key with same uid and key_name already exists\n",
            out);
  EXPECT_EQ(prv, read_file(kPrvFile));
  // This refusal is found only by reading the file, and the wait is taken all the same, exactly as
  // after a successful add.
  EXPECT_EQ(std::vector<unsigned>{5}, waits);

  // Refused before any file is read: no wait.
  waits.clear();
  // A key of 2 digits where 64 are needed is turned down on its arguments alone. The message
  // carries the adder's name, because the caller gets the adder's own output.
  out = stdout_of([&] { added = add_private_record(Store{}, kUid, "d", "00"); });
  EXPECT_EQ(StoreResult::failed, added.result);
  EXPECT_FALSE(added.handle.has_value());
  EXPECT_EQ(
      "[add_nonvolatile_based_key] error: size of input parameter (e.g., uid or key) is not "
      "valid\n",
      out);
  EXPECT_TRUE(waits.empty());
}

// ---- Record views -------------------------------------------------------------------

// A view's fields as one line: "uid|key name|handle|bytes|metadata", "-" for
// a field the record lacks.
std::string line_of(const RecordView& r) {
  // An unset field and an empty text must stay apart, so the line shows "-" for the first. The key
  // appears only as its length in bytes: 64 digits show as 32.
  const auto text = [](const std::optional<std::string>& t) { return t ? *t : std::string("-"); };
  return text(r.uid) + "|" + text(r.key_name) + "|" + text(r.handle) + "|" +
         (r.key_bytes ? std::to_string(*r.key_bytes) : std::string("-")) + "|" + text(r.metadata);
}

// The two expectations are kept side by side because the rules agree on ordinary records and part
// only where children are empty, repeated or out of order.
struct FieldCase {
  const char* name;
  std::string xml;        // one record, or records inside another element
  std::string by_search;  // line_of() of its view by FieldRule::search
  std::string by_first;   // ... and by FieldRule::first_child
};

TEST_F(StoreRecordsTest, ReadsTheFieldsOfEveryRecordByEitherRule) {
  const std::string u = kUid;
  const std::string o = kOtherUid;
  // The search rule skips a uid or key name without text and takes a later one; the first child
  // rule stops at the empty one and reports the field as missing. An empty key child is skipped by
  // both rules. An odd number of digits is rounded up, so "abc" counts as 2 bytes.
  const FieldCase cases[] = {
      {"every field",
       "<key_content><uid>" + u + "</uid><key_name>n1</key_name><handle>7</handle><key>" + kKey1 +
           "</key><metadata>m</metadata></key_content>",
       u + "|n1|7|32|m", u + "|n1|7|32|m"},
      {"the key name before the uid",
       "<key_content><key_name>early</key_name><uid>" + u +
           "</uid><handle>8</handle></key_content>",
       u + "|-|8|-|-", u + "|early|8|-|-"},
      {"first children without text, an odd key length",
       "<key_content><uid></uid><uid>" + o +
           "</uid><key_name/><key_name>late</key_name><handle>9</handle><key>abc</key></"
           "key_content>",
       o + "|late|9|2|-", "-|-|9|2|-"},
      {"below another element, with a record inside it",
       "<group><key_content><uid>" + u + "</uid><key_name>deep</key_name><key_content><uid>" + u +
           "</uid><key_name>inner</key_name></key_content></key_content></group>",
       u + "|deep|-|-|-", u + "|deep|-|-|-"},
      {"an empty key child before the key text",
       "<key_content><uid>" + u + "</uid><key_name>second_key</key_name><key></key><key>" + kKey2 +
           "</key></key_content>",
       u + "|second_key|-|32|-", u + "|second_key|-|32|-"},
      {"no key text",
       "<key_content><uid>" + u + "</uid><key_name>blank</key_name><key></key></key_content>",
       u + "|blank|-|-|-", u + "|blank|-|-|-"},
  };
  std::string records;
  // The records of all cases go into one file in the order of the table, so the view at index i
  // belongs to case i. Reordering the results would break the comparison below.
  for (const FieldCase& c : cases) records += c.xml;
  write_file(kPrvFile, "<?xml version=\"1.0\"?>\n<keys>" + records + "</keys>\n");
  write_file(kPubFile, key_file(""));
  constexpr std::size_t kCount = sizeof cases / sizeof cases[0];

  const FileScan scan = scan_key_file(Store{}, kPrv);
  EXPECT_EQ(FileState::ok, scan.state);
  // One view for each case. The record nested inside another one is not listed on its own: if it
  // were, there would be one more view than cases and the indexes would no longer line up. A
  // record below a group element is found like one directly under the root.
  ASSERT_EQ(kCount, scan.records.size());
  std::vector<RecordView> visited;
  // The scan above uses the search rule; this visit of the same file covers the other one. Each
  // view also states the rule it was made by, which a later deletion depends on.
  EXPECT_TRUE(visit_records(Store{}, kPrv, FieldRule::first_child,
                            [&](const RecordView& r, const RecordKey&) { visited.push_back(r); }));
  ASSERT_EQ(kCount, visited.size());
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(kPrv, scan.records[i].file);
    EXPECT_EQ(FieldRule::search, scan.records[i].rule);
    EXPECT_EQ(cases[i].by_search, line_of(scan.records[i]));
    EXPECT_EQ(FieldRule::first_child, visited[i].rule);
    EXPECT_EQ(cases[i].by_first, line_of(visited[i]));
  }
}

TEST_F(StoreRecordsTest, FindsTheFirstRecordOfUidAndKeyNameAsTheLookupsDo) {
  // Two records share uid and key name "a", which the store's adders refuse but a file can still
  // hold. The first one in file order wins, here the one with handle 1, and the second is not
  // reported.
  write_file(kPrvFile, key_file(rec(kUid, "a", "1", kKey1, "first") + rec(kUid, "a", "2", kKey2) +
                                rec(kOtherUid, "a", "3", kKey3)));
  write_file(kPubFile, key_file(""));
  Lookup found = find_record(Store{}, kPrv, kUid, "a");
  EXPECT_EQ(FileState::ok, found.file.state);
  // A lookup passes on the state of the file it read, but not the file's list of records; the
  // match is only in `record`.
  EXPECT_TRUE(found.file.records.empty());
  ASSERT_TRUE(found.record);
  EXPECT_EQ(std::string(kUid) + "|a|1|32|first", line_of(*found.record));
  found = find_record(Store{}, kPrv, kOtherUid, "a");
  ASSERT_TRUE(found.record);
  EXPECT_EQ(std::optional<std::string>("3"), found.record->handle);
  EXPECT_FALSE(find_record(Store{}, kPrv, kUid, "b").record);
  // The private file has this uid and key name, so a hit here would mean that the lookup had
  // strayed from the file it was asked for.
  EXPECT_FALSE(find_record(Store{}, kPub, kUid, "a").record);
}

TEST_F(StoreRecordsTest, TellsWhyAKeyFileHasNoRecords) {
  // `make` sets up the state on disk after the loop has cleared it. `error` is the errno expected
  // from the scan; for a missing file it is left at 0 in the table, since the loop expects ENOENT
  // there anyway.
  struct StateCase {
    const char* name;
    void (*make)();
    FileState expected;
    int error;
  };
  // A dangling link counts as missing, because it is the target that is not there. For the last
  // case the store's directory is a regular file, so that the path leads through it and opening
  // fails with ENOTDIR, which is not the same as a missing file.
  const StateCase cases[] = {
      {"usable", [] { write_file(kPrvFile, kPrv0); }, FileState::ok, 0},
      {"missing", [] {}, FileState::missing, 0},
      {"a dangling link", [] { fs::create_symlink("nowhere.xml", kPrvFile); }, FileState::missing,
       0},
      {"a directory", [] { fs::create_directory(kPrvFile); }, FileState::not_regular, 0},
      {"not well-formed", [] { write_file(kPrvFile, "<keys><key_content>"); },
       FileState::unparsable, 0},
      {"a path through a file", [] { write_file("plain", "x"); }, FileState::not_readable, ENOTDIR},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // remove_all, since one case leaves a directory under this name. For a link it removes the
    // link itself.
    fs::remove_all(kPrvFile, ignored);
    fs::remove("plain", ignored);
    c.make();
    const Store store{c.error == ENOTDIR ? "plain" : nullptr};
    const FileScan scan = scan_key_file(store, kPrv);
    EXPECT_EQ(c.expected, scan.state);
    // The 3 are the records of the private fixture. In any other state the list must be empty, not
    // partly filled.
    EXPECT_EQ(c.expected == FileState::ok ? 3u : 0u, scan.records.size());
    if (c.expected == FileState::missing || c.error != 0) {
      EXPECT_EQ(c.expected == FileState::missing ? ENOENT : c.error, scan.error);
    }
    // A lookup in the same store gives the same reason, so a caller can tell "no such record" from
    // "the file could not be used".
    EXPECT_EQ(c.expected, find_record(store, kPrv, kUid, "a").file.state);
  }
}

// ---- Reading a record's key, and the stamp of its file --------------------------------

TEST_F(StoreRecordsTest, ReadsTheKeyOfTheRecordSeenWithTheStampOfItsFile) {
  write_fixture();
  uint8_t key[32] = {};
  KeyFileStamp read_from;
  ASSERT_TRUE(read_record_key(Store{}, seen(kPrv, kUid, "b", "2"), key, sizeof key, &read_from));
  EXPECT_EQ(unhex(kKey2), std::vector<uint8_t>(key, key + sizeof key));
  struct stat st {};
  ASSERT_EQ(0, stat(kPrvFile, &st));
  // The stamp handed out with the key describes the very file that was read. A caller can keep it
  // and later compare it with a fresh stamp to learn whether the key may have changed since.
  EXPECT_EQ(st.st_ino, read_from.inode);
  EXPECT_EQ(st.st_dev, read_from.device);
  EXPECT_EQ(st.st_size, read_from.size);
  const std::optional<KeyFileStamp> now = stamp_key_file(Store{}, kPrv);
  ASSERT_TRUE(now);
  EXPECT_TRUE(same_stamp(read_from, *now));

  uint8_t point[64] = {};
  ASSERT_TRUE(read_record_key(Store{}, seen(kPub, kUid, "p", "4"), point, sizeof point));
  EXPECT_EQ(unhex(kPoint), std::vector<uint8_t>(point, point + sizeof point));

  struct MissCase {
    const char* name;
    RecordView seen;
    std::size_t len;
  };
  // The length must fit exactly: record b has a 32-byte key, so asking for 64 fails and does not
  // fill half the buffer. The other cases each give one detail that does not belong to record b,
  // or name no record at all.
  const MissCase misses[] = {
      {"a key of another length", seen(kPrv, kUid, "b", "2"), 64},
      {"another handle", seen(kPrv, kUid, "b", "1"), 32},
      {"another uid", seen(kPrv, kOtherUid, "b", "2"), 32},
      {"the other file", seen(kPub, kUid, "b", "2"), 32},
      {"no such record", seen(kPrv, kUid, "x", "9"), 32},
  };
  for (const MissCase& c : misses) {
    SCOPED_TRACE(c.name);
    // Sized for the longest length in the table, so a call that wrongly succeeded would still
    // write inside the buffer.
    uint8_t out[64] = {};
    EXPECT_FALSE(read_record_key(Store{}, c.seen, out, c.len));
  }

  // A scan hands out each record's key only into the caller's buffer.
  std::vector<std::string> keys;
  EXPECT_TRUE(
      visit_records(Store{}, kPrv, FieldRule::search, [&](const RecordView& r, const RecordKey& k) {
        uint8_t b[32] = {};
        EXPECT_TRUE(k.has_length(32));
        EXPECT_FALSE(k.has_length(64));
        // `point` has room for 64 bytes but the key has 32. Reading works only with a buffer of
        // the exact length, as has_length() says.
        EXPECT_FALSE(k.read(point, sizeof point));
        EXPECT_TRUE(k.read(b, sizeof b));
        keys.push_back(*r.key_name + "=" + velquora_test::hex(b, sizeof b));
      }));
  // The keys arrive in the order of the records in the file. Both records named "a" are there,
  // since a visit does not stop at the first match as a lookup does.
  EXPECT_EQ((std::vector<std::string>{"a=" + kKey1, "b=" + kKey2, "a=" + kKey3}), keys);

  // A key text that is not hex throughout is no key of any length.
  write_file(kPrvFile, key_file(rec(kUid, "b", "2", std::string(63, 'a') + "g")));
  // The text has 64 characters, the right number for 32 bytes, so only the final "g" can be the
  // reason for the refusal.
  EXPECT_FALSE(read_record_key(Store{}, seen(kPrv, kUid, "b", "2"), key, sizeof key));
}

// A record's check value, the first 3 bytes of SHA-256 of its key bytes,
// against FIPS 180-2's published digests of "abc" (one block) and of the
// 56-byte message (two blocks, and longer than the face's decoding block);
// text that is not strict hex has none. is_hex says whether the text is hex
// digits throughout, of any length.
TEST_F(StoreRecordsTest, GivesTheCheckValueOfEachKeyAndWhetherItsTextIsHex) {
  // Turns each character into two digits, so the 56 characters become the 112 digits asserted
  // below.
  std::string two_blocks;
  for (const char c : std::string("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")) {
    two_blocks += velquora_test::hex(reinterpret_cast<const uint8_t*>(&c), 1);
  }
  ASSERT_EQ(112u, two_blocks.size());
  std::string upper = two_blocks;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Guards the upper case test: if the text had no letter digits, both spellings would be equal
  // and that case would show nothing new.
  ASSERT_NE(upper, two_blocks);
  struct Case {
    const char* key_name;
    std::string key;
    std::optional<std::vector<uint8_t>> check_value;
    bool is_hex;
  };
  const std::vector<uint8_t> abc = {0xba, 0x78, 0x16};
  const std::vector<uint8_t> two = {0x24, 0x8d, 0x6a};
  // The odd text "61626" shows that the two answers are separate: it is hex digits throughout, but
  // 5 digits do not make whole bytes, so there is no check value. An empty text counts as not hex.
  // Upper and lower case give the same check value, because the bytes are hashed and not the text.
  const Case cases[] = {
      {"abc", "616263", abc, true},
      {"two_blocks", two_blocks, two, true},
      {"upper_case", upper, two, true},
      {"odd", "61626", std::nullopt, true},
      {"blank", "6162 63", std::nullopt, false},
      {"not_hex", "61626g", std::nullopt, false},
      {"empty", "", std::nullopt, false},
  };
  std::string records;
  for (const Case& c : cases) records += rec(kUid, c.key_name, "1", c.key);
  write_file(kPrvFile, key_file(records));
  std::vector<std::string> visited;
  ASSERT_TRUE(
      visit_records(Store{}, kPrv, FieldRule::search, [&](const RecordView& r, const RecordKey& k) {
        // All the records share one uid and one handle, so the key name is what ties a record to
        // its case. Comparing the optional name with a C string compares the contents, and an
        // unset name equals none of them.
        const auto c = std::find_if(std::begin(cases), std::end(cases),
                                    [&r](const Case& x) { return r.key_name == x.key_name; });
        // On failure this leaves only the callback for one record, not the test. The count after
        // the visit is what shows that all cases were reached.
        ASSERT_NE(std::end(cases), c);
        SCOPED_TRACE(c->key_name);
        visited.push_back(c->key_name);
        EXPECT_EQ(c->is_hex, k.is_hex());
        ASSERT_EQ(c->check_value.has_value(), r.check_value.has_value());
        if (c->check_value) {
          EXPECT_EQ(*c->check_value,
                    std::vector<uint8_t>(r.check_value->begin(), r.check_value->end()));
        }
      }));
  EXPECT_EQ(std::size(cases), visited.size());
  // A scan and a lookup carry the same check values.
  const FileScan scan = scan_key_file(Store{}, kPrv);
  ASSERT_EQ(std::size(cases), scan.records.size());
  // Records come in file order, so index 0 is the "abc" case.
  EXPECT_EQ(abc, std::vector<uint8_t>(scan.records[0].check_value->begin(),
                                      scan.records[0].check_value->end()));
  const Lookup found = find_record(Store{}, kPrv, kUid, "two_blocks");
  ASSERT_TRUE(found.record && found.record->check_value);
  EXPECT_EQ(two, std::vector<uint8_t>(found.record->check_value->begin(),
                                      found.record->check_value->end()));
}

TEST_F(StoreRecordsTest, StampsAKeyFileWhereItsNameLeadsAndSeesASaveChangeIt) {
  fs::create_directory("real");
  fs::create_directory("store");
  write_private_file("real/prv.xml", kPrv0);
  // A relative link target is resolved from the directory the link is in, not from the working
  // directory, hence the leading "../".
  fs::create_symlink("../real/prv.xml", fs::path("store") / kPrvFile);
  const Store store{"store"};
  const std::optional<KeyFileStamp> before = stamp_key_file(store, kPrv);
  ASSERT_TRUE(before);
  struct stat target {};
  // stat() follows links, so these numbers are those of the real file. A stamp taken of the link
  // itself would differ in inode and would not notice a save to the target.
  ASSERT_EQ(0, stat("real/prv.xml", &target));
  EXPECT_EQ(target.st_ino, before->inode);
  EXPECT_EQ(target.st_dev, before->device);
  EXPECT_EQ(target.st_size, before->size);
  EXPECT_EQ(target.st_mtim.tv_sec, before->modified.tv_sec);
  EXPECT_EQ(target.st_mtim.tv_nsec, before->modified.tv_nsec);
  EXPECT_EQ(target.st_ctim.tv_sec, before->changed.tv_sec);
  EXPECT_EQ(target.st_ctim.tv_nsec, before->changed.tv_nsec);
  EXPECT_FALSE(stamp_key_file(store, kPub)) << "no public key file";

  // A save renames a new file over the target: another inode.
  (void)stdout_of([&] {
    EXPECT_EQ(DeleteResult::deleted,
              delete_record_if_same(store, seen(kPrv, kUid, "a", "1"), "test_delete"));
  });
  // The save went through the link and replaced the file it points to. Had the link itself been
  // replaced, the text under real/ would still be the old one.
  EXPECT_EQ(without(kPrv0, element_of(kRecordA)), read_file("real/prv.xml"));
  const std::optional<KeyFileStamp> after = stamp_key_file(store, kPrv);
  ASSERT_TRUE(after);
  EXPECT_FALSE(same_stamp(*before, *after));
  ASSERT_EQ(0, stat("real/prv.xml", &target));
  EXPECT_EQ(target.st_ino, after->inode);

  fs::remove("real/prv.xml");
  // The link is still there but leads nowhere, which gives no stamp, the same as for a file that
  // does not exist.
  EXPECT_FALSE(stamp_key_file(store, kPrv)) << "a dangling link";
}

// ---- Adding a key pair ---------------------------------------------------------------

using velquora::store::add_key_pair_records;
using velquora::store::AddedPair;
using velquora::store::NewKeyPair;
using velquora::store::PairResult;

// All pairs use the same uid and keys and differ only in names and metadata. A null public name
// means that no public record is wanted, even though the public key is still filled in. The
// private key is also that of the fixture's other uid, so a repeated key is no obstacle to an add.
NewKeyPair pair_of(const char* private_name, const char* public_name,
                   const char* private_metadata = nullptr, const char* public_metadata = nullptr) {
  return {kUid,        private_name,   kKey3.c_str(),  private_metadata,
          public_name, kPoint2.c_str(), public_metadata};
}

TEST_F(StoreRecordsTest, AddsAKeyPairAsTheAdderLaysOutRecordsUnderTwoNewHandlesWithoutWaiting) {
  struct Case {
    const char* name;
    NewKeyPair pair;
    std::string prv_after;
    std::string pub_after;
    std::optional<std::string> public_handle;
  };
  // The fixture's highest handle, 4, is in the public file: the private
  // record gets 5 only if that file was counted, and the public one 6 only if
  // the private record just added was.
  const Case cases[] = {
      {"both records, no metadata", pair_of("k", "k pub"),
       appended(kPrv0, stored(kUid, "k", "5", kKey3)),
       appended(kPub0, stored(kUid, "k pub", "6", kPoint2)), "6"},
      {"both records, empty metadata", pair_of("k", "k pub", "", ""),
       appended(kPrv0, stored(kUid, "k", "5", kKey3)),
       appended(kPub0, stored(kUid, "k pub", "6", kPoint2)), "6"},
      {"both records with metadata, escaped", pair_of("k", "k pub", "a & b", "<c>"),
       appended(kPrv0, stored(kUid, "k", "5", kKey3, "a &amp; b")),
       appended(kPub0, stored(kUid, "k pub", "6", kPoint2, "&lt;c&gt;")), "6"},
      {"metadata on the private record only", pair_of("k", "k pub", "m", nullptr),
       appended(kPrv0, stored(kUid, "k", "5", kKey3, "m")),
       appended(kPub0, stored(kUid, "k pub", "6", kPoint2)), "6"},
      {"no public record", pair_of("k", nullptr, "m"),
       appended(kPrv0, stored(kUid, "k", "5", kKey3, "m")), kPub0, std::nullopt},
      {"a private name the public file has", pair_of("p", "a"),
       appended(kPrv0, stored(kUid, "p", "5", kKey3)),
       appended(kPub0, stored(kUid, "a", "6", kPoint2)), "6"},
  };
  // Null and empty metadata give the same file. In the last case each name exists already, but in
  // the opposite file, and both records are added: a name is compared only with the file its
  // record goes to.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_fixture();
    waits.clear();
    AddedPair added{PairResult::not_saved, std::nullopt, std::nullopt, std::nullopt};
    const std::string out =
        stdout_of([&] { added = add_key_pair_records(Store{}, c.pair, "test_pair"); });
    EXPECT_EQ(PairResult::added, added.result);
    // `taken_in` is set only when a name was in the way.
    EXPECT_FALSE(added.taken_in.has_value());
    EXPECT_EQ(std::optional<std::string>("5"), added.private_handle);
    EXPECT_EQ(c.public_handle, added.public_handle);
    EXPECT_EQ("", out);
    EXPECT_EQ(c.prv_after, read_file(kPrvFile));
    EXPECT_EQ(c.pub_after, read_file(kPubFile));
    EXPECT_TRUE(waits.empty()) << "the pair's add waited";
  }
}

TEST_F(StoreRecordsTest, AKeyPairTakesHandlesAboveTheHighestOfEitherFile) {
  // The highest handle in the private file this time, and one of the public
  // file just below it.
  const std::string prv = key_file(kRecordA + rec(kUid, "b", "41", kKey2));
  // The 41 is in the private file and the 40 here. Counting this file alone would give the public
  // record 41, which the private file already uses.
  const std::string pub = key_file(rec(kUid, "p", "40", kPoint));
  write_file(kPrvFile, prv);
  write_file(kPubFile, pub);
  AddedPair added{PairResult::not_saved, std::nullopt, std::nullopt, std::nullopt};
  (void)stdout_of([&] { added = add_key_pair_records(Store{}, pair_of("k", "k"), "test_pair"); });
  ASSERT_EQ(PairResult::added, added.result);
  // The highest handle over both files is 41, so the private record gets 42. That one is then
  // counted as well, and the public record gets 43.
  EXPECT_EQ(std::optional<std::string>("42"), added.private_handle);
  EXPECT_EQ(std::optional<std::string>("43"), added.public_handle);
  EXPECT_EQ(appended(prv, stored(kUid, "k", "42", kKey3)), read_file(kPrvFile));
  EXPECT_EQ(appended(pub, stored(kUid, "k", "43", kPoint2)), read_file(kPubFile));
}

TEST_F(StoreRecordsTest, AKeyPairWhoseNameIsTakenInEitherFileWritesNothing) {
  struct Case {
    const char* name;
    NewKeyPair pair;
    KeyFileKind taken_in;
  };
  // The private file is reported first when both names are taken, so a caller who changes only
  // that name may be refused a second time for the public one.
  const Case cases[] = {
      {"the private name in the private file", pair_of("a", "new pub"), kPrv},
      {"the private name, no public record", pair_of("b", nullptr), kPrv},
      {"the public name in the public file", pair_of("new", "p"), kPub},
      {"both names taken: the private file first", pair_of("a", "p"), kPrv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_fixture();
    AddedPair added{PairResult::added, std::nullopt, std::nullopt, std::nullopt};
    const std::string out =
        stdout_of([&] { added = add_key_pair_records(Store{}, c.pair, "test_pair"); });
    EXPECT_EQ(PairResult::name_taken, added.result);
    EXPECT_EQ(std::optional<KeyFileKind>(c.taken_in), added.taken_in);
    EXPECT_FALSE(added.private_handle.has_value());
    EXPECT_FALSE(added.public_handle.has_value());
    EXPECT_EQ("", out);
    // Where only the public name is taken, the private record could have been added but was not.
    // Both names are settled before either file is written.
    EXPECT_EQ(kPrv0, read_file(kPrvFile));
    EXPECT_EQ(kPub0, read_file(kPubFile));
  }
  // The same key name under another uid is another record.
  write_fixture();
  // Under the uid kUid the name "b" is taken in the private file and "p" in the public one. With
  // the other uid neither clashes.
  NewKeyPair other = pair_of("b", "p");
  other.uid = kOtherUid;
  AddedPair added{PairResult::not_saved, std::nullopt, std::nullopt, std::nullopt};
  (void)stdout_of([&] { added = add_key_pair_records(Store{}, other, "test_pair"); });
  EXPECT_EQ(PairResult::added, added.result);
}

TEST_F(StoreRecordsTest, AKeyPairForAFileThatIsMissingOrDoesNotParseWritesNothing) {
  struct Case {
    const char* name;
    const char* prv;  // null: missing
    const char* pub;
    bool with_public;
    PairResult expected;
  };
  // Cut off inside a record, so two elements are still open at the end of the text.
  const char* const kBroken = "<?xml version=\"1.0\"?>\n<keys><key_content>\n";
  const std::string prv0 = kPrv0;
  const std::string pub0 = kPub0;
  const Case cases[] = {
      {"private file missing", nullptr, pub0.c_str(), true, PairResult::file_unusable},
      {"private file missing, no public record", nullptr, pub0.c_str(), false,
       PairResult::file_unusable},
      {"private file does not parse", kBroken, pub0.c_str(), true, PairResult::file_unusable},
      {"public file missing", prv0.c_str(), nullptr, true, PairResult::file_unusable},
      {"public file does not parse", prv0.c_str(), kBroken, true, PairResult::file_unusable},
      {"private file without a root element", "<?xml version=\"1.0\"?>\n", pub0.c_str(), true,
       PairResult::file_unusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go first, so a null text in the table simply leaves its file missing. Removing a
    // file that is not there is no error.
    fs::remove(kPrvFile);
    fs::remove(kPubFile);
    if (c.prv != nullptr) write_file(kPrvFile, c.prv);
    if (c.pub != nullptr) write_file(kPubFile, c.pub);
    AddedPair added{PairResult::added, std::nullopt, std::nullopt, std::nullopt};
    const std::string out = stdout_of([&] {
      added = add_key_pair_records(Store{}, pair_of("k", c.with_public ? "k" : nullptr),
                                   "test_pair");
    });
    EXPECT_EQ(c.expected, added.result);
    EXPECT_FALSE(added.private_handle.has_value());
    EXPECT_FALSE(added.public_handle.has_value());
    EXPECT_EQ("", out);
    // With one file unusable, the good one must stay as it was too: a private record without its
    // public partner would be half a pair. A missing file is not created either.
    EXPECT_EQ(c.prv != nullptr ? std::string(c.prv) : "(missing)", read_file(kPrvFile));
    EXPECT_EQ(c.pub != nullptr ? std::string(c.pub) : "(missing)", read_file(kPubFile));
  }
  // Without a public record a missing public file is not needed.
  fs::remove(kPubFile);
  write_file(kPrvFile, kPrv0);
  AddedPair added{PairResult::not_saved, std::nullopt, std::nullopt, std::nullopt};
  (void)stdout_of([&] { added = add_key_pair_records(Store{}, pair_of("k", nullptr), "t"); });
  EXPECT_EQ(PairResult::added, added.result);
  // With no public file only the private handles 1 to 3 count, so the new record gets 4. With the
  // fixture's public file present it would have been 5.
  EXPECT_EQ(std::optional<std::string>("4"), added.private_handle);
  EXPECT_EQ("(missing)", read_file(kPubFile));
}

TEST_F(StoreRecordsTest, AKeyPairWithTextAKeyFileCannotHoldOrKeysOfOtherLengthsWritesNothing) {
  // These texts are named variables and not temporaries, so the pointers taken from them with
  // c_str() stay valid while the loop runs over the cases.
  const std::string short_key = hex_digits(62, 1);
  const std::string odd_point = hex_digits(127, 1);
  const std::string not_hex = "g" + hex_digits(63, 1);
  // The byte 0xff does not occur in UTF-8 at all, so it makes any text around it invalid.
  const char kBadUtf8[] = "\xff";
  struct Case {
    const char* name;
    NewKeyPair pair;
  };
  // Starts from a pair that would be accepted and changes one field, so each refusal has exactly
  // one cause.
  const auto with = [](auto change) {
    NewKeyPair p = pair_of("k", "k pub");
    change(p);
    return p;
  };
  const Case cases[] = {
      {"a private key of 62 digits", with([&](NewKeyPair& p) { p.private_key_hex = short_key.c_str(); })},
      {"a private key with a non-hex digit", with([&](NewKeyPair& p) { p.private_key_hex = not_hex.c_str(); })},
      {"a public key of 127 digits", with([&](NewKeyPair& p) { p.public_key_hex = odd_point.c_str(); })},
      {"a public key of 64 digits", with([&](NewKeyPair& p) { p.public_key_hex = kKey1.c_str(); })},
      {"a key name that is not UTF-8", with([&](NewKeyPair& p) { p.private_name = kBadUtf8; })},
      {"public metadata that is not UTF-8", with([&](NewKeyPair& p) { p.public_metadata = kBadUtf8; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_fixture();
    AddedPair added{PairResult::added, std::nullopt, std::nullopt, std::nullopt};
    (void)stdout_of([&] { added = add_key_pair_records(Store{}, c.pair, "test_pair"); });
    // The files are fine here, so the result is not_saved and not file_unusable. A fault in the
    // public half also keeps the private record out.
    EXPECT_EQ(PairResult::not_saved, added.result);
    EXPECT_EQ(kPrv0, read_file(kPrvFile));
    EXPECT_EQ(kPub0, read_file(kPubFile));
  }
}

// ---- A key file's digest -----------------------------------------------------------

using velquora::store::digest_key_file;
using velquora::store::KeyFileDigest;

// SHA-256 of a file's bytes as an independent peer computes it.
std::array<uint8_t, 32> sha256_of_file(const std::string& bytes) {
  // Takes the content itself, not a path, so the expected digest comes from the text the test
  // wrote and does not depend on how the store reads the file.
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

// Waits for the coarse clock, which file timestamps are taken from, to
// start a new tick: what follows soon after happens within one tick.
void start_of_a_tick() {
  struct timespec first {}, now {};
  // Spins until the clock's value differs from the first reading. The loop is short, since the
  // coarse clock moves on with each timer tick of the kernel.
  clock_gettime(CLOCK_REALTIME_COARSE, &first);
  do {
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
  } while (now.tv_sec == first.tv_sec && now.tv_nsec == first.tv_nsec);
}

TEST_F(StoreRecordsTest, DigestsAKeyFileAsItsBytesHashAndAsTheReadersGiveIt) {
  write_fixture();
  const std::optional<KeyFileDigest> prv = digest_key_file(Store{}, kPrv);
  ASSERT_TRUE(prv);
  EXPECT_EQ(sha256_of_file(kPrv0), prv->sha256);
  const std::optional<KeyFileStamp> stamp = stamp_key_file(Store{}, kPrv);
  ASSERT_TRUE(stamp);
  // A digest brings the stamp of the file it was computed from, so the two can be kept and
  // compared together.
  EXPECT_TRUE(same_stamp(*stamp, prv->stamp));
  const std::optional<KeyFileDigest> pub = digest_key_file(Store{}, kPub);
  ASSERT_TRUE(pub);
  EXPECT_EQ(sha256_of_file(kPub0), pub->sha256);

  // Unchanged: equal again.
  const std::optional<KeyFileDigest> again = digest_key_file(Store{}, kPrv);
  ASSERT_TRUE(again);
  EXPECT_EQ(prv->sha256, again->sha256);
  EXPECT_TRUE(same_stamp(prv->stamp, again->stamp));

  // The bytes read_record_key parsed, and those visit_records parsed.
  uint8_t key[32] = {};
  KeyFileStamp read_from{};
  KeyFileDigest read{};
  ASSERT_TRUE(
      read_record_key(Store{}, seen(kPrv, kUid, "b", "2"), key, sizeof key, &read_from, &read));
  EXPECT_EQ(unhex(kKey2), std::vector<uint8_t>(key, key + sizeof key));
  EXPECT_EQ(prv->sha256, read.sha256);
  EXPECT_TRUE(same_stamp(prv->stamp, read.stamp));
  EXPECT_TRUE(same_stamp(read_from, read.stamp));
  KeyFileDigest visited{};
  int records = 0;
  ASSERT_TRUE(visit_records(
      Store{}, kPub, FieldRule::search,
      [&](const RecordView&, const RecordKey&) { ++records; }, &visited));
  EXPECT_EQ(1, records);
  EXPECT_EQ(pub->sha256, visited.sha256);
  EXPECT_TRUE(same_stamp(pub->stamp, visited.stamp));

  // A save changes it.
  (void)stdout_of([&] {
    EXPECT_EQ(DeleteResult::deleted,
              delete_record_if_same(Store{}, seen(kPrv, kUid, "a", "1"), "test_delete"));
  });
  const std::optional<KeyFileDigest> saved = digest_key_file(Store{}, kPrv);
  ASSERT_TRUE(saved);
  EXPECT_NE(prv->sha256, saved->sha256);
  EXPECT_EQ(sha256_of_file(without(kPrv0, element_of(kRecordA))), saved->sha256);
}

TEST_F(StoreRecordsTest, ADigestTellsAKeyRewrittenWithinOneTickOfTheFileTimes) {
  // The key of record b, one digit changed in place: the same file and size,
  // and its times put back. The change time cannot be put back: within one
  // tick of a coarse file clock it comes out the same and the stamp cannot
  // tell the two contents apart; a kernel that gives a change time seen by a
  // stat a finer one keeps it apart. The digest tells them apart either way.
  const std::size_t at = kPrv0.find(kKey2);
  ASSERT_NE(std::string::npos, at);
  std::string changed = kPrv0;
  // Gives a different character that is still a hex digit, so the file remains a valid key file of
  // the same length.
  changed[at] = changed[at] == '0' ? '1' : '0';
  bool stamps_equal = false;
  // Whether the write and the rewrite fall into one tick is a matter of chance, so there are up to
  // five attempts, ending with the first in which the stamps come out equal. The digest is checked
  // in each attempt, whatever the stamps do.
  for (int attempt = 0; attempt < 5 && !stamps_equal; ++attempt) {
    fs::remove(kPrvFile);
    start_of_a_tick();
    write_file(kPrvFile, kPrv0);
    const std::optional<KeyFileDigest> before = digest_key_file(Store{}, kPrv);
    ASSERT_TRUE(before);
    // Opened without truncation, and only one byte is written at its place. This keeps the inode
    // and the size, unlike a save by the store, which puts a new file in the old one's place.
    const int fd = open(kPrvFile, O_WRONLY | O_CLOEXEC);
    ASSERT_LE(0, fd);
    ASSERT_EQ(1, pwrite(fd, &changed[at], 1, static_cast<off_t>(at)));
    ASSERT_EQ(0, close(fd));
    // The first entry leaves the access time alone; the second puts back the modification time
    // from before the change.
    const struct timespec times[2] = {{0, UTIME_OMIT}, before->stamp.modified};
    ASSERT_EQ(0, utimensat(AT_FDCWD, kPrvFile, times, 0));
    const std::optional<KeyFileDigest> after = digest_key_file(Store{}, kPrv);
    ASSERT_TRUE(after);
    ASSERT_EQ(changed, read_file(kPrvFile));
    EXPECT_EQ(before->stamp.device, after->stamp.device);
    EXPECT_EQ(before->stamp.inode, after->stamp.inode);
    EXPECT_EQ(before->stamp.size, after->stamp.size);
    EXPECT_EQ(before->stamp.modified.tv_sec, after->stamp.modified.tv_sec);
    EXPECT_EQ(before->stamp.modified.tv_nsec, after->stamp.modified.tv_nsec);
    EXPECT_EQ(sha256_of_file(kPrv0), before->sha256);
    EXPECT_EQ(sha256_of_file(changed), after->sha256);
    EXPECT_NE(before->sha256, after->sha256);
    stamps_equal = same_stamp(before->stamp, after->stamp);
  }
  // Unequal stamps are no failure, only a note that the case of two contents under one stamp did
  // not arise in this run.
  if (!stamps_equal) std::printf("(the change time kept the stamps apart on this kernel)\n");
}

TEST_F(StoreRecordsTest, NoDigestOfAFileAParseWouldNotRead) {
  write_fixture();
  // Missing, and no regular file.
  fs::remove(kPubFile);
  EXPECT_FALSE(digest_key_file(Store{}, kPub));
  fs::create_directory(kPubFile);
  EXPECT_FALSE(digest_key_file(Store{}, kPub));
  // The directory has to go before a file of the same name can be written.
  fs::remove(kPubFile);

  // Over the size limit: a parse does not read it either.
  write_file(kPubFile, key_file(std::string((4 << 20) + 1, ' ')));
  // The spaces alone exceed 4 MiB (4 << 20 is 4194304 bytes) by one, and the XML around them adds
  // a little more. Digest and visit both refuse, so they share one limit.
  EXPECT_FALSE(digest_key_file(Store{}, kPub));
  EXPECT_FALSE(visit_records(Store{}, kPub, FieldRule::search,
                             [](const RecordView&, const RecordKey&) {}));
  // At the limit it is read: a file that does not parse still has a digest.
  const std::string at_limit = std::string(4 << 20, ' ');
  // Written without key_file(), because the added text would push it over the limit. It is only
  // spaces and no XML, which shows that a digest needs readable bytes and not a file that parses.
  write_file(kPubFile, at_limit);
  const std::optional<KeyFileDigest> limit = digest_key_file(Store{}, kPub);
  ASSERT_TRUE(limit);
  EXPECT_EQ(sha256_of_file(at_limit), limit->sha256);
  fs::remove(kPubFile);

  // Through a link of an account the store does not trust (as root: the
  // link belongs to another account, the directory to root).
  if (geteuid() != 0) GTEST_SKIP() << "a link of another account needs root";
  write_file("pub.xml", kPub0);
  fs::create_symlink("pub.xml", kPubFile);
  // Checked before the owner changes, so the refusal below can only be due to the link's owner and
  // not to links in general.
  ASSERT_TRUE(digest_key_file(Store{}, kPub)) << "the process's own link is followed";
  // lchown() changes the link itself; chown() would follow it and change the target.
  ASSERT_EQ(0, lchown(kPubFile, 65534, 65534));
  std::optional<KeyFileDigest> distrusted;
  const std::string out = stdout_of([&] { distrusted = digest_key_file(Store{}, kPub); });
  EXPECT_FALSE(distrusted);
  // Here the store does print the reason, since without a digest the caller could not tell this
  // from a missing file.
  EXPECT_NE(std::string::npos, out.find("key_contents_pub.xml: not used: a symbolic link"))
      << out;
}

TEST(KeyFileStamp, DiffersInAnyOfItsFields) {
  // The seven values are all different and none is 9, so setting any one field to 9 below is sure
  // to change it.
  KeyFileStamp a;
  a.device = 1;
  a.inode = 2;
  a.size = 3;
  a.modified = {4, 5};
  a.changed = {6, 7};
  EXPECT_TRUE(same_stamp(a, a));
  // Works on a copy, so each stamp in the list differs from `a` in one field only. A comparison
  // that left out a field would call that one equal.
  const auto changed = [&a](auto change) {
    KeyFileStamp b = a;
    change(b);
    return b;
  };
  const KeyFileStamp others[] = {
      changed([](KeyFileStamp& s) { s.device = 9; }),
      changed([](KeyFileStamp& s) { s.inode = 9; }),
      changed([](KeyFileStamp& s) { s.size = 9; }),
      changed([](KeyFileStamp& s) { s.modified.tv_sec = 9; }),
      changed([](KeyFileStamp& s) { s.modified.tv_nsec = 9; }),
      changed([](KeyFileStamp& s) { s.changed.tv_sec = 9; }),
      changed([](KeyFileStamp& s) { s.changed.tv_nsec = 9; }),
  };
  for (const KeyFileStamp& b : others) {
    EXPECT_FALSE(same_stamp(a, b));
    // Compared in both directions, because the answer must not depend on which stamp is the older
    // one.
    EXPECT_FALSE(same_stamp(b, a));
  }
}

}  // namespace
