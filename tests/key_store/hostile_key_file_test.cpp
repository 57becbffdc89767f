// Hostile key files: for every store operation, each kind of broken,
// oversized, deep, wide or strange key file gives the operation's failure
// result and line (or its ordinary result where the file is still a valid
// store), never crashes or hangs, keeps the process's memory bounded, and
// leaves every key file as it was. Each operation runs in a child process of
// its own, whose peak memory growth is measured.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "key_file.h"
#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "support/child_process.h"
#include "support/file_state.h"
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
// of the hostile files: far below what parsing a 100 MB key file or
// expanding an entity bomb would take, and above what a store of the
// largest accepted size takes even under AddressSanitizer.
constexpr long kMemoryBoundKiB = 96 * 1024;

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
         const uint32_t rc = get_key_handle(kUid, "srk", metadata, sizeof metadata, handle,
                                            sizeof handle);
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

struct Expected {
  std::string result;
  std::string out;
};

// What each read operation gives when neither key file can be parsed.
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
  };
}

// What each read operation gives when the private key file holds the uid's
// "srk" record with handle 1, metadata "meta" and `key_bytes` decoded from
// its key text (and nothing else of the uid), and the public one is empty.
std::map<std::string, Expected> srk_found(const std::string& key_bytes_hex,
                                          const std::string& handle = "1") {
  const std::size_t len = key_bytes_hex.size() / 2;
  return {
      {"get_key", {"rc=0 len=" + std::to_string(len) + " key=" + key_bytes_hex, ""}},
      {"get_key_handle", {"rc=0 handle=" + handle + " metadata=meta", ""}},
      {"_prv_keyfile_contains_key", {"true", ""}},
      {"contains_key", {"false", ""}},
      {"contains_crk", {"false", ""}},
      {"contains_csk", {"false", ""}},
  };
}

// ---- Making hostile files -------------------------------------------------------

void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ASSERT_TRUE(out.good()) << path;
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
}

std::string billion_laughs() {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE keys [\n <!ENTITY l0 \"ha\">\n";
  for (int i = 1; i <= 12; ++i) {
    doc += " <!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) doc += "&l" + std::to_string(i - 1) + ";";
    doc += "\">\n";
  }
  return doc + "]>\n<keys><key_content><uid>&l12;</uid><key_name>srk</key_name></key_content></keys>\n";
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

std::vector<Hostile> hostile_files() {
  const std::string key_of = hex(unhex(kKey32));
  std::vector<Hostile> cases = {
      {"not well-formed XML", both("<keys>\n  <key_content><uid>" + std::string(kUid) + "</uid>\n"),
       unparsable_both()},
      {"an empty file", both(""), unparsable_both()},
      {"a document without root element",
       both("<?xml version=\"1.0\"?>\n<!-- provisioned later -->\n"), unparsable_both()},
      {"an entity expansion bomb", both(billion_laughs()), unparsable_both()},
      {"a quadratic entity blow-up", private_only(quadratic_blowup()), srk_found(key_of)},
      {"an external entity on /dev/zero",
       private_only("<?xml version=\"1.0\"?>\n<!DOCTYPE keys [<!ENTITY z SYSTEM \"/dev/zero\">]>\n"
                    "<keys>\n" + kSrkRecord + "  <key_content><uid>" + kUid +
                    "</uid><key_name>zero</key_name><key>&z;</key></key_content>\n</keys>\n"),
       srk_found(key_of)},
      {"an external DTD on /dev/zero",
       private_only("<?xml version=\"1.0\"?>\n<!DOCTYPE keys SYSTEM \"/dev/zero\">\n<keys>\n" +
                    kSrkRecord + "</keys>\n"),
       srk_found(key_of)},
      {"deep nesting", both(nested(100000, kSrkRecord)), unparsable_both()},
      {"nesting as deep as the parser takes", private_only(nested(200, kSrkRecord)),
       srk_found(key_of)},
      {"a 100 MB file",
       [](const fs::path&) {
         write_large(kPrvFile, kHundredMegabytes, kSrkRecord);
         write_large(kPubFile, kHundredMegabytes, kSrkRecord);
       },
       unparsable_both()},
      {"a file one byte over the size limit",
       [](const fs::path&) {
         write_large(kPrvFile, velquora::store::kMaxKeyFileBytes + 1, kSrkRecord);
         write_large(kPubFile, velquora::store::kMaxKeyFileBytes + 1, kSrkRecord);
       },
       unparsable_both()},
      {"a file of exactly the size limit",
       [](const fs::path&) {
         write_large(kPrvFile, velquora::store::kMaxKeyFileBytes, kSrkRecord);
         write(kPubFile, key_file(""));
       },
       srk_found(key_of)},
      {"a record with 10,000 children", private_only(key_file(wide_record())), srk_found(key_of)},
      {"10,000 records before the one sought", private_only(key_file(many_records())),
       srk_found(key_of)},
      {"non-hex key text",
       private_only(key_file(rec(kUid, "srk", "1", "zz" + hex_digits(60, 3) + "g1", "meta"))),
       srk_found("00" + hex(unhex(hex_digits(60, 3))) + "01")},
      {"odd-length key text of 63 digits",
       private_only(key_file(rec(kUid, "srk", "1", hex_digits(63, 5), "meta"))),
       srk_found(hex_digits(63, 5) + "0")},
      {"short non-hex key text", private_only(key_file(rec(kUid, "srk", "1", "g1zz", "meta"))),
       srk_found("711a")},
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
       unparsable_both(), true},
      {"symbolic links to key files elsewhere",
       [](const fs::path& dir) {
         fs::create_directory(dir / "store");
         write((dir / "store" / "prv.xml").string(), key_file(kSrkRecord));
         write((dir / "store" / "pub.xml").string(), key_file(""));
         fs::create_symlink("store/prv.xml", kPrvFile);
         fs::create_symlink(dir / "store" / "pub.xml", kPubFile);
       },
       srk_found(key_of)},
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
      if (entry.is_symlink() || !entry.is_directory()) {
        states[entry.path().string()] = file_state(entry.path().string());
      } else {
        states[entry.path().string()] = file_state(entry.path().string());
      }
    }
    states[kPrvFile] = file_state(kPrvFile);
    states[kPubFile] = file_state(kPubFile);
    return states;
  }

  void clear_directory() {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add |
                                                              fs::perm_options::nofollow,
                      ignored_);
      fs::remove_all(entry.path());
    }
  }

  void run_table(const std::vector<Operation>& ops) {
    // Others may enter the directory, for the unreadable case.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const Hostile& c : hostile_files()) {
      SCOPED_TRACE(c.name);
      clear_directory();
      c.make(dir_);
      const auto before = snapshot();
      for (const Operation& op : ops) {
        SCOPED_TRACE(op.name);
        const auto expected = c.expected.find(op.name);
        ASSERT_NE(c.expected.end(), expected) << "no expectation for this operation";
        const ChildOutcome outcome =
            run_in_child(op.call, c.unreadable ? become_unprivileged : std::function<void()>());
        ASSERT_TRUE(outcome.exited) << outcome.describe();
        EXPECT_EQ(expected->second.result, outcome.result);
        EXPECT_EQ(expected->second.out, outcome.out);
        EXPECT_LT(outcome.rss_growth_kib, kMemoryBoundKiB);
        RecordProperty(std::string(c.name) + " / " + op.name + " KiB",
                       std::to_string(outcome.rss_growth_kib));
        EXPECT_EQ(before, snapshot());
      }
    }
    clear_directory();
  }

  std::error_code ignored_;
};

TEST_F(HostileKeyFileTest, ReadOperations) { run_table(read_operations()); }

}  // namespace
