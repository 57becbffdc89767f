// Bytes of a key file, read or serialised: a private key file holds key
// text, so the buffer is wiped before it is released.
#ifndef VELQUORA_SECRET_BYTES_H
#define VELQUORA_SECRET_BYTES_H

#include <mbedtls/platform_util.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "key_driver/store/system_calls.h"

namespace velquora::store {

// Key file content, read or serialised: a private key file holds key text,
// so every buffer it passes through is wiped before it is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  ~SecretBytes() { release(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  const unsigned char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  bool append(const void* bytes, std::size_t n) noexcept {
    if (!reserve(n)) return false;
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
    return true;
  }

  // Ends the bytes with a zero byte that size() does not count: the parser,
  // which reads the bytes in place, checks for it at their end.
  bool terminate() noexcept {
    if (!reserve(1)) return false;
    data_[size_] = 0;
    return true;
  }

  // Makes room for `total` bytes in all, in one allocation.
  bool reserve_total(std::size_t total) noexcept { return total <= capacity_ || grow_to(total); }

  // Appends everything that can be read from `fd`, at most `limit` bytes in
  // all: false when the file holds more, or a read fails.
  // Room already reserved is filled first: a caller that reserved the
  // file's size and a little more reads it without the buffer growing.
  bool append_from(int fd, long limit) noexcept {
    for (;;) {
      if (capacity_ - size_ < 2 && !reserve(4096)) return false;
      const ssize_t n = sys::calls().read(fd, data_ + size_, capacity_ - size_);
      if (n == 0) return true;
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      size_ += static_cast<std::size_t>(n);
      if (size_ > static_cast<std::size_t>(limit)) return false;
    }
  }

 private:
  bool reserve(std::size_t more) noexcept {
    if (more <= capacity_ - size_) return true;
    if (more > SIZE_MAX / 2 - size_) return false;
    std::size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
    while (capacity - size_ < more) capacity *= 2;
    return grow_to(capacity);
  }
  bool grow_to(std::size_t capacity) noexcept {
    auto* grown = static_cast<unsigned char*>(std::malloc(capacity));
    if (grown == nullptr) return false;
    if (size_ > 0) std::memcpy(grown, data_, size_);
    release();
    data_ = grown;
    capacity_ = capacity;
    return true;
  }
  void release() noexcept {
    if (data_ == nullptr) return;
    mbedtls_platform_zeroize(data_, capacity_);
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }

  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace velquora::store

#endif  // VELQUORA_SECRET_BYTES_H
