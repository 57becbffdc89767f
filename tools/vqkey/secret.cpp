#include "secret.h"

#include <sys/random.h>

#include <cerrno>

namespace vqkey {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char ch) noexcept {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

bool is_hex_text(std::string_view text) noexcept {
  for (char ch : text) {
    if (digit_value(ch) < 0) return false;
  }
  return true;
}

std::string to_hex(const uint8_t* bytes, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

void to_hex(const uint8_t* bytes, std::size_t n, SecretText& out) {
  const std::size_t chars = 2 * n <= out.capacity() ? 2 * n : out.capacity() & ~std::size_t{1};
  char* p = out.data();
  for (std::size_t i = 0; i < chars / 2; ++i) {
    p[2 * i] = kDigits[bytes[i] >> 4];
    p[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  out.set_size(chars);
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit_value(text[2 * i]);
    const int lo = digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

bool equal_in_constant_time(const uint8_t* a, const uint8_t* b, std::size_t n) noexcept {
  uint8_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

bool random_bytes(uint8_t* out, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t got = getrandom(out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace vqkey
