#include "output.h"

#include <fcntl.h>
#include <mbedtls/platform_util.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <streambuf>
#include <string>

#include "velquora_messages.h"

namespace vqkey {
namespace {

// Writes all `len` bytes of `p` to `fd`, retrying short and interrupted
// writes; false when the descriptor takes no more.
bool write_all(int fd, const char* p, std::size_t len) noexcept {
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// An output stream buffer over a descriptor. Its buffer may hold exported
// key text, so it is wiped after every flush.
class DescriptorBuf : public std::streambuf {
 public:
  DescriptorBuf() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
  ~DescriptorBuf() override {
    sync();
    mbedtls_platform_zeroize(buffer_.data(), buffer_.size());
  }

  bool failed() const noexcept { return failed_; }

 protected:
  int_type overflow(int_type ch) override {
    // sync() empties the buffer, which makes room for ch. Called with eof there is no character to
    // store, and not_eof() still reports success.
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  int sync() override {
    // After a failed write nothing more is written: the results are lost.
    if (!failed_ && !write_all(fd_, pbase(), static_cast<std::size_t>(pptr() - pbase()))) {
      failed_ = true;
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

namespace {

struct LibraryMessages {
  std::mutex mutex;
  bool show = false;
  std::string last;
};

LibraryMessages& library_messages() {
  static LibraryMessages messages;
  return messages;
}

std::string& subcommand_name() {
  static std::string name;
  return name;
}

// The library's handler: may be called from several threads at once.
void on_library_line(const char* line, void*) noexcept {
  try {
    LibraryMessages& m = library_messages();
    // Held during write_error() too, so lines shown from different threads do not mix.
    const std::lock_guard<std::mutex> held(m.mutex);
    m.last = line;
    if (m.show) write_error("vqkey: library: " + m.last + "\n");
  } catch (...) {
    // Out of memory: the line is lost, the tool's own line still comes.
  }
}

}  // namespace

void collect_library_messages() { velquora_set_message_handler(on_library_line, nullptr); }

void show_library_messages(bool on) {
  LibraryMessages& m = library_messages();
  const std::lock_guard<std::mutex> held(m.mutex);
  m.show = on;
}

std::string last_library_message() {
  LibraryMessages& m = library_messages();
  const std::lock_guard<std::mutex> held(m.mutex);
  return m.last;
}

void forget_library_messages() {
  LibraryMessages& m = library_messages();
  const std::lock_guard<std::mutex> held(m.mutex);
  m.last.clear();
}

std::string library_said() {
  const std::string line = last_library_message();
  return line.empty() ? std::string() : " (the library said: " + line + ")";
}

void set_subcommand_name(const std::string& name) { subcommand_name() = name; }

void warn(const std::string& text) {
  const std::string& sub = subcommand_name();
  // Results printed so far must appear before the warning when both streams share a terminal.
  results().flush();
  write_error("vqkey: " + (sub.empty() ? std::string() : sub + ": ") + "warning: " + text + "\n");
}

std::ostream& results() {
  // The call completes the buffer's construction before the stream's, so at exit the stream is
  // destroyed first.
  static std::ostream stream(&result_buf());
  return stream;
}

bool flush_results() {
  results().flush();
  return !result_buf().failed() && results().good();
}

// A line on standard error that cannot be written has nowhere else to go.
void write_error(const std::string& text) noexcept {
  write_all(STDERR_FILENO, text.data(), text.size());
}

}  // namespace vqkey
