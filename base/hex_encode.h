// Bytes to hex text: two lowercase digits a byte, most significant nibble
// first, the form the key files and every printed key, tag and serial take.
// The one encoder of the library, the tool and the PKCS#11 module.
#ifndef VELQUORA_HEX_ENCODE_H
#define VELQUORA_HEX_ENCODE_H

#include <cstddef>
#include <cstdint>

namespace velquora {

// Writes the 2 * `len` digits of `bytes` to `out`, which holds at least that
// many characters; no terminator is written. Nothing of `bytes` goes
// anywhere else, so `out` may be wiped scratch for key text.
inline void encode_hex(const uint8_t* bytes, std::size_t len, char* out) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
}

}  // namespace velquora

#endif  // VELQUORA_HEX_ENCODE_H
