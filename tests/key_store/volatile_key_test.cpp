// Volatile keys (add_volatile_key, add_volatile_based_key): handles, the
// output buffer, replacement of an earlier volatile record, and that the
// key files are neither consulted for duplicates nor changed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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

// 64 characters is the key length add_volatile_based_key accepts; the refusal test below derives
// its 63- and 65-character keys from this one.
const std::string kKey = hex_digits(64, 1);
const std::string kKey2 = hex_digits(64, 8);
// Neither zero nor a decimal digit, so a byte left alone cannot pass for part of a handle, its
// terminator or zero padding.
constexpr char kFill = '\x5a';

// Each test starts with buf_ full of kFill, so every byte a call writes shows up. Volatile records
// count towards the next handle, so the tests delete the ones they add.
class VolatileKeyTest : public velquora_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::memset(buf_, kFill, sizeof buf_);
  }
  // Bytes of buf_ after the handle's terminator, up to `capacity`, that are
  // not zero; and whether the bytes past `capacity` kept the fill.
  std::size_t nonzero_tail(std::size_t capacity) const {
    // Needs a terminated handle in buf_, so it belongs after a successful add: the fill has no
    // zero byte for strlen to stop at. For "42" and a capacity of 20 it checks bytes 3 to 19.
    std::size_t n = 0;
    for (std::size_t i = std::strlen(buf_) + 1; i < capacity; ++i) n += buf_[i] != 0;
    return n;
  }
  // From 0 it shows that a refused call wrote nothing at all; from the capacity passed, that a
  // successful one stayed within it.
  bool fill_kept_from(std::size_t from) const {
    for (std::size_t i = from; i < sizeof buf_; ++i) {
      if (buf_[i] != kFill) return false;
    }
    return true;
  }
  char buf_[32];
};

TEST_F(VolatileKeyTest, BareKeysTakeNewHandlesThatCountInTheNextAllocation) {
  // The next handle is one above the highest in either file, compared as numbers: 41 and 3 give
  // 42, whereas as text "3" would rank above "41".
  write_file(kPrvFile, key_file(rec(kOtherUid, "a", "41", kKey2)));
  write_file(kPubFile, key_file(rec(kOtherUid, "b", "3", kKey2)));
  const std::string prv = read_file(kPrvFile);
  const std::string pub = read_file(kPubFile);

  Run r = run([&] { return add_volatile_key("same text", buf_, 20); });
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ("", r.out);
  // Unlike a persistent add, a volatile one does not take the 5-second wait.
  expect_waits(r, false);
  expect_locks_free();
  EXPECT_STREQ("42", buf_);
  EXPECT_EQ(0u, nonzero_tail(20));
  EXPECT_TRUE(fill_kept_from(20));

  // The same key text again is no duplicate: a bare key gets a further record and handle.
  r = run([&] { return add_volatile_key("same text", buf_, sizeof buf_); });
  EXPECT_EQ(0u, r.rc);
  EXPECT_STREQ("43", buf_);
  EXPECT_EQ(0u, nonzero_tail(sizeof buf_));

  // The key files are not touched; the volatile records count for them too.
  EXPECT_EQ(prv, read_file(kPrvFile));
  EXPECT_EQ(pub, read_file(kPubFile));
  ASSERT_EQ(0u, run([] { return add_crk(kUid, kKey.c_str(), nullptr); }).rc);
  char handle[16];
  ASSERT_EQ(0u, get_key_handle(kUid, "crk", nullptr, 0, handle, sizeof handle));
  // 42 and 43 exist only as volatile records, so a count over the files alone would have given 42
  // here.
  EXPECT_STREQ("44", handle);

  // Each bare record is reached by its handle alone.
  EXPECT_EQ(1u, delete_key_by_key_type(kUid, "same text"));
  EXPECT_EQ(0u, run([] { return delete_key_by_handle("43"); }).rc);
  EXPECT_EQ(0u, run([] { return delete_key_by_handle("42"); }).rc);
}

TEST_F(VolatileKeyTest, HandleMustFitWithItsTerminator) {
  // The next handle is 100: three digits and a terminator, so 4 bytes are the least that fit and 3
  // are one short.
  write_file(kPrvFile, key_file(rec(kOtherUid, "a", "99", kKey2)));
  write_file(kPubFile, key_file(""));
  const std::string line = "error: size of output buffer for handle is not large enough\n";

  Run r = run([&] { return add_volatile_key("k", buf_, 3); });
  EXPECT_EQ(1u, r.rc);
  EXPECT_EQ(line + "[add_volatile_key] error: could not get new key handle\n", r.out);
  EXPECT_TRUE(fill_kept_from(0));
  r = run([&] { return add_volatile_based_key(kUid, "n", kKey.c_str(), nullptr, buf_, 3); });
  EXPECT_EQ(1u, r.rc);
  // Only the shared buffer message appears here; add_volatile_key adds a line of its own after it.
  EXPECT_EQ(line, r.out);
  EXPECT_TRUE(fill_kept_from(0));
  r = run([&] { return add_volatile_key("k", buf_, 0); });
  EXPECT_EQ(1u, r.rc);
  EXPECT_TRUE(fill_kept_from(0));

  r = run([&] { return add_volatile_key("k", buf_, 4); });
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ("", r.out);
  // Still 100, so the three refused calls above neither used up a handle nor left a record behind.
  EXPECT_STREQ("100", buf_);
  EXPECT_TRUE(fill_kept_from(4));
  EXPECT_EQ(0u, run([] { return delete_key_by_handle("100"); }).rc);
}

TEST_F(VolatileKeyTest, BasedKeyReplacesTheEarlierVolatileRecordOnly) {
  // A persistent record with the same uid and key name neither blocks the
  // addition nor changes.
  write_file(kPrvFile, key_file(rec(kUid, "ecdh_prv", "5", kKey2)));
  write_file(kPubFile, key_file(""));
  const std::string prv = read_file(kPrvFile);

  Run r = run([&] { return add_volatile_based_key(kUid, "ecdh_prv", kKey.c_str(), "m", buf_, 16); });
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ("", r.out);
  EXPECT_STREQ("6", buf_);
  EXPECT_EQ(0u, nonzero_tail(16));
  // The second replaces the first; its handle is new, and equals the first
  // one's, which was the highest.
  r = run([&] { return add_volatile_based_key(kUid, "ecdh_prv", kKey2.c_str(), "", buf_, 16); });
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ("", r.out);
  // The earlier volatile record no longer counts when the handle is chosen: the highest left is
  // the persistent 5, giving 6 again. Were it still counted, this would be 7.
  EXPECT_STREQ("6", buf_);
  EXPECT_EQ(prv, read_file(kPrvFile));

  // One volatile record remains: the first deletion takes it, the second
  // finds the persistent one.
  EXPECT_EQ(0u, run([] { return delete_key_by_key_type(kUid, "ecdh_prv"); }).rc);
  EXPECT_EQ(prv, read_file(kPrvFile));
  EXPECT_EQ(0u, run([] { return delete_key_by_key_type(kUid, "ecdh_prv"); }).rc);
  // Deletion takes out the record element only; the indentation and line break the fixture put
  // around it stay in the file.
  EXPECT_EQ(key_file("  \n"), read_file(kPrvFile));
}

TEST_F(VolatileKeyTest, BasedKeyTextsAreStoredAsText) {
  write_file(kPrvFile, key_file(""));
  write_file(kPubFile, key_file(""));
  ASSERT_EQ(0u, run([&] {
              return add_volatile_based_key(kUid, "a&b <c>", kKey.c_str(), "x & y", buf_, 16);
            }).rc);
  // The escaped spelling finds nothing because names are matched as plain text, not as XML source.
  EXPECT_EQ(1u, run([] { return delete_key_by_key_type(kUid, "a&amp;b <c>"); }).rc);
  EXPECT_EQ(0u, run([] { return delete_key_by_key_type(kUid, "a&b <c>"); }).rc);
}

TEST_F(VolatileKeyTest, BasedKeyRefusesBadArgumentsSilently) {
  write_file(kPrvFile, key_file(""));
  write_file(kPubFile, key_file(""));
  // The accepted uid length is 32, so these are one short and one over. All four strings must
  // outlive the table below, which keeps only pointers into them.
  const std::string uid31(kUid, 31);
  const std::string uid33 = std::string(kUid) + "a";
  const std::string key63 = kKey.substr(0, 63);
  const std::string key65 = kKey + "a";
  struct Case {
    const char* name;
    const char* uid;
    const char* key_name;
    const char* key;
    bool buffer;
  };
  const Case cases[] = {
      {"null uid", nullptr, "n", kKey.c_str(), true},
      {"null key name", kUid, nullptr, kKey.c_str(), true},
      {"null key", kUid, "n", nullptr, true},
      {"null buffer", kUid, "n", kKey.c_str(), false},
      {"uid of 31", uid31.c_str(), "n", kKey.c_str(), true},
      {"uid of 33", uid33.c_str(), "n", kKey.c_str(), true},
      {"key of 63", kUid, "n", key63.c_str(), true},
      {"key of 65", kUid, "n", key65.c_str(), true},
  };
  // Metadata and capacity are valid in every case, so the refusal can only come from the argument
  // the case names.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Run r = run([&] {
      return add_volatile_based_key(c.uid, c.key_name, c.key, "m", c.buffer ? buf_ : nullptr, 16);
    });
    EXPECT_EQ(1u, r.rc);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(fill_kept_from(0));
  }
  // Nothing was added: the next handle is still 1.
  ASSERT_EQ(0u, add_volatile_key("k", buf_, 16));
  EXPECT_STREQ("1", buf_);
  EXPECT_EQ(0u, delete_key_by_handle("1"));
}

TEST_F(VolatileKeyTest, WithoutKeyFilesTheFirstHandleIsOne) {
  // Two bytes exactly hold "1" and its terminator, and an empty key text is accepted: only a null
  // one is ruled out.
  const Run r = run([&] { return add_volatile_key("", buf_, 2); });
  EXPECT_EQ(0u, r.rc);
  EXPECT_EQ("", r.out);
  EXPECT_STREQ("1", buf_);
  EXPECT_EQ(0u, delete_key_by_handle("1"));
  // A volatile add does not create the key files either.
  EXPECT_EQ("(missing)", read_file(kPrvFile));
  EXPECT_EQ("(missing)", read_file(kPubFile));
}

// EXPECT_DEATH runs each call in a child process and matches its stderr against the pattern, so
// the abort does not end the test program. The library must be built with assertions enabled,
// without NDEBUG, for this to hold.
TEST(VolatileKeyDeathTest, NullArgumentsStopTheProcess) {
  char buf[16];
  const char* const kReport =
      "add_volatile_key: Assertion `key_hex != NULL && handle_out_buff != NULL' failed\\.";
  EXPECT_DEATH((void)add_volatile_key(nullptr, buf, sizeof buf), kReport);
  EXPECT_DEATH((void)add_volatile_key("00", nullptr, sizeof buf), kReport);
}

}  // namespace
