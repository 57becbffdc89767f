// Hex key text: the two fixed-length parsers and the general conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "key_store/key_file_fixture.h"
#include "velquora_key_management_utils.h"

namespace {

using velquora_test::hex;
using velquora_test::hex_digits;

// Checks how hex key text becomes key bytes, through two parsers with a fixed output length and
// one conversion bounded by a capacity. The table tests pass each row's text through exact_copy,
// decode it into a buffer pre-filled with kUntouched and compare the bytes as hex text. The tables
// pin one difference: a non-hex character counts as nibble 0 in the fixed-length parsers but
// enters the general conversion with its own character code. The last tests cover null pointers
// and silence on stdout.
constexpr uint8_t kUntouched = 0xa5;

// A heap copy of exactly the text and its terminator, so that the sanitizer
// catches any read past the terminator.
std::unique_ptr<char[]> exact_copy(const std::string& text) {
  // The extra byte holds the terminator, so even an empty text gets a valid one-byte allocation.
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

// Counts in bytes, not digits: zeros(30) is 60 characters, which fills "abcd" up to the 64 digits
// of a 32-byte key.
std::string zeros(std::size_t bytes) { return std::string(2 * bytes, '0'); }

struct FixedCase {
  const char* name;
  std::string text;
  std::string private_hex;  // the 32 bytes GetPrivateKeyFromString writes
};

TEST(GetPrivateKeyFromString, WritesThirtyTwoBytesByTheFixedLengthRules) {
  const std::string seventy = hex_digits(70, 3);
  const FixedCase cases[] = {
      {"four digits, zeros after", "abcd", "abcd" + zeros(30)},
      {"odd count: last digit is a high nibble", "abc", "abc0" + zeros(30)},
      {"empty text", "", zeros(32)},
      {"non-hex characters are nibble 0", "zz12", "0012" + zeros(30)},
      {"non-hex high nibble", "g1", "01" + zeros(31)},
      {"both letter cases", "AbCd", "abcd" + zeros(30)},
      {"leading space", " a", "0a" + zeros(31)},
      {"exactly 64 digits", hex_digits(64, 5), hex_digits(64, 5)},
      {"63 digits", hex_digits(63, 1), hex_digits(63, 1) + "0"},
      {"70 digits: the rest is ignored", seventy, seventy.substr(0, 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = exact_copy(c.text);
    std::unique_ptr<uint8_t[]> key(new uint8_t[32]);
    // The expected zeros after a short text must come from the parser itself; a byte it skipped
    // would show up as a5.
    std::memset(key.get(), kUntouched, 32);
    EXPECT_EQ(0u, GetPrivateKeyFromString(key.get(), text.get()));
    EXPECT_EQ(c.private_hex, hex(key.get(), 32));
  }
}

TEST(GetPublicKeyFromString, WritesExactlySixtyFourBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected_hex;
  };
  const std::string long_text = hex_digits(130, 7);
  const Case cases[] = {
      {"one character", "F", "f0" + zeros(63)},
      {"128 digits", hex_digits(128, 2), hex_digits(128, 2)},
      {"127 digits", hex_digits(127, 2), hex_digits(127, 2) + "0"},
      {"130 digits: the rest is ignored", long_text, long_text.substr(0, 128)},
      {"short text", "0102", "0102" + zeros(62)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = exact_copy(c.text);
    // One byte more than the parser may write; key[64] serves as the guard checked below.
    uint8_t key[65];
    std::memset(key, kUntouched, sizeof key);
    EXPECT_EQ(0u, GetPublicKeyFromString(key, text.get()));
    EXPECT_EQ(c.expected_hex, hex(key, 64));
    EXPECT_EQ(kUntouched, key[64]) << "a 65th byte was written";
  }
}

struct ConvertCase {
  const char* name;
  std::string text;
  uint32_t capacity;
  // 0 on success, 1 when the decoded length exceeds the capacity.
  uint32_t result;
  std::string written_hex;  // the bytes written from raw_key on; nothing after them
};

TEST(ConvertHexCharKeyToBytes, WritesTheDecodedLengthOrNothing) {
  const std::string d128 = hex_digits(128, 9);
  const std::string d200 = hex_digits(200, 4);
  // The length needed is half the digit count, rounded up: "12345" takes 3 bytes, so capacity 2 is
  // refused. The non-hex rows follow from 16 * first + second, cut to one byte: 'g' is 0x67, so
  // "g1" gives 0x671 and leaves 71; 'z' is 0x7a, so "zz" gives 0x81a and leaves 1a.
  const ConvertCase cases[] = {
      {"63 digits, capacity 32", hex_digits(63), 32, 0, hex_digits(63) + "0"},
      {"64 digits, capacity 32", hex_digits(64, 1), 32, 0, hex_digits(64, 1)},
      {"64 digits, capacity 31", hex_digits(64), 31, 1, ""},
      {"128 digits, capacity 64", d128, 64, 0, d128},
      {"128 digits, capacity 63", d128, 63, 1, ""},
      {"16 lower-case digits", "0123456789abcdef", 8, 0, "0123456789abcdef"},
      {"16 upper-case digits", "0123456789ABCDEF", 8, 0, "0123456789abcdef"},
      {"16 digits, larger capacity", "fedcba9876543210", 40, 0, "fedcba9876543210"},
      {"16 digits, capacity 7", "fedcba9876543210", 7, 1, ""},
      {"non-hex enters with its own code: g1", "g1", 1, 0, "71"},
      {"non-hex enters with its own code: zz", "zz", 1, 0, "1a"},
      {"empty text", "", 4, 0, ""},
      {"empty text, capacity 0", "", 0, 0, ""},
      {"one digit", "f", 1, 0, "f0"},
      {"three digits", "abc", 2, 0, "abc0"},
      {"five digits", "12345", 3, 0, "123450"},
      {"five digits, capacity 2", "12345", 2, 1, ""},
      {"odd count ending in a non-hex character", "12g", 2, 0, "1270"},
      {"200 digits", d200, 100, 0, d200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = exact_copy(c.text);
    // Exactly the capacity plus a guard area that must stay as it was.
    std::vector<uint8_t> out(c.capacity + 8, kUntouched);
    EXPECT_EQ(c.result, _convert_hex_char_key_to_bytes(text.get(), out.data(), c.capacity));
    const std::size_t written = c.written_hex.size() / 2;
    EXPECT_EQ(c.written_hex, hex(out.data(), written));
    // A refused row has written equal to 0, so this loop then covers the whole buffer and proves
    // that nothing was stored before the refusal.
    for (std::size_t i = written; i < out.size(); ++i) {
      ASSERT_EQ(kUntouched, out[i]) << "byte " << i << " written";
    }
  }
}

// Every path (the two fixed-length parsers and the pairwise conversion)
// reads an odd-length text as if a '0' followed its last digit.
TEST(ConvertHexCharKeyToBytes, OddLengthsAgreeOnEveryPath) {
  // The odd lengths up to 131 include the neighbours of both fixed key sizes: 63 and 65, 127 and
  // 129.
  for (std::size_t len = 1; len <= 131; len += 2) {
    SCOPED_TRACE("length " + std::to_string(len));
    const std::string text = hex_digits(len, static_cast<unsigned>(len));
    const std::vector<uint8_t> expected = velquora_test::unhex(text + "0");
    // Sized to the exact need, so the capacity has no slack: 65 digits get 33 bytes.
    std::vector<uint8_t> out(expected.size(), kUntouched);
    // The temporary copy lives until the end of the full expression, so its pointer stays valid
    // throughout the call.
    ASSERT_EQ(0u, _convert_hex_char_key_to_bytes(exact_copy(text).get(), out.data(),
                                                 static_cast<uint32_t>(out.size())));
    EXPECT_EQ(hex(expected), hex(out));
  }
}

TEST(HexKeyText, NullPointersAreRefused) {
  uint8_t key[64] = {};
  EXPECT_EQ(1u, GetPrivateKeyFromString(nullptr, "ab"));
  EXPECT_EQ(1u, GetPrivateKeyFromString(key, nullptr));
  EXPECT_EQ(1u, GetPublicKeyFromString(nullptr, "ab"));
  EXPECT_EQ(1u, GetPublicKeyFromString(key, nullptr));
  EXPECT_EQ(1u, _convert_hex_char_key_to_bytes(nullptr, key, sizeof key));
  // The capacity of 64 is ample for "ab", so the 1 can only come from the null pointer.
  EXPECT_EQ(1u, _convert_hex_char_key_to_bytes("ab", nullptr, sizeof key));
}

TEST(HexKeyText, PrintsNothing) {
  uint8_t key[64];
  const std::string out = velquora_test::stdout_of([&] {
    GetPrivateKeyFromString(key, "zz");
    GetPublicKeyFromString(key, "zz");
    _convert_hex_char_key_to_bytes("zzz", key, sizeof key);
    // "zzz" needs 2 bytes, so capacity 1 takes the refusal path, which must be as silent as the
    // successful calls.
    _convert_hex_char_key_to_bytes("zzz", key, 1);
  });
  EXPECT_EQ("", out);
}

}  // namespace
