#include "key_driver/store/hex_text.h"

#include "ecc/p256_point.h"

#include <mbedtls/platform_util.h>

#include <cstdlib>
#include <cstring>

#include "velquora_key_management_utils.h"

namespace velquora::store {
namespace {

// Nibble as the fixed-length parsers read it: the hex digit value, or 0 for
// any other character, the terminator included.
uint8_t nibble(char ch) noexcept {
  const auto c = static_cast<unsigned char>(ch);
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

uint8_t CharsToNumber(char ch1, char ch2) noexcept {
  return static_cast<uint8_t>(nibble(ch1) * 16 + nibble(ch2));
}

}  // namespace

void parse_fixed_length(uint8_t* key, const char* string, std::size_t len) noexcept {
  bool string_completed = false;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (string_completed) {
      key[i] = 0;
      continue;
    }
    const char ch1 = string[pos];
    const char ch2 = ch1 == '\0' ? '\0' : string[pos + 1];
    if (ch1 == '\0' || ch2 == '\0') string_completed = true;
    key[i] = CharsToNumber(ch1, ch2);
    pos += 2;
  }
}

namespace {

// Value of a character in the pairwise conversion: hex digits their value,
// any other character its own code.
uint8_t pair_value(uint8_t c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return c;
}

// Converts the working copy in place: byte k becomes the low 8 bits of
// value(2k) * 16 + value(2k + 1). A pair's byte lands at or before the pair's
// first position, which has just been read, so nothing still to be read is
// disturbed. With an odd count the last character is the high nibble of the
// last byte and its low nibble is 0, as in the fixed-length parsers.
void char2bytes(uint8_t* in_array, std::size_t in_array_size) noexcept {
  for (std::size_t i = 0; i < in_array_size; ++i) {
    in_array[i] = pair_value(in_array[i]);
    if (i % 2 == 1) in_array[i / 2] = static_cast<uint8_t>(in_array[i - 1] * 16 + in_array[i]);
  }
  if (in_array_size % 2 == 1) {
    const std::size_t last = in_array_size - 1;
    in_array[last / 2] = static_cast<uint8_t>(in_array[last] * 16);
  }
}

// Heap scratch for key text, wiped before it is released.
class WipedHeapBytes {
 public:
  explicit WipedHeapBytes(std::size_t len) noexcept
      : bytes_(static_cast<uint8_t*>(std::malloc(len))), len_(len) {}
  ~WipedHeapBytes() {
    if (bytes_ != nullptr) {
      mbedtls_platform_zeroize(bytes_, len_);
      std::free(bytes_);
    }
  }
  WipedHeapBytes(const WipedHeapBytes&) = delete;
  WipedHeapBytes& operator=(const WipedHeapBytes&) = delete;
  uint8_t* get() const noexcept { return bytes_; }

 private:
  uint8_t* bytes_;
  std::size_t len_;
};

}  // namespace

StoreResult convert_hex_key(const char* keyContent, uint8_t* raw_key,
                            uint32_t raw_key_buf_len) noexcept {
  const std::size_t key_len_hex = std::strlen(keyContent);
  const std::size_t key_len_bytes = decoded_length(key_len_hex);
  if (key_len_bytes > raw_key_buf_len) return StoreResult::failed;
  // The two lengths read as the fixed-length parsers read them: a private key
  // (a P-256 scalar or a 32-byte symmetric key) and a raw public key X || Y.
  if (key_len_bytes == ECC_P256_BYTES || key_len_bytes == ecc::kRawPublicKeyBytes) {
    parse_fixed_length(raw_key, keyContent, key_len_bytes);
    return StoreResult::ok;
  }
  if (key_len_hex == 0) return StoreResult::ok;

  WipedHeapBytes tmp_key(key_len_hex);
  if (tmp_key.get() == nullptr) return StoreResult::failed;
  std::memcpy(tmp_key.get(), keyContent, key_len_hex);
  char2bytes(tmp_key.get(), key_len_hex);
  std::memcpy(raw_key, tmp_key.get(), key_len_bytes);
  return StoreResult::ok;
}

bool is_strict_hex(const char* text, std::size_t len) noexcept {
  if (len == 0 || len % 2 != 0) return false;
  for (std::size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

}  // namespace velquora::store
