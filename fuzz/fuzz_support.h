// Shared helpers of the fuzz targets: reading fields from the input, and a
// check that reports a broken property the way a crash is reported, so that
// libFuzzer keeps the input.
#ifndef VELQUORA_FUZZ_SUPPORT_H
#define VELQUORA_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velquora_fuzz {

// A property of the library that the input broke: report it and abort, so
// that libFuzzer saves the input as a crash.
[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::velquora_fuzz::broken(#cond, __FILE__, __LINE__))

// Reads fixed-size fields off the front of the input; a field that runs past
// the end is filled up with zeros, so that short inputs still reach the code.
class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  void bytes(uint8_t* out, std::size_t n) {
    const std::size_t have = n < size_ ? n : size_;
    if (have > 0) std::memcpy(out, data_, have);
    if (have < n) std::memset(out + have, 0, n - have);
    data_ += have;
    size_ -= have;
  }
  uint8_t byte() {
    uint8_t b;
    bytes(&b, 1);
    return b;
  }
  uint32_t u32() {
    uint8_t b[4];
    bytes(b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  // Everything that is left.
  std::vector<uint8_t> rest() {
    std::vector<uint8_t> out(data_, data_ + size_);
    data_ += size_;
    size_ = 0;
    return out;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
};

// A NUL-terminated copy of `text` in an allocation that ends with the NUL,
// so that AddressSanitizer sees any read past the terminator.
class ExactText {
 public:
  explicit ExactText(const std::string& text)
      : len_(text.size()), p_(static_cast<char*>(std::malloc(text.size() + 1))) {
    if (p_ == nullptr) std::abort();
    std::memcpy(p_, text.c_str(), text.size() + 1);
  }
  ~ExactText() { std::free(p_); }
  ExactText(const ExactText&) = delete;
  ExactText& operator=(const ExactText&) = delete;
  const char* get() const { return p_; }
  std::size_t size() const { return len_; }

 private:
  std::size_t len_;
  char* p_;
};

// A heap buffer of exactly `n` bytes filled with a marker, so that writes
// past its end are caught and untouched bytes can be told apart.
class ExactBuffer {
 public:
  static constexpr uint8_t kMarker = 0xa5;
  explicit ExactBuffer(std::size_t n) : n_(n), p_(static_cast<uint8_t*>(std::malloc(n ? n : 1))) {
    if (p_ == nullptr) std::abort();
    std::memset(p_, kMarker, n);
  }
  ~ExactBuffer() { std::free(p_); }
  ExactBuffer(const ExactBuffer&) = delete;
  ExactBuffer& operator=(const ExactBuffer&) = delete;
  uint8_t* get() { return p_; }
  const uint8_t* get() const { return p_; }
  std::size_t size() const { return n_; }
  bool untouched() const {
    for (std::size_t i = 0; i < n_; ++i) {
      if (p_[i] != kMarker) return false;
    }
    return true;
  }

 private:
  std::size_t n_;
  uint8_t* p_;
};

}  // namespace velquora_fuzz

#endif  // VELQUORA_FUZZ_SUPPORT_H
