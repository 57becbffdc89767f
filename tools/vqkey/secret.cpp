/*
 * Turns bytes into hex and back and draws random bytes, leaving digit checks and decoding to the
 * store's own functions so that both follow one rule.
 */
#include "secret.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "base/hex_encode.h"
#include "key_driver/store/store_records.h"

namespace vqkey {

bool is_hex_text(std::string_view text) noexcept {
  // The library's rule takes whole pairs of digits: an odd last character is
  // checked as a pair with itself.
  const std::size_t pairs = text.size() - text.size() % 2;
  // For "abc", "ab" is checked here and "cc" below; an empty text skips this and passes.
  if (pairs > 0 && !velquora::store::is_strict_hex(text.data(), pairs)) return false;
  if (pairs == text.size()) return true;
  const char last[2] = {text.back(), text.back()};
  return velquora::store::is_strict_hex(last, sizeof last);
}

std::string to_hex(const uint8_t* bytes, std::size_t n) {
  std::string out(2 * n, '\0');
  velquora::encode_hex(bytes, n, out.data());
  return out;
}

void to_hex(const uint8_t* bytes, std::size_t n, SecretText& out) {
  // Whole bytes only: as many as the capacity holds.
  const std::size_t encoded = 2 * n <= out.capacity() ? n : out.capacity() / 2;
  // With capacity 5 and n = 3, only 2 bytes are encoded, as 4 digits; a shorter size() is the only
  // sign.
  velquora::encode_hex(bytes, encoded, out.data());
  out.set_size(2 * encoded);
}

std::optional<std::vector<uint8_t>> from_hex(const std::string& text) {
  if (!velquora::store::is_strict_hex(text.data(), text.size())) return std::nullopt;
  const std::size_t n = velquora::store::decoded_length(text.size());
  // Refused here because the cast below would truncate a larger count.
  if (n > UINT32_MAX) return std::nullopt;
  std::vector<uint8_t> out(n);
  if (velquora::store::convert_hex_key(text.c_str(), out.data(), static_cast<uint32_t>(n)) !=
      velquora::store::StoreResult::ok) {
    return std::nullopt;
  }
  return out;
}

bool random_bytes(uint8_t* out, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t got = getrandom(out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    // A call may deliver fewer bytes than asked, so the loop continues after those received.
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace vqkey
