// Hostile key files: for every store operation, each kind of broken,
// oversized, deep, wide or strange key file gives the operation's failure
// result and line (or its ordinary result where the file is still a valid
// store), never crashes or hangs and keeps the process's memory bounded. A
// failing operation leaves every key file as it was; one that changed a file
// leaves it parsable with every record it was not meant to change unchanged.
// Each operation runs in a child process of its own, whose peak memory
// growth is measured. The adders' 5-second wait returns at once
// (support/no_store_wait.h).
#include <grp.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "key_driver/store/key_file.h"
#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "support/child_process.h"
#include "support/file_state.h"
#include "support/no_store_wait.h"
#include "velquora_key_management_utils.h"

namespace {

using velquora_test::ChildOutcome;
using velquora_test::file_state;
using velquora_test::FileState;
using velquora_test::hex;
using velquora_test::hex_digits;
using velquora_test::key_file;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;
using velquora_test::rec;
using velquora_test::run_in_child;
using velquora_test::unhex;

namespace fs = std::filesystem;

// The most a single operation may add to the process's peak memory, on any
// of the hostile files: far below what parsing a 100 MB key file (some
// 750 MB) or expanding an entity bomb would take, and above what a writer
// takes on a store of the largest accepted size, which holds two parses of
// it at once (the edit's and the handle allocation's): about 55 MB natively,
// 115 MB under AddressSanitizer, whose allocator keeps freed memory aside.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryBoundKiB = 192 * 1024;
#else
constexpr long kMemoryBoundKiB = 96 * 1024;
#endif

constexpr std::size_t kHundredMegabytes = 100u << 20;

const std::string kKey32 = hex_digits(64, 1);

// ---- The operations, each reduced to a line of its results -----------------

struct Operation {
  const char* name;
  std::function<std::string()> call;
};

std::string bool_text(bool b) { return b ? "true" : "false"; }

const std::vector<Operation>& read_operations() {
  static const std::vector<Operation> ops = {
      {"get_key",
       [] {
         uint8_t key[32];
         std::memset(key, 0xa5, sizeof key);
         uint32_t len = sizeof key;
         const uint32_t rc =
             get_key(reinterpret_cast<const unsigned char*>(kUid), "srk", key, &len);
         return "rc=" + std::to_string(rc) + " len=" + std::to_string(len) +
                " key=" + hex(key, rc == 0 ? len : 0);
       }},
      {"get_key_handle",
       [] {
         char metadata[16];
         char handle[8];
         std::memset(metadata, 'm', sizeof metadata);
         std::memset(handle, 'h', sizeof handle);
         const uint32_t rc =
             get_key_handle(kUid, "srk", metadata, sizeof metadata, handle, sizeof handle);
         return "rc=" + std::to_string(rc) + " handle=" + std::string(handle, strnlen(handle, 8)) +
                " metadata=" + std::string(metadata, strnlen(metadata, 16));
       }},
      {"_prv_keyfile_contains_key",
       [] { return bool_text(_prv_keyfile_contains_key(kUid, "srk")); }},
      {"contains_key", [] { return bool_text(contains_key(kUid, "crk")); }},
      {"contains_crk", [] { return bool_text(contains_crk(kUid)); }},
      {"contains_csk", [] { return bool_text(contains_csk(kUid)); }},
  };
  return ops;
}

// What an operation did to the private key file (the public one must always
// stay as it was: no operation here writes it).
enum class Effect {
  none,          // the private key file is as it was, byte for byte
  rewritten,     // written back with the same records
  appended,      // one record appended, as the row's `appended` describes
  removed_srk,   // the uid's "srk" record removed, nothing else
  emptied_root,  // the root element, a record, left empty
};

struct Expected {
  Expected() = default;
  Expected(std::string r, std::string o, Effect e = Effect::none, std::string name = {},
           std::string key = {}, std::string metadata = {})
      : result(std::move(r)),
        out(std::move(o)),
        effect(e),
        appended_name(std::move(name)),
        appended_key(std::move(key)),
        appended_metadata(std::move(metadata)) {}

  std::string result;
  std::string out;
  Effect effect = Effect::none;
  // For Effect::appended: the key name, key text and metadata (empty: none)
  // of the new record, whose handle is the row's next handle.
  std::string appended_name, appended_key, appended_metadata;
};

const std::string kKeyB = hex_digits(64, 9);

// The writers, each reduced to a line of its results.
const std::vector<Operation>& write_operations() {
  static const std::vector<Operation> ops = {
      {"add_nonvolatile_based_key",
       [] {
         return "rc=" + std::to_string(add_nonvolatile_based_key(kUid, "added", kKeyB.c_str(),
                                                                 "meta", true, false));
       }},
      {"add_crk", [] { return "rc=" + std::to_string(add_crk(kUid, kKeyB.c_str(), nullptr)); }},
      {"handle allocation",
       [] {
         char handle[16];
         const uint32_t rc = add_volatile_key(kKeyB.c_str(), handle, sizeof handle);
         std::string line = "rc=" + std::to_string(rc);
         if (rc == 0) {
           line += " handle=" + std::string(handle);
           line += " deleted=" + std::to_string(delete_key_by_handle(handle));
         }
         return line;
       }},
      {"delete_key_by_handle", [] { return "rc=" + std::to_string(delete_key_by_handle("1")); }},
      {"delete_key_by_key_type",
       [] { return "rc=" + std::to_string(delete_key_by_key_type(kUid, "srk")); }},
      {"copy_private_key",
       [] { return "rc=" + std::to_string(copy_private_key(kUid, "srk", "srk_copy")); }},
      {"export_prv_key_in_clear_as_hex",
       [] {
         char text[200];
         uint32_t len = sizeof text;
         const uint32_t rc = export_prv_key_in_clear_as_hex(kUid, "srk", text, &len);
         return "rc=" + std::to_string(rc) + " len=" + std::to_string(len) +
                (rc == 0 ? " text=" + std::string(text) : "");
       }},
      {"read_public_key_as_hex",
       [] {
         char text[200];
         uint32_t len = sizeof text;
         const uint32_t rc = read_public_key_as_hex(kUid, "srk", text, &len);
         return "rc=" + std::to_string(rc) + " len=" + std::to_string(len);
       }},
      {"set_new_srk_key_data_for_uid",
       [] { return "rc=" + std::to_string(set_new_srk_key_data_for_uid(kUid, "1")); }},
  };
  return ops;
}

// What each operation gives when neither key file can be parsed.
std::map<std::string, Expected> unparsable_both() {
  const std::string presence_line =
      "[key_driver._prv_keyfile_contains_key(uid, key)] error: could not parse file "
      "key_contents_prv.xml\n";
  return {
      {"get_key",
       {"rc=1 len=32 key=",
        "[get_key] error: could not parse file key_contents_prv.xml\n"
        "[get_key] error: could not parse file key_contents_pub.xml\n"
        "[get_key] error: can't find key\n"}},
      {"get_key_handle",
       {"rc=1 handle=hhhhhhhh metadata=mmmmmmmmmmmmmmmm",
        "[get_key_handle] error: could not parse file key_contents_prv.xml\n"
        "[get_key_handle] error: could not parse file key_contents_pub.xml\n"
        "error: can't find key\n"}},
      {"_prv_keyfile_contains_key", {"false", presence_line}},
      {"contains_key", {"false", presence_line}},
      {"contains_crk", {"false", presence_line}},
      {"contains_csk", {"false", presence_line}},
      {"add_nonvolatile_based_key",
       {"rc=1", "[add_nonvolatile_based_key] error: could not parse file key_contents_prv.xml\n"}},
      {"add_crk",
       {"rc=1", "[add_nonvolatile_based_key] error: could not parse file key_contents_prv.xml\n"}},
      {"handle allocation", {"rc=0 handle=1 deleted=0", ""}},
      {"delete_key_by_handle",
       {"rc=1",
        "error: could not parse file key_contents_pub.xml\n"
        "error: could not parse file key_contents_prv.xml\n"
        "error: can't find key with handle 1\n"}},
      {"delete_key_by_key_type",
       {"rc=1",
        "[delete_key_by_key_type] error: could not parse file key_contents_prv.xml\n"
        "[delete_key_by_key_type] error: could not parse file key_contents_pub.xml\n"}},
      {"copy_private_key",
       {"rc=1", "[copy_prv_key] error: could not parse file key_contents_prv.xml\n"}},
      {"export_prv_key_in_clear_as_hex",
       {"rc=1 len=200",
        "[export_prv_key_in_clear_as_hex] error: could not parse file key_contents_prv.xml\n"}},
      {"read_public_key_as_hex",
       {"rc=1 len=200",
        "[read_public_key_as_hex] error: could not parse file key_contents_pub.xml\n"}},
      {"set_new_srk_key_data_for_uid",
       {"rc=1",
        "[key_driver.set_new_srk_key_data_for_uid] error: could not parse file "
        "key_contents_prv.xml\n"}},
  };
}

// What each operation gives when both key files exist but cannot be read
// (over the size limit, say): the readers as for files that do not parse,
// but no handle can be given out, and a deletion stops at the first file,
// which may hold the record.
std::map<std::string, Expected> too_large_both() {
  auto e = unparsable_both();
  e["handle allocation"] = {"rc=1", "[add_volatile_key] error: could not get new key handle\n"};
  e["delete_key_by_handle"] = {"rc=1", "error: could not parse file key_contents_pub.xml\n"};
  e["delete_key_by_key_type"] = {
      "rc=1", "[delete_key_by_key_type] error: could not parse file key_contents_prv.xml\n"};
  return e;
}

// What each operation gives to an account that may not read the key files:
// the readers as for files that do not parse; a writer cannot take the
// store's lock and stops there.
std::map<std::string, Expected> unreadable_both() {
  auto e = too_large_both();
  const auto not_saved = [](const std::string& name, const char* file) {
    return Expected{"rc=1", "[" + name + "] error: could not save file " + file + "\n"};
  };
  e["add_nonvolatile_based_key"] = not_saved("add_nonvolatile_based_key", "key_contents_prv.xml");
  e["add_crk"] = not_saved("add_nonvolatile_based_key", "key_contents_prv.xml");
  e["delete_key_by_handle"] = not_saved("delete_key_by_handle", "key_contents_pub.xml");
  e["delete_key_by_key_type"] = not_saved("delete_key_by_key_type", "key_contents_prv.xml");
  e["copy_private_key"] = not_saved("copy_prv_key", "key_contents_prv.xml");
  e["set_new_srk_key_data_for_uid"] =
      not_saved("key_driver.set_new_srk_key_data_for_uid", "key_contents_prv.xml");
  return e;
}

// What each operation gives when the private key file holds the uid's "srk"
// record with handle 1, metadata "meta" and the key text `srk_text`, which
// decodes to `key_bytes_hex` (and no other record of the uid), and the public
// key file is an empty store. `next` is the handle the store hands out next.
std::map<std::string, Expected> srk_found(const std::string& srk_text,
                                          const std::string& key_bytes_hex,
                                          const std::string& next) {
  const std::size_t len = key_bytes_hex.size() / 2;
  const std::string not_in_public_file =
      std::string("[read_public_key_as_hex] error: no key with found with  uid=") + kUid +
      "; key name=srk\n";
  return {
      {"get_key", {"rc=0 len=" + std::to_string(len) + " key=" + key_bytes_hex, ""}},
      {"get_key_handle", {"rc=0 handle=1 metadata=meta", ""}},
      {"_prv_keyfile_contains_key", {"true", ""}},
      {"contains_key", {"false", ""}},
      {"contains_crk", {"false", ""}},
      {"contains_csk", {"false", ""}},
      {"add_nonvolatile_based_key", {"rc=0", "", Effect::appended, "added", kKeyB, "meta"}},
      {"add_crk", {"rc=0", "", Effect::appended, "crk", kKeyB, ""}},
      {"handle allocation", {"rc=0 handle=" + next + " deleted=0", ""}},
      {"delete_key_by_handle", {"rc=0", "", Effect::removed_srk}},
      {"delete_key_by_key_type", {"rc=0", "", Effect::removed_srk}},
      {"copy_private_key", {"rc=0", "", Effect::appended, "srk_copy", srk_text, ""}},
      {"export_prv_key_in_clear_as_hex",
       {"rc=0 len=" + std::to_string(srk_text.size()) + " text=" + srk_text, ""}},
      {"read_public_key_as_hex", {"rc=1 len=200", not_in_public_file}},
      // The record's own handle: its key text stays.
      {"set_new_srk_key_data_for_uid", {"rc=0", "", Effect::rewritten}},
  };
}

// ---- Making hostile files -------------------------------------------------------

// A file written as a private key file (the store's own name for it, or the
// "prv.xml" a store links to) is kept 0600, as a store keeps it: a save into
// one that others may read is refused.
void keep_private(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  if (name == velquora_test::kPrvFile || name == "prv.xml") {
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
  }
}

void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ASSERT_TRUE(out.good()) << path;
  keep_private(path);
}

// Writes `path` as a key file of at least `size` bytes: records of another
// uid, repeated, and `tail` just before the end tag.
void write_large(const std::string& path, std::size_t size, const std::string& tail = "") {
  const std::string head = "<?xml version=\"1.0\"?>\n<keys>\n";
  const std::string end = tail + "</keys>\n";
  std::string chunk;
  const std::string one = rec(velquora_test::kOtherUid, "srk", "2", kKey32);
  while (chunk.size() < (1u << 20)) chunk += one;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << head;
  std::size_t written = head.size();
  while (written + end.size() < size) {
    const std::size_t n = std::min(chunk.size(), size - end.size() - written);
    // Whole records only, except that the last piece is padded with blanks.
    const std::size_t whole = n - n % one.size();
    out.write(chunk.data(), static_cast<std::streamsize>(whole));
    out << std::string(n - whole, ' ');
    written += n;
  }
  out << end;
  out.close();
  ASSERT_TRUE(out.good()) << path;
  keep_private(path);
}

std::string billion_laughs() {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE keys [\n <!ENTITY l0 \"ha\">\n";
  for (int i = 1; i <= 12; ++i) {
    doc += " <!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) doc += "&l" + std::to_string(i - 1) + ";";
    doc += "\">\n";
  }
  return doc +
         "]>\n<keys><key_content><uid>&l12;</uid><key_name>srk</key_name></key_content></keys>\n";
}

// One large entity referenced many times: a quadratic blow-up for a parser
// that substitutes entities.
std::string quadratic_blowup() {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE keys [\n <!ENTITY big \"" +
                    std::string(50000, 'x') + "\">\n]>\n<keys>\n  <key_content><uid>" + kUid +
                    "</uid><key_name>srk</key_name><handle>1</handle><key>" + kKey32 +
                    "</key><metadata>meta</metadata></key_content>\n  <key_content><uid>";
  for (int i = 0; i < 2000; ++i) doc += "&big;";
  return doc + "</uid><key_name>crk</key_name></key_content>\n</keys>\n";
}

std::string nested(int depth, const std::string& inside) {
  std::string doc = "<?xml version=\"1.0\"?>\n";
  for (int i = 0; i < depth; ++i) doc += "<g>";
  doc += inside;
  for (int i = 0; i < depth; ++i) doc += "</g>";
  return doc + "\n";
}

const std::string kSrkRecord = rec(kUid, "srk", "1", kKey32, "meta");

// A record with 10,000 children before its fields, and 10,000 handle
// children that all fit the lookup's 8-byte buffer, the last one winning.
std::string wide_record() {
  std::string r = "  <key_content>";
  for (int i = 0; i < 10000; ++i) r += "<x>" + std::to_string(i) + "</x>";
  r += "<uid>" + std::string(kUid) + "</uid>";
  for (int i = 0; i < 10000; ++i) r += "<key_name>other</key_name>";
  r += "<key_name>srk</key_name><key>" + kKey32 + "</key>";
  for (int i = 0; i < 9999; ++i) r += "<handle>1234567</handle>";
  return r + "<handle>1</handle><metadata>meta</metadata></key_content>\n";
}

std::string many_records() {
  std::string r;
  for (int i = 0; i < 10000; ++i) {
    r += rec(velquora_test::kOtherUid, "srk", std::to_string(i + 2), kKey32);
  }
  return r + kSrkRecord;
}

struct Hostile {
  const char* name;
  // Makes both key files in the current directory; `dir` is the test's own
  // directory, for things kept beside them.
  std::function<void(const fs::path& dir)> make;
  std::map<std::string, Expected> expected;
  bool unreadable = false;  // run the operations without the right to read
};

// Puts the same hostile content into both key files.
std::function<void(const fs::path&)> both(const std::string& text) {
  return [text](const fs::path&) {
    write(kPrvFile, text);
    write(kPubFile, text);
  };
}

// The private key file as given, the public one an empty store.
std::function<void(const fs::path&)> private_only(const std::string& text) {
  return [text](const fs::path&) {
    write(kPrvFile, text);
    write(kPubFile, key_file(""));
  };
}

std::function<void(const fs::path&)> both_linked_to(const std::string& target) {
  return [target](const fs::path&) {
    fs::create_symlink(target, kPrvFile);
    fs::create_symlink(target, kPubFile);
  };
}

// A root element that is itself the uid's "srk" record.
const std::string kRootRecord = "<?xml version=\"1.0\"?>\n<key_content><uid>" + std::string(kUid) +
                                "</uid><key_name>srk</key_name><handle>1</handle><key>" + kKey32 +
                                "</key><metadata>meta</metadata></key_content>\n";

std::map<std::string, Expected> root_is_the_record() {
  auto expected = srk_found(kKey32, hex(unhex(kKey32)), "1");
  const std::string no_room =
      " error: could retrieve root element after parsing file key_contents_prv.xml\n";
  expected["add_nonvolatile_based_key"] = {"rc=1", "[add_nonvolatile_based_key]" + no_room,
                                           Effect::rewritten};
  expected["add_crk"] = {"rc=1", "[add_nonvolatile_based_key]" + no_room, Effect::rewritten};
  expected["copy_private_key"] = {"rc=1", "[copy_prv_key]" + no_room};
  expected["delete_key_by_handle"] = {"rc=0", "", Effect::emptied_root};
  expected["delete_key_by_key_type"] = {"rc=0", "", Effect::emptied_root};
  return expected;
}

// A store at the size limit takes no record more.
std::map<std::string, Expected> full_store() {
  auto expected = srk_found(kKey32, hex(unhex(kKey32)), "3");
  expected["add_nonvolatile_based_key"] = {
      "rc=1", "[add_nonvolatile_based_key] error: could not save file key_contents_prv.xml\n"};
  expected["add_crk"] = expected["add_nonvolatile_based_key"];
  expected["copy_private_key"] = {
      "rc=1", "[copy_prv_key] error: could not save file key_contents_prv.xml\n"};
  return expected;
}

std::vector<Hostile> hostile_files() {
  const std::string key_of = hex(unhex(kKey32));
  const std::string non_hex = "zz" + hex_digits(60, 3) + "g1";
  std::vector<Hostile> cases = {
      {"not well-formed XML", both("<keys>\n  <key_content><uid>" + std::string(kUid) + "</uid>\n"),
       unparsable_both()},
      {"an empty file", both(""), unparsable_both()},
      {"a document without root element",
       both("<?xml version=\"1.0\"?>\n<!-- provisioned later -->\n"), unparsable_both()},
      {"an entity expansion bomb", both(billion_laughs()), unparsable_both()},
      {"a quadratic entity blow-up", private_only(quadratic_blowup()),
       srk_found(kKey32, key_of, "2")},
      {"an external entity on /dev/zero",
       private_only("<?xml version=\"1.0\"?>\n<!DOCTYPE keys [<!ENTITY z SYSTEM \"/dev/zero\">]>\n"
                    "<keys>\n" +
                    kSrkRecord + "  <key_content><uid>" + kUid +
                    "</uid><key_name>zero</key_name><key>&z;</key></key_content>\n</keys>\n"),
       srk_found(kKey32, key_of, "2")},
      {"an external DTD on /dev/zero",
       private_only("<?xml version=\"1.0\"?>\n<!DOCTYPE keys SYSTEM \"/dev/zero\">\n<keys>\n" +
                    kSrkRecord + "</keys>\n"),
       srk_found(kKey32, key_of, "2")},
      {"deep nesting", both(nested(10000, kSrkRecord)), unparsable_both()},
      // Only records among the root's children count for handles.
      {"nesting as deep as the parser takes", private_only(nested(200, kSrkRecord)),
       srk_found(kKey32, key_of, "1")},
      {"a 100 MB file",
       [](const fs::path&) {
         write_large(kPrvFile, kHundredMegabytes, kSrkRecord);
         write_large(kPubFile, kHundredMegabytes, kSrkRecord);
       },
       too_large_both()},
      {"a file one byte over the size limit",
       [](const fs::path&) {
         write_large(kPrvFile, velquora::store::kMaxKeyFileBytes + 1, kSrkRecord);
         write_large(kPubFile, velquora::store::kMaxKeyFileBytes + 1, kSrkRecord);
       },
       too_large_both()},
      {"a file of exactly the size limit",
       [](const fs::path&) {
         write_large(kPrvFile, velquora::store::kMaxKeyFileBytes, kSrkRecord);
         write(kPubFile, key_file(""));
       },
       full_store()},
      {"a record with 10,000 children", private_only(key_file(wide_record())),
       srk_found(kKey32, key_of, "1234568")},
      {"10,000 records before the one sought", private_only(key_file(many_records())),
       srk_found(kKey32, key_of, "10002")},
      {"non-hex key text", private_only(key_file(rec(kUid, "srk", "1", non_hex, "meta"))),
       srk_found(non_hex, "00" + hex(unhex(hex_digits(60, 3))) + "01", "2")},
      {"odd-length key text of 63 digits",
       private_only(key_file(rec(kUid, "srk", "1", hex_digits(63, 5), "meta"))),
       srk_found(hex_digits(63, 5), hex_digits(63, 5) + "0", "2")},
      {"short non-hex key text", private_only(key_file(rec(kUid, "srk", "1", "g1zz", "meta"))),
       srk_found("g1zz", "711a", "2")},
      {"a root element that is itself a record", private_only(kRootRecord), root_is_the_record()},
      {"a directory",
       [](const fs::path&) {
         fs::create_directory(kPrvFile);
         fs::create_directory(kPubFile);
       },
       unparsable_both()},
      {"a FIFO",
       [](const fs::path&) {
         ASSERT_EQ(0, mkfifo(kPrvFile, 0600));
         ASSERT_EQ(0, mkfifo(kPubFile, 0600));
       },
       unparsable_both()},
      {"unreadable files",
       [](const fs::path&) {
         write(kPrvFile, key_file(kSrkRecord));
         write(kPubFile, key_file(""));
         fs::permissions(kPrvFile, fs::perms::none);
         fs::permissions(kPubFile, fs::perms::none);
       },
       unreadable_both(), true},
      {"symbolic links to key files elsewhere",
       [](const fs::path& dir) {
         fs::create_directory(dir / "store");
         write((dir / "store" / "prv.xml").string(), key_file(kSrkRecord));
         write((dir / "store" / "pub.xml").string(), key_file(""));
         fs::create_symlink("store/prv.xml", kPrvFile);
         fs::create_symlink(dir / "store" / "pub.xml", kPubFile);
       },
       srk_found(kKey32, key_of, "2")},
      {"dangling symbolic links", both_linked_to("no-such-file.xml"), unparsable_both()},
      {"symbolic link loops",
       [](const fs::path&) {
         fs::create_symlink(kPubFile, kPrvFile);
         fs::create_symlink(kPrvFile, kPubFile);
       },
       unparsable_both()},
      {"symbolic links to /dev/zero", both_linked_to("/dev/zero"), unparsable_both()},
      {"symbolic links to a directory", both_linked_to("/"), unparsable_both()},
  };
  return cases;
}

// ---- Records as a test-side parse sees them -------------------------------------

bool is_element(const xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

void collect_records(xmlDoc* doc, const xmlNode* node, std::vector<std::string>& out) {
  for (; node != nullptr; node = node->next) {
    if (is_element(node, "key_content")) {
      xmlBuffer* buf = xmlBufferCreate();
      xmlNodeDump(buf, doc, const_cast<xmlNode*>(node), 0, 0);
      out.emplace_back(reinterpret_cast<const char*>(xmlBufferContent(buf)));
      xmlBufferFree(buf);
    } else if (node->type == XML_ELEMENT_NODE) {
      collect_records(doc, node->children, out);
    }
  }
}

// Every record of the key file at `path` in document order, serialised; the
// file must parse.
std::optional<std::vector<std::string>> records_of(const std::string& path) {
  xmlDoc* doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return std::nullopt;
  std::vector<std::string> out;
  collect_records(doc, xmlDocGetRootElement(doc), out);
  xmlFreeDoc(doc);
  return out;
}

std::string record_text(const std::string& key_name, const std::string& handle,
                        const std::string& key, const std::string& metadata) {
  std::string r = "<key_content><uid>" + std::string(kUid) + "</uid><key_name>" + key_name +
                  "</key_name><handle>" + handle + "</handle><key>" + key + "</key>";
  if (!metadata.empty()) r += "<metadata>" + metadata + "</metadata>";
  return r + "</key_content>";
}

bool is_uids_srk(const std::string& record) {
  return record.find(std::string("<uid>") + kUid + "</uid>") != std::string::npos &&
         record.find("<key_name>srk</key_name>") != std::string::npos;
}

// Drops the right to read files that are not readable by others; as root
// that takes becoming another user.
void become_unprivileged() {
  if (geteuid() != 0) return;
  constexpr uid_t kNobody = 65534;
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
}

class HostileKeyFileTest : public velquora_test::KeyFileTest {
 protected:
  // The states of both key files and of everything else in the directory.
  std::map<std::string, FileState> snapshot() const {
    std::map<std::string, FileState> states;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      states[entry.path().string()] = file_state(entry.path().string());
    }
    states[kPrvFile] = file_state(kPrvFile);
    states[kPubFile] = file_state(kPubFile);
    return states;
  }

  void clear_directory() {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      fs::permissions(entry.path(), fs::perms::owner_all,
                      fs::perm_options::add | fs::perm_options::nofollow, ignored_);
      fs::remove_all(entry.path());
    }
  }

  // What a symbolic link names, or "" for anything else.
  static std::string link_target(const char* path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec)) ? fs::read_symlink(path, ec).string() : "";
  }

  // After an operation that wrote the private key file: it is still the
  // same kind of entry, it parses, and its records are the old ones with
  // exactly the change the operation means.
  static void check_effect(const Expected& e, const std::vector<std::string>& before,
                           const std::string& next_handle) {
    const auto after = records_of(kPrvFile);
    ASSERT_TRUE(after.has_value()) << "the private key file no longer parses";
    std::vector<std::string> want = before;
    switch (e.effect) {
      case Effect::none:
      case Effect::rewritten:
        break;
      case Effect::appended:
        want.push_back(
            record_text(e.appended_name, next_handle, e.appended_key, e.appended_metadata));
        break;
      case Effect::removed_srk: {
        const auto srk = std::find_if(want.begin(), want.end(), is_uids_srk);
        ASSERT_NE(want.end(), srk);
        want.erase(srk);
        break;
      }
      case Effect::emptied_root:
        want = {"<key_content/>"};
        break;
    }
    EXPECT_EQ(want.size(), after->size());
    EXPECT_TRUE(want == *after) << "records differ";
  }

  void run_table(const std::vector<Operation>& ops) {
    // Others may enter the directory, for the unreadable case.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const Hostile& c : hostile_files()) {
      SCOPED_TRACE(c.name);
      clear_directory();
      c.make(dir_);
      auto made = snapshot();
      const std::string prv_link = link_target(kPrvFile);
      for (const Operation& op : ops) {
        SCOPED_TRACE(op.name);
        const auto found = c.expected.find(op.name);
        ASSERT_NE(c.expected.end(), found) << "no expectation for this operation";
        const Expected& expected = found->second;
        // Only where the operation is to write: a test-side parse of a
        // 100 MB file would take the memory the store refuses to take.
        const auto records_before = expected.effect == Effect::none
                                        ? std::optional<std::vector<std::string>>()
                                        : records_of(kPrvFile);
        const std::string next = hostile_next_handle(c);

        const ChildOutcome outcome =
            run_in_child(op.call, c.unreadable ? become_unprivileged : std::function<void()>());
        ASSERT_TRUE(outcome.exited) << outcome.describe();
        EXPECT_EQ(expected.result, outcome.result);
        EXPECT_EQ(expected.out, outcome.out);
        EXPECT_LT(outcome.rss_growth_kib, kMemoryBoundKiB);
        RecordProperty(std::string(c.name) + " / " + op.name + " KiB",
                       std::to_string(outcome.rss_growth_kib));

        if (expected.effect == Effect::none) {
          EXPECT_EQ(made, snapshot());
          continue;
        }
        EXPECT_EQ(made.at(kPubFile), file_state(kPubFile));
        EXPECT_EQ(prv_link, link_target(kPrvFile));
        ASSERT_TRUE(records_before.has_value());
        check_effect(expected, *records_before, next);
        // The next operation starts from the files as they were made.
        clear_directory();
        c.make(dir_);
        made = snapshot();
      }
    }
    clear_directory();
  }

  // The handle the row's "handle allocation" expects: what a new record gets.
  static std::string hostile_next_handle(const Hostile& c) {
    const std::string line = c.expected.at("handle allocation").result;
    const std::size_t at = line.find("handle=");
    if (at == std::string::npos) return "";
    return line.substr(at + 7, line.find(' ', at) - at - 7);
  }

  std::error_code ignored_;
  // The adders' 5-second wait returns at once, in the children too.
  const velquora_test::NoStoreWait no_wait_;
};

TEST_F(HostileKeyFileTest, ReadOperations) { run_table(read_operations()); }

TEST_F(HostileKeyFileTest, WriteOperations) { run_table(write_operations()); }

}  // namespace
