// Copying, reading out and re-pointing (copy_private_key,
// export_prv_key_in_clear_as_hex, read_public_key_as_hex,
// set_new_srk_key_data_for_uid): results, every diagnostic line, and which
// paths write the key file back.
#include <gtest/gtest.h>

#include <cstring>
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

// Drives the copy, read-out and re-point calls against key files laid down afresh and compares
// return code, printed text and resulting file with literal expectations. Where it matters whether
// a call saved, the private file starts in the form unsaved() gives it: any save normalises the
// root element, so a write shows even if no record changed. The tables reuse one test directory,
// so each case resets both files before run() makes the call, and the locks are expected to be
// free again afterwards.
const std::string kKey = hex_digits(64, 1);
// A second key text, different from kKey, so that a key taken from the wrong record shows up in
// the comparisons.
const std::string kKey2 = hex_digits(64, 8);
// Held as std::string so that expected lines can be joined with +; a literal plus a plain C string
// would not compile.
const std::string U = kUid;

// A key file without XML declaration and with a single-quoted attribute: a
// write-back shows as the declaration added and the quotes changed.
std::string unsaved(const std::string& records) { return "<keys a='1'>\n" + records + "</keys>\n"; }
// The records are inserted as given: a save is expected to alter only the declaration and the
// root's quotes, never the text of the records.
std::string saved(const std::string& records) {
  return "<?xml version=\"1.0\"?>\n<keys a=\"1\">\n" + records + "</keys>\n";
}

using CopyTest = velquora_test::StoreTest;

// The srk record already present belongs to the other uid and does not block the copy, because a
// key name is taken only within one uid.
TEST_F(CopyTest, CopyHasTheSourceKeyANewHandleAndNoMetadata) {
  const std::string records = rec(kUid, "crk", "3", kKey, "meta") + rec(kOtherUid, "srk", "1", kKey2);
  write_file(kPrvFile, unsaved(records));
  // Handle 8 in the public file is the highest of 3, 1 and 8, so the copy must get 9. Numbering
  // that looked at the private file alone would give 4.
  write_file(kPubFile, key_file(rec(kUid, "p", "8", kKey2)));
  const Run r = run([] { return copy_private_key(kUid, "crk", "srk"); });
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ("", r.out);
  expect_waits(r, false);
  expect_locks_free();
  // The copy goes after the last record without indentation or line break of its own, so the
  // closing root tag follows it directly.
  EXPECT_EQ(saved(records + velquora_test::stored({{"uid", kUid},
                                                   {"key_name", "srk"},
                                                   {"handle", "9"},
                                                   {"key", kKey}})),
            read_file(kPrvFile));
}

// Every case returns 1; what differs is how far the call gets. Null arguments end it silently, an
// empty uid and an unreadable file each print a line, and only then do the records matter.
TEST_F(CopyTest, CopyFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> records;  // nullopt: no private key file
    const char* uid;
    const char* key_name;
    const char* copy_name;
    // The complete expected output; empty means the call must print nothing.
    std::string out;
    // True where the failing call still saves the tree it read. That happens when the source
    // record is not found, but not when the source is found without key text or the copy name is
    // taken.
    bool written_back;
  };
  const std::string crk = rec(kUid, "crk", "1", kKey);
  // The case with the copy name taken also names a source that does not exist. Only the taken name
  // is reported, which pins the order: target name first, source second.
  const Case cases[] = {
      {"null uid", crk, nullptr, "crk", "srk", "", false},
      {"null key name", crk, kUid, nullptr, "srk", "", false},
      {"null copy name", crk, kUid, "crk", nullptr, "", false},
      {"empty uid", crk, "", "crk", "srk",
       "[copy_prv_key] error: length of input parameter uid is not valid\n", false},
      {"no file", std::nullopt, kUid, "crk", "srk",
       "[copy_prv_key] error: could not parse file key_contents_prv.xml\n", false},
      {"copy name taken, source missing too", rec(kUid, "srk", "1", kKey), kUid, "nothing", "srk",
       "[copy_prv_key] error: Cannot add key for uid 0x" + U +
           " and key name srk! Key with same uid and key_name already exists\n",
       false},
      {"no source", crk, kUid, "ecdsa_prv", "srk",
       "[copy_prv_key] error: no key with found with  uid=" + U + "; key name=ecdsa_prv\n", true},
      {"source of another uid only", rec(kOtherUid, "crk", "1", kKey), kUid, "crk", "srk",
       "[copy_prv_key] error: no key with found with  uid=" + U + "; key name=crk\n", true},
      {"source without key", "<key_content><uid>" + U + "</uid><key_name>crk</key_name></key_content>\n",
       kUid, "crk", "srk",
       "[copy_prv_key] error: Failed to extract key data from key with uid=" + U + "; key name=crk\n",
       false},
      {"source with empty key", "<key_content><uid>" + U + "</uid><key_name>crk</key_name><key></key></key_content>\n",
       kUid, "crk", "srk",
       "[copy_prv_key] error: Failed to extract key data from key with uid=" + U + "; key name=crk\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that a case without records really starts with no
    // private key file.
    std::filesystem::remove(kPrvFile);
    if (c.records) write_file(kPrvFile, unsaved(*c.records));
    write_file(kPubFile, key_file(""));
    const Run r = run([&] { return copy_private_key(c.uid, c.key_name, c.copy_name); });
    EXPECT_EQ(1u, r.rc);
    EXPECT_EQ(c.out, r.out);
    expect_waits(r, false);
    expect_locks_free();
    // Three outcomes: a missing file must not be created, a written-back one appears in the saved
    // form, and any other keeps its original bytes.
    const std::string expected =
        !c.records ? "(missing)" : c.written_back ? saved(*c.records) : unsaved(*c.records);
    EXPECT_EQ(expected, read_file(kPrvFile));
  }
}

// Both read-outs go through one routine and differ in the file and the name
// in their lines.
TEST_F(CopyTest, ReadOuts) {
  using ReadOut = uint32_t (*)(const char*, const char*, char*, uint32_t*);
  struct Entry {
    const char* name;
    // Both functions share this signature, which lets one table of cases run against either.
    ReadOut fn;
    const char* own_file;
    const char* other_file;
  };
  const Entry entries[] = {
      {"export_prv_key_in_clear_as_hex", export_prv_key_in_clear_as_hex, kPrvFile, kPubFile},
      {"read_public_key_as_hex", read_public_key_as_hex, kPubFile, kPrvFile},
  };
  // Twice the length of kKey, to show that the capacity check follows the stored text and not a
  // fixed key size.
  const std::string xy = hex_digits(128, 5);
  // 19 characters in mixed case, some of them not hex digits: the read-out must neither validate
  // nor convert what the record holds.
  const std::string mixed = "ABCdef0123456789xyz";
  struct Case {
    const char* name;
    std::optional<std::string> own;  // records of the function's own file; nullopt: absent
    bool null_uid, null_name, null_hex, null_len;
    const char* uid;
    const char* key_name;
    // Capacity of the buffer on entry, counting the terminating null: 64 digits need 65, and 64 is
    // refused.
    uint32_t key_len;
    uint32_t rc;
    std::string line;  // after "[<function>] "
    std::string text;  // delivered text on success
  };
  // Stands for the file name in an expected line, since the cases are shared and the name depends
  // on the function under test.
  const std::string file_name = "%FILE%";
  // The empty uid is paired with a missing file and only the uid is reported, so the arguments are
  // checked before the file is opened.
  const Case cases[] = {
      {"64 digits, capacity 65", rec(kUid, "k", "1", kKey), false, false, false, false, kUid, "k", 65, 0, "", kKey},
      {"64 digits, capacity 64", rec(kUid, "k", "1", kKey), false, false, false, false, kUid, "k", 64, 1,
       "error: output buffer not large enough to hold key! uid=" + U + "; key name=k\n", ""},
      {"128 digits, capacity 129", rec(kUid, "k", "1", xy), false, false, false, false, kUid, "k", 129, 0, "", xy},
      {"128 digits, capacity 128", rec(kUid, "k", "1", xy), false, false, false, false, kUid, "k", 128, 1,
       "error: output buffer not large enough to hold key! uid=" + U + "; key name=k\n", ""},
      {"text as stored", rec(kUid, "k", "1", mixed), false, false, false, false, kUid, "k", 200, 0, "", mixed},
      {"null uid", rec(kUid, "k", "1", kKey), true, false, false, false, kUid, "k", 65, 1, "error: bad argument!\n", ""},
      {"null key name", rec(kUid, "k", "1", kKey), false, true, false, false, kUid, "k", 65, 1, "error: bad argument!\n", ""},
      {"null buffer", rec(kUid, "k", "1", kKey), false, false, true, false, kUid, "k", 65, 1, "error: bad argument!\n", ""},
      {"null length", rec(kUid, "k", "1", kKey), false, false, false, true, kUid, "k", 65, 1, "error: bad argument!\n", ""},
      {"empty uid, file missing", std::nullopt, false, false, false, false, "", "k", 65, 1,
       "error: length of input parameter uid is not valid\n", ""},
      {"file missing", std::nullopt, false, false, false, false, kUid, "k", 65, 1,
       "error: could not parse file " + file_name + "\n", ""},
      {"no record", rec(kOtherUid, "k", "1", kKey), false, false, false, false, kUid, "k", 65, 1,
       "error: no key with found with  uid=" + U + "; key name=k\n", ""},
      {"record without key text", "<key_content><uid>" + U + "</uid><key_name>k</key_name><key/></key_content>",
       false, false, false, false, kUid, "k", 65, 1,
       "error: Failed to extract key data from key with uid=" + U + "; key name=k\n", ""},
  };
  for (const auto& e : entries) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(e.name) + ", " + c.name);
      std::filesystem::remove(e.own_file);
      if (c.own) write_file(e.own_file, key_file(*c.own));
      // The other file holds the same record: it is never consulted.
      write_file(e.other_file, key_file(rec(kUid, "k", "2", kKey2)));
      // Taken after the setup, so it also covers the absent file: a failed read-out must not
      // create one.
      const std::string own_before = read_file(e.own_file);
      // Larger than the greatest capacity in the table, 200. The fill makes a stray write visible
      // on failure and a missing terminator visible on success.
      char hex[256];
      std::memset(hex, 'Q', sizeof hex);
      // A fresh copy for each call, because a successful call overwrites it with the length of the
      // text.
      uint32_t len = c.key_len;
      const Run r = run([&] {
        return e.fn(c.null_uid ? nullptr : c.uid, c.null_name ? nullptr : c.key_name,
                    c.null_hex ? nullptr : hex, c.null_len ? nullptr : &len);
      });
      EXPECT_EQ(c.rc, r.rc);
      std::string line = c.line;
      if (const auto at = line.find(file_name); at != std::string::npos) {
        line.replace(at, file_name.size(), e.own_file);
      }
      // An empty line means no output at all, so the function's prefix is added only when a
      // message is expected.
      EXPECT_EQ(line.empty() ? "" : "[" + std::string(e.name) + "] " + line, r.out);
      expect_locks_free();
      if (c.rc == 0) {
        EXPECT_STREQ(c.text.c_str(), hex);
        // The reported length leaves out the terminator: 65 goes in and 64 comes out for kKey, 200
        // goes in and 19 comes out for the mixed text.
        EXPECT_EQ(c.text.size(), len);
      } else {
        EXPECT_EQ('Q', hex[0]);
        // On failure the length keeps the caller's value; it does not report the size that would
        // have been needed.
        EXPECT_EQ(c.key_len, len);
      }
      EXPECT_EQ(own_before, read_file(e.own_file)) << "a read-out never writes";
    }
  }
}

// The key exists only as a volatile record while both files are empty, so a read-out that searched
// beyond its file would succeed here.
TEST_F(CopyTest, ReadOutsIgnoreVolatileRecords) {
  write_file(kPrvFile, key_file(""));
  write_file(kPubFile, key_file(""));
  char handle[16];
  ASSERT_EQ(0u, add_volatile_based_key(kUid, "v", kKey.c_str(), nullptr, handle, sizeof handle));
  char hex[65];
  // Room for all 64 digits and the terminator, so the failures below cannot come from the capacity
  // check.
  uint32_t len = sizeof hex;
  EXPECT_EQ(1u, run([&] { return export_prv_key_in_clear_as_hex(kUid, "v", hex, &len); }).rc);
  EXPECT_EQ(1u, run([&] { return read_public_key_as_hex(kUid, "v", hex, &len); }).rc);
  // Success with both files empty shows that the volatile record was there all along, and it
  // removes the record again.
  EXPECT_EQ(0u, delete_key_by_key_type(kUid, "v"));
}

// Re-pointing replaces only the key text of the uid's srk record with that of the record named by
// handle. In the first case the srk keeps handle 1 and metadata m and takes kKey2 from handle 5,
// whose own record stays as it was.
TEST_F(CopyTest, RePointing) {
  const std::string srk = rec(kUid, "srk", "1", kKey, "m");
  const std::string other = rec(kOtherUid, "ecdsa_prv", "5", kKey2);
  const std::string p = "[key_driver.set_new_srk_key_data_for_uid] error: ";
  struct Case {
    const char* name;
    std::optional<std::string> records;
    const char* uid;
    const char* handle;
    uint32_t rc;
    std::string out;
    std::string after;  // records afterwards when written
  };
  // Pointing the srk at its own handle changes no record but still counts as a save. Null
  // arguments are reported as failed lookups, with (null) in the line, and not as bad arguments.
  const Case cases[] = {
      {"another uid's record", srk + other, kUid, "5", 0, "", rec(kUid, "srk", "1", kKey2, "m") + other},
      {"its own record", srk + other, kUid, "1", 0, "", srk + other},
      {"file missing", std::nullopt, kUid, "5", 1,
       p + "could not parse file key_contents_prv.xml\n", ""},
      {"no srk for the uid", other, kUid, "5", 1, p + "Failed to find key type 'srk' for UID " + U + "\n", ""},
      {"null uid", srk + other, nullptr, "5", 1, p + "Failed to find key type 'srk' for UID (null)\n", ""},
      {"no such handle", srk + other, kUid, "6", 1, p + "Failed to find key with handle 6\n", ""},
      {"null handle", srk + other, kUid, nullptr, 1, p + "Failed to find key with handle (null)\n", ""},
      {"srk without key child",
       "<key_content><uid>" + U + "</uid><key_name>srk</key_name><handle>1</handle></key_content>" + other,
       kUid, "5", 1, p + "Missing key data field for srk with UID " + U + "\n", ""},
      {"source without key text",
       srk + "<key_content><uid>" + U + "</uid><key_name>x</key_name><handle>5</handle><key/></key_content>",
       kUid, "5", 1, p + "Missing key data for handle 5\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kPrvFile);
    if (c.records) write_file(kPrvFile, unsaved(*c.records));
    // The public file also has a handle 5, with a third key. The expected results show that
    // handles are looked up in the private file only, even when the private record has no key
    // text.
    write_file(kPubFile, key_file(rec(kUid, "pub", "5", hex_digits(64, 3))));
    const Run r = run([&] { return set_new_srk_key_data_for_uid(c.uid, c.handle); });
    EXPECT_EQ(c.rc, r.rc);
    EXPECT_EQ(c.out, r.out);
    expect_waits(r, false);
    expect_locks_free();
    // Unlike a copy without source, a failed re-pointing never writes the file back.
    const std::string expected = !c.records ? "(missing)" : c.rc == 0 ? saved(c.after) : unsaved(*c.records);
    EXPECT_EQ(expected, read_file(kPrvFile));
  }
}

}  // namespace
