// Hex key text: two characters a byte, most significant nibble first.
#ifndef VELQUORA_HEX_TEXT_H
#define VELQUORA_HEX_TEXT_H

#include <cstddef>
#include <cstdint>

#include "key_driver/store/store.h"

namespace velquora::store {

// Bytes a key text of `key_len_hex` characters decodes to: two characters a
// byte, rounded up.
constexpr std::size_t decoded_length(std::size_t key_len_hex) noexcept {
  return key_len_hex / 2 + key_len_hex % 2;
}

// Writes exactly `len` bytes: pairs of characters while the text lasts, then
// zeros; a character that is no hex digit reads as 0. The text is never read
// past its terminator.
void parse_fixed_length(uint8_t* key, const char* string, std::size_t len) noexcept;

// Decodes `keyContent` into `raw_key`, which holds `raw_key_buf_len` bytes:
// 32- and 64-byte keys as parse_fixed_length reads them, other lengths pair
// by pair, where a character that is no hex digit counts with its own code.
// Failed when the decoded key does not fit or memory runs out.
StoreResult convert_hex_key(const char* keyContent, uint8_t* raw_key,
                            uint32_t raw_key_buf_len) noexcept;

// True when `text` is not empty, of even length, and only hex digits: text
// that decodes the same way under every rule above.
bool is_strict_hex(const char* text, std::size_t len) noexcept;

}  // namespace velquora::store

#endif  // VELQUORA_HEX_TEXT_H
