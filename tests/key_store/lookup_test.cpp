// Key lookup (get_key, get_key_handle) and presence queries, from a client's
// view: fixture key files in a fresh directory, results, output buffers and
// every diagnostic line on standard output.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "velquora_key_management_utils.h"

namespace {

using velquora_test::hex;
using velquora_test::hex_digits;
using velquora_test::key_file;
using velquora_test::kOtherUid;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;
using velquora_test::rec;
using velquora_test::stdout_of;

// get_key takes the uid as unsigned bytes while get_key_handle and the contains_ queries take it
// as plain char, so only the get_key calls go through this cast.
const unsigned char* U(const char* uid) { return reinterpret_cast<const unsigned char*>(uid); }

// Fill byte for output buffers. touched() looks for the last byte that differs from it, so an
// expected key must not end in a5, or its length would be counted short.
constexpr uint8_t kUntouched = 0xa5;
// The two keys differ in each byte position: this one repeats 12 34 56 78 9a bc de f0, the other
// 89 ab cd ef 01 23 45 67. Comparing the result therefore tells which record answered.
const std::string kKey32 = hex_digits(64, 1);   // 32 bytes
const std::string kKeyB32 = hex_digits(64, 8);  // another 32 bytes

class GetKeyTest : public velquora_test::KeyFileTest {
 protected:
  // get_key into a buffer of `capacity` bytes plus a guard area.
  struct Result {
    uint32_t rc;
    // Goes in as the capacity and comes back as the decoded key length, even when the key did not
    // fit: capacity 31 against a 32-byte key leaves 32 here.
    uint32_t len;
    std::vector<uint8_t> buf;
    std::string out;
  };
  static Result lookup(const char* uid, const char* key_name, uint32_t capacity) {
    // get_key is told only about `capacity` bytes, but the vector holds 8 more with the same fill.
    // A write slightly past the capacity stays inside the vector and shows up in touched() instead
    // of corrupting memory.
    Result r{1, capacity, std::vector<uint8_t>(capacity + 8, kUntouched), ""};
    // The lambda works on r by reference, so rc, len and the buffer are filled in during the call,
    // and r.out is assigned once the captured text comes back.
    r.out = stdout_of([&] { r.rc = get_key(U(uid), key_name, r.buf.data(), &r.len); });
    return r;
  }
  // Bytes from the start of the buffer on that differ from the fill.
  static std::size_t touched(const Result& r) {
    // Scans from the end of the guard area towards the front. The result is the index just past
    // the last changed byte, 0 if nothing was written; fill-valued bytes inside the key do not
    // shorten it.
    std::size_t n = r.buf.size();
    while (n > 0 && r.buf[n - 1] == kUntouched) --n;
    return n;
  }
};

TEST_F(GetKeyTest, ReturnsThirtyTwoBytesForSixtyFourDigits) {
  write_file(kPrvFile, key_file(rec(kUid, "srk", "1", kKey32)));
  write_file(kPubFile, key_file(""));
  // The capacity equals the decoded length, 64 / 2 = 32, so an exact fit has to be accepted.
  const Result r = lookup(kUid, "srk", 32);
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ(32u, r.len);
  EXPECT_EQ(kKey32, hex(r.buf.data(), 32));
  // Index 32 is the first guard byte, just past the stated capacity.
  EXPECT_EQ(kUntouched, r.buf[32]);
  EXPECT_EQ("", r.out);
}

TEST_F(GetKeyTest, TooSmallCapacityStopsWithoutTheSecondFile) {
  write_file(kPrvFile, key_file(rec(kUid, "srk", "1", kKey32)));
  // A short key under the same name in the public key file would fit.
  write_file(kPubFile, key_file(rec(kUid, "srk", "2", hex_digits(32))));
  const Result r = lookup(kUid, "srk", 31);
  EXPECT_EQ(1u, r.rc);
  // 32 is the length the private record needs. Had the lookup gone on to the public key file, it
  // would have found 16 bytes, left 16 here and returned 0.
  EXPECT_EQ(32u, r.len);
  EXPECT_EQ(0u, touched(r));
  EXPECT_EQ("[get_key] error: can't find key\n", r.out);
}

TEST_F(GetKeyTest, DecodedLengthsAndCapacities) {
  struct Case {
    const char* name;
    std::string key_text;
    uint32_t capacity;
    uint32_t rc;
    uint32_t len;
    std::string bytes_hex;  // what is written; nothing after it
  };
  // n digits decode to (n + 1) / 2 bytes, an odd last digit becoming the high half of a byte whose
  // low half is zero: abcde gives ab cd e0, 3 bytes. 130 digits need 65 bytes, one more than the
  // capacity of 64, so the call returns 1, reports 65 and writes nothing.
  const Case cases[] = {
      {"63 digits", hex_digits(63, 2), 32, 0, 32, hex_digits(63, 2) + "0"},
      {"128 digits, capacity 64", hex_digits(128, 3), 64, 0, 64, hex_digits(128, 3)},
      {"130 digits, capacity 64", hex_digits(130, 3), 64, 1, 65, ""},
      {"32 digits, capacity 32", hex_digits(32, 4), 32, 0, 16, hex_digits(32, 4)},
      {"5 digits, capacity 32", "abcde", 32, 0, 3, "abcde0"},
      {"one digit", "7", 32, 0, 1, "70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(kPrvFile, key_file(rec(kUid, "k", "1", c.key_text)));
    write_file(kPubFile, key_file(""));
    const Result r = lookup(kUid, "k", c.capacity);
    EXPECT_EQ(c.rc, r.rc);
    EXPECT_EQ(c.len, r.len);
    // Half the number of expected hex digits is the number of bytes that may change. The padded
    // 63-digit key ends in byte 00, which differs from the fill and so is still counted; the
    // rejected case expects 0.
    EXPECT_EQ(c.bytes_hex.size() / 2, touched(r));
    EXPECT_EQ(c.bytes_hex, hex(r.buf.data(), c.bytes_hex.size() / 2));
    EXPECT_EQ(c.rc == 0 ? "" : "[get_key] error: can't find key\n", r.out);
  }
}

TEST_F(GetKeyTest, RecordWithoutKeyTextFallsThroughToThePublicKeyFile) {
  // An empty key element matches by uid and name but yields no text. Unlike a key that is too
  // large for the buffer, this does not end the search.
  write_file(kPrvFile, key_file("  <key_content><uid>" + std::string(kUid) +
                                "</uid><key_name>ECDSA_DS_PuK</key_name><key/></key_content>\n"));
  write_file(kPubFile, key_file(rec(kUid, "ECDSA_DS_PuK", "2", hex_digits(128, 5))));
  const Result r = lookup(kUid, "ECDSA_DS_PuK", 64);
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ(64u, r.len);
  EXPECT_EQ(hex_digits(128, 5), hex(r.buf.data(), 64));
  // The unusable private record is reported although the lookup succeeds in the end, and no "can't
  // find key" line follows.
  EXPECT_EQ(std::string("[get_key] Failed to extract raw key for uid/key-name ") + kUid +
                "/ECDSA_DS_PuK\n",
            r.out);
}

TEST_F(GetKeyTest, PrivateKeyFileWins) {
  write_file(kPrvFile, key_file(rec(kUid, "srk", "1", kKey32)));
  // Uid, name and key length are the same in both files and only the key bytes differ, so the
  // order in which the files are searched decides the result.
  write_file(kPubFile, key_file(rec(kUid, "srk", "2", kKeyB32)));
  const Result r = lookup(kUid, "srk", 32);
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ(kKey32, hex(r.buf.data(), 32));
}

TEST_F(GetKeyTest, FindsTheUidOnlyAndNameOnlyTogether) {
  // The first record shares only the name with the request and the second only the uid. Both carry
  // the other key, so matching on a single field would return the wrong bytes.
  write_file(kPrvFile, key_file(rec(kOtherUid, "srk", "1", kKeyB32) + rec(kUid, "crk", "2", kKeyB32) +
                                rec(kUid, "srk", "3", kKey32)));
  write_file(kPubFile, key_file(""));
  const Result r = lookup(kUid, "srk", 32);
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ(kKey32, hex(r.buf.data(), 32));
}

TEST_F(GetKeyTest, NullKeyNameTakesTheUidsFirstRecord) {
  // The wanted key sits in the middle record. Taking the first record of the file, whoever owns
  // it, or the last one of this uid would both return the other key.
  write_file(kPrvFile, key_file(rec(kOtherUid, "srk", "1", kKeyB32) + rec(kUid, "crk", "2", kKey32) +
                                rec(kUid, "srk", "3", kKeyB32)));
  write_file(kPubFile, key_file(""));
  const Result r = lookup(kUid, nullptr, 32);
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ(kKey32, hex(r.buf.data(), 32));
}

TEST_F(GetKeyTest, BothFilesMissing) {
  const Result r = lookup(kUid, "srk", 32);
  EXPECT_EQ(1u, r.rc);
  EXPECT_EQ(32u, r.len);
  EXPECT_EQ(0u, touched(r));
  // Each unreadable file gets its own line, in search order, and the final line reports the lookup
  // as a whole. One missing file does not keep the other from being tried.
  EXPECT_EQ(
      "[get_key] error: could not parse file key_contents_prv.xml\n"
      "[get_key] error: could not parse file key_contents_pub.xml\n"
      "[get_key] error: can't find key\n",
      r.out);
  // Looking up a key must not create the files as a side effect.
  EXPECT_FALSE(std::filesystem::exists(kPrvFile));
  EXPECT_FALSE(std::filesystem::exists(kPubFile));
}

TEST_F(GetKeyTest, NullArgumentsReturnOneSilently) {
  write_file(kPrvFile, key_file(rec(kUid, "srk", "1", kKey32)));
  uint8_t key[32];
  uint32_t len = sizeof key;
  const std::string out = stdout_of([&] {
    EXPECT_EQ(1u, get_key(nullptr, "srk", key, &len));
    EXPECT_EQ(1u, get_key(U(kUid), "srk", nullptr, &len));
    EXPECT_EQ(1u, get_key(U(kUid), "srk", key, nullptr));
  });
  // The first two calls pass a valid length pointer along with the null argument, so this also
  // shows that a rejected call leaves the length alone.
  EXPECT_EQ(32u, len);
  EXPECT_EQ("", out);
}

// Lookups from several threads at once each see the whole file.
TEST_F(GetKeyTest, ConcurrentLookups) {
  write_file(kPrvFile, key_file(rec(kOtherUid, "srk", "1", kKeyB32) + rec(kUid, "srk", "2", kKey32)));
  write_file(kPubFile, key_file(rec(kUid, "ECDSA_DS_PuK", "3", hex_digits(128, 4))));
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  // Each thread increments only its own element, which needs no lock because the elements are
  // separate int objects. The totals are read after the joins.
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&good, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Neighbouring threads start on different files and each thread switches on every round:
        // thread 0 begins with srk, thread 1 with ECDSA_DS_PuK. Reads of both files therefore
        // overlap.
        const bool pub = (t + i) % 2 == 1;
        uint8_t key[64];
        // Set afresh on each round because get_key overwrites it with the decoded length. The
        // 64-byte array is large enough for either key.
        uint32_t len = pub ? 64 : 32;
        if (get_key(U(kUid), pub ? "ECDSA_DS_PuK" : "srk", key, &len) == 0 &&
            hex(key, len) == (pub ? hex_digits(128, 4) : kKey32)) {
          ++good[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kRounds, good[t]) << "thread " << t;
}

using GetKeyHandleTest = velquora_test::KeyFileTest;

TEST_F(GetKeyHandleTest, HandleBufferMustHoldTheTerminator) {
  write_file(kPrvFile, key_file(rec(kUid, "srk", "123", kKey32)));
  write_file(kPubFile, key_file(""));
  char handle[8];

  // The array is larger than either size passed below, so the x bytes that remain show exactly how
  // far a call wrote.
  std::memset(handle, 'x', sizeof handle);
  uint32_t rc = 0;
  // "123" takes 4 bytes with its terminator, so a size of 3 is one short. No other handle exists
  // in either file, so the size message is followed by the not-found line and the result is 1.
  std::string out = stdout_of([&] { rc = get_key_handle(kUid, "srk", nullptr, 0, handle, 3); });
  EXPECT_EQ(1u, rc);
  EXPECT_EQ(std::string(8, 'x'), std::string(handle, 8));
  EXPECT_EQ(
      "[get_key_handle] error: Handle output buffer size is not large enough to hold the handle "
      "string\n"
      "error: can't find key\n",
      out);

  out = stdout_of([&] { rc = get_key_handle(kUid, "srk", nullptr, 0, handle, 6); });
  EXPECT_EQ(0u, rc);
  EXPECT_EQ("", out);
  // The explicit length of 8 keeps the zeros inside the literal. Bytes 3 to 5 are zeroed up to the
  // stated size of 6, and the last two bytes, beyond that size, keep their x.
  EXPECT_EQ(std::string("123\0\0\0xx", 8), std::string(handle, 8));
}

TEST_F(GetKeyHandleTest, HandleAndMetadataWalk) {
  struct Case {
    const char* name;
    std::string record;
    bool want_metadata;
    unsigned metadata_size;
    unsigned handle_size;
    uint32_t rc;
    std::string handle;    // buffer content up to its first zero; "-" untouched
    std::string metadata;  // likewise
    std::string out;
  };
  const std::string kMetaMsg =
      "[get_key_handle] error: Metadata output buffer size is not large enough to hold the "
      "metadata string\n";
  const std::string kHandleMsg =
      "[get_key_handle] error: Handle output buffer size is not large enough to hold the handle "
      "string\n";
  const std::string u = kUid;
  const std::string head = "  <key_content><uid>" + u + "</uid><key_name>srk</key_name>";
  // The children of a record are taken in document order, and one copied value is enough for
  // success. With a metadata buffer the walk ends at the metadata, so 5 is kept and 6 is not
  // reached; without one it goes on and 6 replaces 5. A value that does not fit is reported and
  // skipped: 67890 needs 6 bytes, the buffer has 4, and the earlier 5 stays.
  const Case cases[] = {
      {"handle and metadata", rec(u, "srk", "4", kKey32, "meta"), true, 16, 16, 0, "4", "meta", ""},
      {"metadata too small", rec(u, "srk", "4", kKey32, "meta"), true, 4, 16, 0, "4", "-",
       kMetaMsg},
      {"no metadata in the record", rec(u, "srk", "4", kKey32), true, 16, 16, 0, "4", "-", ""},
      {"handle too small, metadata fits", rec(u, "srk", "4567", kKey32, "m"), true, 16, 4, 0, "-",
       "m", kHandleMsg},
      {"metadata ends the walk",
       head + "<handle>5</handle><metadata>m</metadata><handle>6</handle></key_content>\n", true,
       16, 16, 0, "5", "m", ""},
      {"without a metadata buffer every handle is taken",
       head + "<handle>5</handle><metadata>m</metadata><handle>6</handle></key_content>\n", false,
       0, 16, 0, "6", "-", ""},
      {"the last handle that fits stays",
       head + "<handle>5</handle><handle>67890</handle></key_content>\n", false, 0, 4, 0, "5",
       "-", kHandleMsg},
      {"empty handle is passed over", head + "<handle/><handle>8</handle></key_content>\n", false,
       0, 4, 0, "8", "-", ""},
      {"record without children", "  <key_content/>\n", false, 0, 4, 1, "-", "-",
       "error: can't find key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(kPrvFile, key_file(c.record));
    write_file(kPubFile, key_file(""));
    // Four guard bytes follow the stated size. A dash in the first byte means the buffer was not
    // written, so no handle or metadata in the table may begin with a dash.
    std::vector<char> handle(c.handle_size + 4, '-');
    std::vector<char> metadata(c.metadata_size + 4, '-');
    // 99 matches no expected result, so a call that leaves rc unset is noticed.
    uint32_t rc = 99;
    const std::string out = stdout_of([&] {
      rc = get_key_handle(kUid, "srk", c.want_metadata ? metadata.data() : nullptr,
                          c.metadata_size, handle.data(), c.handle_size);
    });
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.out, out);
    const auto text_of = [](const std::vector<char>& buf) {
      return buf[0] == '-' ? std::string("-") : std::string(buf.data());
    };
    EXPECT_EQ(c.handle, text_of(handle));
    EXPECT_EQ(c.metadata, text_of(metadata));
    // A filled buffer is zero from the terminator to its end.
    for (const auto* buf : {&handle, &metadata}) {
      if ((*buf)[0] == '-') continue;
      // Comparing the pointer with &handle tells which of the two buffers this pass is looking at,
      // and so which stated size applies.
      const std::size_t size = buf == &handle ? c.handle_size : c.metadata_size;
      // Begins at the terminator itself. For handle "4" with size 16, bytes 1 to 15 must be zero
      // and byte 16 must still be a dash.
      for (std::size_t i = std::strlen(buf->data()); i < size; ++i) ASSERT_EQ(0, (*buf)[i]);
      EXPECT_EQ('-', (*buf)[size]) << "written past the buffer size";
    }
  }
}

TEST_F(GetKeyHandleTest, BothFilesAreReadAndThePublicOneWins) {
  write_file(kPrvFile, key_file(rec(kUid, "srk", "1", kKey32, "private")));
  write_file(kPubFile, key_file(rec(kUid, "srk", "2", kKeyB32, "public")));
  char handle[8];
  char metadata[16];
  // The private record is copied first and the public one then replaces both values. The buffers
  // are big enough for either record, so no size message plays a part.
  EXPECT_EQ(0u, get_key_handle(kUid, "srk", metadata, sizeof metadata, handle, sizeof handle));
  EXPECT_STREQ("2", handle);
  EXPECT_STREQ("public", metadata);

  // get_key, by contrast, stops at the private one.
  uint8_t key[32];
  uint32_t len = sizeof key;
  EXPECT_EQ(0u, get_key(U(kUid), "srk", key, &len));
  EXPECT_EQ(kKey32, hex(key, 32));
}

TEST_F(GetKeyHandleTest, OnlyInThePublicKeyFile) {
  // The private key file parses and has a record of the same name, but for another uid, so the
  // handle can come only from the public key file.
  write_file(kPrvFile, key_file(rec(kOtherUid, "srk", "1", kKey32)));
  write_file(kPubFile, key_file(rec(kUid, "srk", "9", kKey32)));
  char handle[4];
  EXPECT_EQ(0u, get_key_handle(kUid, "srk", nullptr, 0, handle, sizeof handle));
  EXPECT_STREQ("9", handle);
}

TEST_F(GetKeyHandleTest, NullArgumentsReturnOneSilently) {
  write_file(kPrvFile, key_file(rec(kUid, "srk", "1", kKey32)));
  char handle[4] = "ab";
  const std::string out = stdout_of([&] {
    EXPECT_EQ(1u, get_key_handle(nullptr, "srk", nullptr, 0, handle, sizeof handle));
    // The size is non-zero here, so the null pointer alone has to cause the rejection.
    EXPECT_EQ(1u, get_key_handle(kUid, "srk", nullptr, 0, nullptr, 4));
  });
  // The first call passed a usable buffer together with a null uid; its old content must survive.
  EXPECT_STREQ("ab", handle);
  EXPECT_EQ("", out);
}

using PresenceTest = velquora_test::KeyFileTest;

TEST_F(PresenceTest, ReadsThePrivateKeyFileOnly) {
  write_file(kPrvFile, key_file(rec(kUid, "tmp_client_session_key", "1", kKey32) +
                                "  <key_content><uid>" + kUid +
                                "</uid><key_name>no_key</key_name></key_content>\n"));
  write_file(kPubFile, key_file(rec(kUid, "crk", "2", kKey32)));
  const std::string out = stdout_of([&] {
    // The only records of this uid here are tmp_client_session_key and no_key, so contains_csk is
    // a query for the former name.
    EXPECT_TRUE(contains_csk(kUid));
    EXPECT_FALSE(contains_crk(kUid)) << "a crk in the public key file does not count";
    EXPECT_TRUE(contains_key(kUid, "no_key")) << "a record without a key child counts";
    EXPECT_TRUE(_prv_keyfile_contains_key(kUid, "tmp_client_session_key"));
    EXPECT_FALSE(contains_key(kOtherUid, "tmp_client_session_key"));
    // Key names are compared with regard to case.
    EXPECT_FALSE(contains_key(kUid, "TMP_CLIENT_SESSION_KEY"));
  });
  EXPECT_EQ("", out);
}

TEST_F(PresenceTest, CrkInThePrivateKeyFile) {
  write_file(kPrvFile, key_file(rec(kUid, "crk", "1", kKey32)));
  EXPECT_TRUE(contains_crk(kUid));
  // A crk record does not satisfy the csk query; each of the two looks for its own name.
  EXPECT_FALSE(contains_csk(kUid));
}

TEST_F(PresenceTest, NullArguments) {
  write_file(kPrvFile, key_file(rec(kUid, "crk", "1", kKey32)));
  std::string out = stdout_of([&] {
    EXPECT_FALSE(contains_crk(nullptr));
    EXPECT_FALSE(contains_key(nullptr, "crk"));
    EXPECT_FALSE(contains_key(kUid, nullptr));
  });
  EXPECT_EQ("", out);
  out = stdout_of([&] { EXPECT_FALSE(contains_csk(nullptr)); });
  // Of these queries only contains_csk reports a null uid. Its message has no newline at the end,
  // so the expected string must not have one either.
  EXPECT_EQ("[key_driver.contains_csk] ERROR input uid is NULL", out);
}

TEST_F(PresenceTest, MissingPrivateKeyFile) {
  write_file(kPubFile, key_file(rec(kUid, "crk", "1", kKey32)));
  // All four queries print this same line, which names _prv_keyfile_contains_key whichever
  // function the client called. A change to that text therefore shows in each of them.
  const std::string line =
      "[key_driver._prv_keyfile_contains_key(uid, key)] error: could not parse file "
      "key_contents_prv.xml\n";
  EXPECT_EQ(line, stdout_of([&] { EXPECT_FALSE(contains_crk(kUid)); }));
  EXPECT_EQ(line, stdout_of([&] { EXPECT_FALSE(contains_csk(kUid)); }));
  EXPECT_EQ(line, stdout_of([&] { EXPECT_FALSE(contains_key(kUid, "crk")); }));
  EXPECT_EQ(line, stdout_of([&] { EXPECT_FALSE(_prv_keyfile_contains_key(kUid, "crk")); }));
}

// The precondition holds in every build type, release included.
TEST(PrvKeyfileContainsKeyDeathTest, NullArgumentsStopTheProcess) {
  // This is a regular expression, hence the escaped dots. The source line may be any number, but
  // the file name, the function name and the text of the asserted condition must match, so
  // renaming a parameter breaks the test.
  const char* const kReport =
      "velquora_key_management_utils\\.cpp:[0-9]+: _prv_keyfile_contains_key: "
      "Assertion `uid != NULL && key_name != NULL' failed\\.";
  // EXPECT_DEATH runs the call in a child process, so the test goes on to the next line after each
  // abort.
  EXPECT_DEATH((void)_prv_keyfile_contains_key(nullptr, "crk"), kReport);
  EXPECT_DEATH((void)_prv_keyfile_contains_key(kUid, nullptr), kReport);
  EXPECT_DEATH((void)_prv_keyfile_contains_key(nullptr, nullptr), kReport);
}

// Every diagnostic line of the lookups, byte for byte.
using MessagesTest = velquora_test::KeyFileTest;

TEST_F(MessagesTest, EachLineExactly) {
  struct Case {
    const char* name;
    std::optional<std::string> prv;  // nullopt: the file is absent
    std::optional<std::string> pub;
    std::function<uint32_t()> call;
    // What 0 means depends on the call: success for get_key and get_key_handle, but false for the
    // presence queries, whose bool is converted to a number.
    uint32_t rc;
    std::string out;
  };
  // Being static, these buffers can be used by the lambdas below without a capture, and they are
  // still valid when the table's stored calls run.
  static uint8_t key[64];
  static uint32_t len;
  static char handle[8];
  static char metadata[4];
  const auto get = [](const char* name, uint32_t capacity) {
    return [name, capacity] {
      // The length is set when the stored call runs, not when the table is built, because all
      // get_key cases share this one variable and get_key overwrites it.
      len = capacity;
      return get_key(U(kUid), name, key, &len);
    };
  };
  const auto get_handle = [](unsigned handle_size, bool with_metadata) {
    return [handle_size, with_metadata] {
      // The metadata buffer has 4 bytes while the text "metadata" needs 9 with its terminator, so
      // asking for it produces the size message in these cases. Handle "42" needs 3 bytes, so a
      // handle size of 2 is too small and 8 is enough.
      return get_key_handle(kUid, "srk", with_metadata ? metadata : nullptr, sizeof metadata,
                            handle, handle_size);
    };
  };
  const std::string good = key_file(rec(kUid, "srk", "42", kKey32, "metadata"));
  const std::string keyless =
      key_file("  <key_content><uid>" + std::string(kUid) + "</uid><key_name>srk</key_name>" +
               "<key></key></key_content>\n");
  const std::string broken = "<keys><key_content>\n";
  // A missing or broken file is reported but does not end a lookup: with the private key file
  // absent, a good public one still gives 0. The presence queries do not consult the public key
  // file, so the same situation gives false there.
  const Case cases[] = {
      {"get_key: private key file missing", std::nullopt, good, get("srk", 32), 0,
       "[get_key] error: could not parse file key_contents_prv.xml\n"},
      {"get_key: public key file broken", key_file(""), broken, get("srk", 32), 1,
       "[get_key] error: could not parse file key_contents_pub.xml\n"
       "[get_key] error: can't find key\n"},
      {"get_key: no key text", keyless, key_file(""), get("srk", 32), 1,
       std::string("[get_key] Failed to extract raw key for uid/key-name ") + kUid +
           "/srk\n[get_key] error: can't find key\n"},
      {"get_key: no key text, null key name", keyless, key_file(""), get(nullptr, 32), 1,
       std::string("[get_key] Failed to extract raw key for uid/key-name ") + kUid +
           "/(null)\n[get_key] error: can't find key\n"},
      {"get_key: capacity", good, key_file(""), get("srk", 16), 1,
       "[get_key] error: can't find key\n"},
      {"get_key: no record", key_file(""), key_file(""), get("srk", 32), 1,
       "[get_key] error: can't find key\n"},
      {"get_key_handle: private key file missing", std::nullopt, good, get_handle(8, false), 0,
       "[get_key_handle] error: could not parse file key_contents_prv.xml\n"},
      {"get_key_handle: public key file broken", good, broken, get_handle(8, false), 0,
       "[get_key_handle] error: could not parse file key_contents_pub.xml\n"},
      {"get_key_handle: handle size", good, key_file(""), get_handle(2, false), 1,
       "[get_key_handle] error: Handle output buffer size is not large enough to hold the handle "
       "string\nerror: can't find key\n"},
      {"get_key_handle: metadata size", good, key_file(""), get_handle(8, true), 0,
       "[get_key_handle] error: Metadata output buffer size is not large enough to hold the "
       "metadata string\n"},
      {"get_key_handle: no record", key_file(""), key_file(""), get_handle(8, false), 1,
       "error: can't find key\n"},
      {"_prv_keyfile_contains_key: file missing", std::nullopt, good,
       [] { return uint32_t(_prv_keyfile_contains_key(kUid, "srk")); }, 0,
       "[key_driver._prv_keyfile_contains_key(uid, key)] error: could not parse file "
       "key_contents_prv.xml\n"},
      {"contains_key: file broken", broken, good, [] { return uint32_t(contains_key(kUid, "srk")); },
       0,
       "[key_driver._prv_keyfile_contains_key(uid, key)] error: could not parse file "
       "key_contents_prv.xml\n"},
      {"contains_csk: null uid", good, good, [] { return uint32_t(contains_csk(nullptr)); }, 0,
       "[key_driver.contains_csk] ERROR input uid is NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one directory, so files left by the previous case must go first; otherwise a
    // case that wants a file absent would read the old one.
    std::filesystem::remove(kPrvFile);
    std::filesystem::remove(kPubFile);
    if (c.prv) write_file(kPrvFile, *c.prv);
    if (c.pub) write_file(kPubFile, *c.pub);
    uint32_t rc = 99;
    const std::string out = stdout_of([&] { rc = c.call(); });
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.out, out);
  }
}

// libxml2's own reports of a broken key file never reach the client: not on
// standard error, not through the client's libxml2 error handlers, which
// stay as the client set them.
class XmlReportsTest : public velquora_test::KeyFileTest {
 protected:
  // Static because libxml2 takes plain function pointers, which have no test object to count in.
  static inline int generic_calls = 0;
  static inline int structured_calls = 0;
  // Only its address matters: it is passed as the handler context and later compared to see that
  // the context was not replaced.
  static inline int marker = 0;
  static void client_generic(void*, const char*, ...) { ++generic_calls; }
  static void client_structured(void*, xmlErrorPtr) { ++structured_calls; }

  void TearDown() override {
    // The handlers are libxml2 globals that outlive the test object, so they go back to the
    // library defaults here. The base class call must stay, as it restores the working directory
    // and removes the temporary one.
    xmlSetGenericErrorFunc(nullptr, nullptr);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    KeyFileTest::TearDown();
  }

  // Every read operation on the current files; returns what they printed.
  static std::string read_everything() {
    uint8_t key[32];
    uint32_t len = sizeof key;
    char handle[8];
    // Return values are ignored; callers look only at the text. When neither file can be parsed
    // that is three messages from get_key, three from get_key_handle and one from contains_key.
    return stdout_of([&] {
      get_key(U(kUid), "srk", key, &len);
      get_key_handle(kUid, "srk", nullptr, 0, handle, sizeof handle);
      contains_key(kUid, "srk");
    });
  }
};

TEST_F(XmlReportsTest, NothingOnStandardError) {
  // Each entity repeats the one before it ten times: a is 10 characters, b is 100, and h would
  // expand to 100,000,000. Such a file must be reported like any other that does not parse.
  const std::string billion_laughs =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE keys [\n <!ENTITY a \"aaaaaaaaaa\">\n"
      " <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
      " <!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
      " <!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n"
      " <!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">\n"
      " <!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">\n"
      " <!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">\n"
      " <!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">\n"
      "]>\n<keys>&h;</keys>\n";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: absent; "/": a directory; "|": a FIFO
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"not XML", "hello\n"},
      {"unclosed", "<keys><key_content>"},
      {"undefined entity", "<keys>&nope;</keys>"},
      {"bad encoding declaration", "<?xml version=\"1.0\" encoding=\"no-such\"?><keys/>"},
      {"entity amplification", billion_laughs},
      {"a directory", "/"},
      {"a FIFO", "|"},
  };
  // The same text is expected for every case, since the client is told only that a file could not
  // be parsed, not why.
  const std::string expected_out =
      "[get_key] error: could not parse file key_contents_prv.xml\n"
      "[get_key] error: could not parse file key_contents_pub.xml\n"
      "[get_key] error: can't find key\n"
      "[get_key_handle] error: could not parse file key_contents_prv.xml\n"
      "[get_key_handle] error: could not parse file key_contents_pub.xml\n"
      "error: can't find key\n"
      "[key_driver._prv_keyfile_contains_key(uid, key)] error: could not parse file "
      "key_contents_prv.xml\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* file : {kPrvFile, kPubFile}) {
      // The previous case may have left a file or a directory under this name, and mkfifo fails if
      // the name is still taken.
      std::filesystem::remove_all(file);
      if (!c.content) continue;
      if (*c.content == "/") {
        std::filesystem::create_directory(file);
      } else if (*c.content == "|") {
        // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
        // store that opened it that way would hang this test instead of failing it.
        ASSERT_EQ(0, mkfifo(file, 0600));
      } else {
        write_file(file, *c.content);
      }
    }
    ::testing::internal::CaptureStderr();
    const std::string out = read_everything();
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(expected_out, out);
  }
}

TEST_F(XmlReportsTest, ClientHandlersAreNeitherCalledNorReplaced) {
  xmlSetGenericErrorFunc(&marker, client_generic);
  xmlSetStructuredErrorFunc(&marker, client_structured);
  // Only the private key file is written, so the reads below meet both a malformed file and a
  // missing one.
  write_file(kPrvFile, "<keys><key_content>");
  ::testing::internal::CaptureStderr();
  read_everything();
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  EXPECT_EQ(0, generic_calls);
  EXPECT_EQ(0, structured_calls);
  // The handler and its context are compared separately, because restoring one without the other
  // would still change what the client had set.
  EXPECT_EQ(xmlGenericErrorFunc(client_generic), xmlGenericError);
  EXPECT_EQ(static_cast<void*>(&marker), xmlGenericErrorContext);
  EXPECT_EQ(xmlStructuredErrorFunc(client_structured), xmlStructuredError);
  EXPECT_EQ(static_cast<void*>(&marker), xmlStructuredErrorContext);

  // The client's own parse of the same files still reports to its handler.
  xmlFreeDoc(xmlReadFile(kPrvFile, nullptr, 0));
  // This file does not exist, so the read returns null, which xmlFreeDoc accepts.
  xmlFreeDoc(xmlReadFile(kPubFile, nullptr, 0));
  // Shows that the handler does fire for these files, which gives the zero counts above their
  // meaning. Only the structured count is checked because libxml2 prefers that handler when both
  // are set.
  EXPECT_GT(structured_calls, 0);
}

// The client's process-wide parser defaults do not change how key files are
// read: whitespace is kept and entities are not substituted.
TEST_F(XmlReportsTest, ClientParserDefaultsDoNotApply) {
  // The first uid holds a newline followed by the id in a CDATA section, the second holds it
  // through an entity. Each matches kUid only if the parser drops blanks or substitutes entities.
  const std::string doc =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE keys [<!ENTITY id \"" + std::string(kUid) +
      "\">]>\n<keys>\n"
      "  <key_content><uid>\n<![CDATA[" + kUid + "]]></uid><key_name>blank</key_name></key_content>\n"
      "  <key_content><uid>&id;</uid><key_name>entity</key_name></key_content>\n"
      "</keys>\n";
  write_file(kPrvFile, doc);
  // These two checks record the result under the normal defaults, before any are changed.
  ASSERT_FALSE(contains_key(kUid, "blank")) << "the uid's first child is the newline";
  ASSERT_FALSE(contains_key(kUid, "entity")) << "an entity reference is not text";

  // Both setters return the previous value, which is kept so that it can be put back at the end.
  const int old_blanks = xmlKeepBlanksDefault(0);
  const int old_substitute = xmlSubstituteEntitiesDefault(1);
  // With these defaults libxml2 itself would read both uids as kUid.
  xmlDoc* client_view = xmlReadFile(kPrvFile, nullptr, 0);
  ASSERT_NE(nullptr, client_view);
  // This chain of first children works only because blanks are dropped: root, key_content, uid.
  // With whitespace kept, the root's first child would be a text node.
  xmlNode* blank_uid = xmlDocGetRootElement(client_view)->children->children;
  // The newline before the CDATA section is gone in the client's view, so the section is now the
  // first child of the uid.
  EXPECT_EQ(XML_CDATA_SECTION_NODE, blank_uid->children->type);
  xmlFreeDoc(client_view);

  // Both answers must match those from before the defaults changed, although the client's own
  // parse now sees the file differently.
  EXPECT_FALSE(contains_key(kUid, "blank"));
  EXPECT_FALSE(contains_key(kUid, "entity"));
  // The defaults reach beyond this test, so leaving them changed would affect later parses in the
  // same process.
  xmlKeepBlanksDefault(old_blanks);
  xmlSubstituteEntitiesDefault(old_substitute);
}

}  // namespace
