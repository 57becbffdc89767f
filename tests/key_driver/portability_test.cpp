// Behaviour that depends on the target's data model: the width of the context
// word, the alignment of the caller's buffer, 32-bit lengths carried in int,
// and the assertion path. The suite runs natively and under emulation of the
// 32-bit ARM target, where pointers are 4 bytes and size_t is 32 bits wide.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "velquora_key_driver.h"

namespace {

constexpr std::size_t kWord = sizeof(void*);
constexpr uint8_t kGuard = 0xa5;
constexpr const char* kUid = "00112233445566778899aabbccddeeff";

// RFC 4868, AUTH256-1: key 0x0b repeated 32 times, data "Hi There".
constexpr uint8_t kAuth256Key[32] = {
    0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
    0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
constexpr char kAuth256Data[] = "Hi There";
constexpr uint8_t kAuth256Tag[32] = {
    0x19, 0x8a, 0x60, 0x7e, 0xb4, 0x4b, 0xfb, 0xc6, 0x99, 0x03, 0xa0, 0xf1, 0xcf, 0x2b, 0xbd, 0xc5,
    0xba, 0x0a, 0xa3, 0xf3, 0xd9, 0xae, 0x3c, 0x1c, 0x7a, 0x3b, 0x16, 0x96, 0xa0, 0xb6, 0x8c, 0xf7};

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

std::string hex(const uint8_t* b, std::size_t n) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", b[i]);
    out += two;
  }
  return out;
}

// A caller's byte buffer with the context word at a chosen offset and guard
// bytes on both sides of it.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t offset)
      : offset_(offset), bytes_(offset + kWord + kTail, kGuard) {}

  uint8_t* context_buf() { return bytes_.data() + offset_; }

  // Every byte outside the context word still holds the guard pattern.
  ::testing::AssertionResult guards_intact() const {
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
      if (i >= offset_ && i < offset_ + kWord) continue;
      if (bytes_[i] != kGuard) {
        return ::testing::AssertionFailure()
               << "byte " << i << " of the buffer (word at " << offset_ << ", " << kWord
               << " bytes wide) is 0x" << hex(&bytes_[i], 1);
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<uint8_t> word() const {
    return {bytes_.begin() + long(offset_), bytes_.begin() + long(offset_ + kWord)};
  }

  bool untouched() const {
    for (uint8_t b : bytes_) {
      if (b != kGuard) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kTail = 16;
  std::size_t offset_;
  std::vector<uint8_t> bytes_;
};

// Every alignment of the context word, twice over, including the ones a
// strict-alignment target would trap on if the word were accessed in place.
TEST(ContextWord, WorksAtEveryAlignmentAndTouchesOnlyItsOwnBytes) {
  for (std::size_t offset = 0; offset < 2 * kWord; ++offset) {
    SCOPED_TRACE("context word at offset " + std::to_string(offset));
    GuardedBuffer buf(offset);
    uint8_t* const context_buf = buf.context_buf();

    ASSERT_EQ(KeyLibrary_OK, key_lib_open(kUid, nullptr, nullptr, context_buf));
    EXPECT_TRUE(buf.guards_intact());
    const std::vector<uint8_t> word = buf.word();

    ASSERT_EQ(KeyLibrary_OK, set_hmac_root_signing_key(
                                 context_buf, reinterpret_cast<const char*>(kAuth256Key),
                                 sizeof kAuth256Key));
    uint8_t tag[32] = {};
    ASSERT_EQ(KeyLibrary_OK,
              gen_root_sha256_hmac(context_buf, bytes(kAuth256Data), 8, tag));
    EXPECT_EQ(hex(kAuth256Tag, 32), hex(tag, 32));
    bool verified = false;
    ASSERT_EQ(KeyLibrary_OK,
              verify_root_sha256_hmac(context_buf, bytes(kAuth256Data), 8, tag, &verified));
    EXPECT_TRUE(verified);

    ASSERT_EQ(KeyLibrary_OK, key_lib_clear_keys(context_buf));
    EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND,
              gen_root_sha256_hmac(context_buf, bytes(kAuth256Data), 8, tag));
    // Only key_lib_open writes the word.
    EXPECT_EQ(word, buf.word());
    EXPECT_TRUE(buf.guards_intact());

    ASSERT_EQ(KeyLibrary_OK, key_lib_close(context_buf));
    EXPECT_EQ(word, buf.word());
    EXPECT_TRUE(buf.guards_intact());
  }
}

TEST(ContextWord, FailedOpenLeavesEveryByteAlone) {
  struct Case {
    const char* name;
    const char* uid;
  };
  const Case cases[] = {{"null uid", nullptr}, {"empty uid", ""}};
  for (const Case& c : cases) {
    for (std::size_t offset = 0; offset < kWord; ++offset) {
      SCOPED_TRACE(std::string(c.name) + ", word at offset " + std::to_string(offset));
      GuardedBuffer buf(offset);
      EXPECT_EQ(KeyLibrary_BAD_PARAMETER, key_lib_open(c.uid, nullptr, nullptr, buf.context_buf()));
      EXPECT_TRUE(buf.untouched());
    }
  }
}

// A uint32_t message length that does not fit the HMAC routine's int must be
// refused, not wrapped to a negative size that reads as the empty message and
// returns its tag as a success. The check comes before the message is read, so
// a short buffer is enough.
TEST(HmacLength, LengthsBeyondIntAreRefusedBeforeAnyWork) {
  const uint32_t lengths[] = {uint32_t(INT_MAX) + 1u, 0xfffffff0u, UINT32_MAX};
  uint8_t storage[kWord];
  uint8_t* const context_buf = storage;
  ASSERT_EQ(KeyLibrary_OK, key_lib_open(kUid, nullptr, nullptr, context_buf));
  ASSERT_EQ(KeyLibrary_OK, set_hmac_root_signing_key(context_buf,
                                                     reinterpret_cast<const char*>(kAuth256Key),
                                                     sizeof kAuth256Key));
  ASSERT_EQ(KeyLibrary_OK, set_hmac_session_key(context_buf,
                                                reinterpret_cast<const char*>(kAuth256Key),
                                                sizeof kAuth256Key));
  const uint8_t msg[8] = {};
  for (uint32_t len : lengths) {
    SCOPED_TRACE("msg_len " + std::to_string(len));
    uint8_t tag[32];
    std::memset(tag, kGuard, sizeof tag);
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER, gen_root_sha256_hmac(context_buf, msg, len, tag));
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER, gen_session_sha256_hmac(context_buf, msg, len, tag));
    for (uint8_t b : tag) ASSERT_EQ(kGuard, b);

    bool verified = true;
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER,
              verify_root_sha256_hmac(context_buf, msg, len, tag, &verified));
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER,
              verify_session_sha256_hmac(context_buf, msg, len, tag, &verified));
    EXPECT_TRUE(verified);
  }
  EXPECT_EQ(KeyLibrary_OK, key_lib_close(context_buf));
}

// The assertion reaches standard error in glibc's format and stops the
// process, natively and under the emulator (death tests fork there).
TEST(CheckDeathTest, NullHmacArgumentStopsTheProcessWithTheCondition) {
  const uint8_t msg[1] = {0};
  uint8_t digest[32];
  EXPECT_DEATH(_sha256_hmac(nullptr, 32, msg, 1, digest),
               "_sha256_hmac: Assertion `key != NULL && msg_buf != NULL && digest != NULL' "
               "failed\\.");
}

}  // namespace
