// Reference decoder of hex key text, written from the conversion rules and
// independent of the library's code: what the fuzz targets compare the
// library's bytes with.
#ifndef VELQUORA_FUZZ_HEX_REFERENCE_H
#define VELQUORA_FUZZ_HEX_REFERENCE_H

#include <cstddef>
#include <string>

namespace velquora_fuzz {

// Value of a hex digit, or -1.
inline int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The fixed-length parsers: n bytes, pairs while the text lasts, a
// character that is no digit (the terminator too) read as 0, zeros after.
inline std::string reference_fixed(const std::string& text, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n && 2 * i < text.size(); ++i) {
    const int hi = hex_digit(static_cast<unsigned char>(text[2 * i]));
    const int lo =
        2 * i + 1 < text.size() ? hex_digit(static_cast<unsigned char>(text[2 * i + 1])) : 0;
    out[i] = static_cast<char>((hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo));
  }
  return out;
}

// The pairwise conversion: a character that is no digit enters with its own
// code, a pair's byte is taken modulo 256, and an odd last character is the
// high nibble of the last byte.
inline std::string reference_pairwise(const std::string& text) {
  const auto value = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    const int d = hex_digit(c);
    return d < 0 ? unsigned(c) : unsigned(d);
  };
  std::string out((text.size() + 1) / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned hi = value(text[2 * i]);
    const unsigned lo = 2 * i + 1 < text.size() ? value(text[2 * i + 1]) : 0;
    out[i] = static_cast<char>((hi * 16 + lo) & 0xff);
  }
  return out;
}

// What _convert_hex_char_key_to_bytes writes for `text` when it fits.
inline std::string reference_decode(const std::string& text) {
  const std::size_t decoded = (text.size() + 1) / 2;
  return decoded == 32 || decoded == 64 ? reference_fixed(text, decoded) : reference_pairwise(text);
}

}  // namespace velquora_fuzz

#endif  // VELQUORA_FUZZ_HEX_REFERENCE_H
