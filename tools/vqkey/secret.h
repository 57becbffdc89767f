// Buffers for key material and hex text.
#ifndef VQKEY_SECRET_H
#define VQKEY_SECRET_H

#include <mbedtls/platform_util.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wiped_bytes.h"

namespace vqkey {

// Fixed-size scratch for keys and secrets: the library's own type.
using velquora::WipedBytes;

// Key text of up to a fixed capacity, NUL-terminated, wiped when it goes out
// of scope. Its storage is allocated once and never moves.
class SecretText {
 public:
  explicit SecretText(std::size_t capacity) : storage_(capacity + 1, '\0') {}
  ~SecretText() { mbedtls_platform_zeroize(storage_.data(), storage_.size()); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  std::size_t capacity() const noexcept { return storage_.size() - 1; }
  std::size_t size() const noexcept { return size_; }
  const char* c_str() const noexcept { return storage_.data(); }
  char* data() noexcept { return storage_.data(); }
  std::string_view view() const noexcept { return {storage_.data(), size_}; }

  // Sets the length after the text was written into data(); clamps to the
  // capacity and terminates.
  void set_size(std::size_t n) noexcept {
    size_ = n < capacity() ? n : capacity();
    storage_[size_] = '\0';
  }

 private:
  std::vector<char> storage_;
  std::size_t size_ = 0;
};

// True when every character of `text` is a hex digit, by the library's rule
// for key text (an empty text too).
bool is_hex_text(std::string_view text) noexcept;

// Hex of public values (tags, signatures, public keys, uids).
std::string to_hex(const uint8_t* bytes, std::size_t n);

// Hex of key bytes into `out`, which holds 2 * n characters and a NUL.
void to_hex(const uint8_t* bytes, std::size_t n, SecretText& out);

// Bytes of public hex text (signatures, tags, peer keys, counter values),
// decoded by the library's key text decoder; nothing for an empty text, an
// odd length or a character that is not a hex digit.
std::optional<std::vector<uint8_t>> from_hex(const std::string& text);

// Random bytes from the kernel; false when none can be had.
bool random_bytes(uint8_t* out, std::size_t n) noexcept;

}  // namespace vqkey

#endif  // VQKEY_SECRET_H
