#include "output.h"

#include <fcntl.h>
#include <mbedtls/platform_util.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <streambuf>

namespace vqkey {
namespace {

// An output stream buffer over a descriptor. Its buffer may hold exported
// key text, so it is wiped after every flush.
class DescriptorBuf : public std::streambuf {
 public:
  DescriptorBuf() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
  ~DescriptorBuf() override {
    sync();
    mbedtls_platform_zeroize(buffer_.data(), buffer_.size());
  }

  void attach(int fd) noexcept { fd_ = fd; }
  bool failed() const noexcept { return failed_; }

 protected:
  int_type overflow(int_type ch) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  int sync() override {
    const char* p = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    while (left > 0 && !failed_) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    mbedtls_platform_zeroize(buffer_.data(), buffer_.size());
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return failed_ ? -1 : 0;
  }

 private:
  std::array<char, 4096> buffer_{};
  int fd_ = STDOUT_FILENO;
  bool failed_ = false;
};

DescriptorBuf& result_buf() {
  static DescriptorBuf buf;
  return buf;
}

}  // namespace

bool redirect_library_output() {
  const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) return false;
  std::fflush(stdout);
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return false;
  // The library's lines then reach standard error one by one, in order with
  // the tool's own messages.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  result_buf().attach(saved);
  return true;
}

std::ostream& results() {
  static std::ostream stream(&result_buf());
  return stream;
}

bool flush_results() {
  results().flush();
  return !result_buf().failed() && results().good();
}

}  // namespace vqkey
