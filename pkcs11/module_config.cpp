#include "pkcs11/module_config.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/unique_fd.h"

namespace velquora::pkcs11 {
namespace {

// A configuration file is a few lines; anything larger is not one.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// Returns a view into the caller's text, so it must not outlive that text. '\r' counts as blank,
// which lets files with CRLF line ends parse. For " a b " first is 1 and last is 3, giving
// substr(1, 3), "a b".
std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Starts from a fresh result, so settings parsed before the error are not handed out with it.
ConfigResult failed(std::string error) {
  ConfigResult result;
  result.error = std::move(error);
  return result;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Reads a whole configuration file, after checking who may have written it.
// `missing_is_empty`: a file that does not exist is no configuration.
ConfigResult read_file(const char* path, bool missing_is_empty, std::string& text) {
  const std::string where = std::string("configuration file ") + path;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the
  // regular-file test below then refuses. O_NOCTTY keeps a terminal from becoming the host's
  // controlling terminal.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // Only ENOENT counts as missing. A default file that exists but cannot be opened, with EACCES
    // for example, is still an error.
    if (errno == ENOENT && missing_is_empty) {
      ConfigResult none;
      none.ok = true;
      return none;
    }
    return failed(where + ": cannot be opened: " + std::strerror(errno));
  }
  struct stat st {};
  // The checks use the open descriptor, not the path, so they hold for the very file read below
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return failed(where + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return failed(where + ": not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return failed(where + ": owned by uid " + std::to_string(st.st_uid) +
                  ", neither root nor this process's user");
  }
  // Mode 0664 leaves 0020 after the mask and is refused; 0644 leaves 0 and passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return failed(where + ": writable by group or others (chmod go-w)");
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(where + ": cannot be read: " + std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after each append, so text can exceed the limit by at most one buffer before the call
    // fails. Exactly 65536 bytes are still accepted.
    if (text.size() > kMaxConfigBytes) return failed(where + ": larger than 64 KiB");
  }
  ConfigResult read;
  read.ok = true;
  return read;
}

}  // namespace

ConfigResult parse_config(std::string_view text, const std::string& default_store) {
  ConfigResult result;
  result.config.store_directory = default_store;
  bool seen_store = false;
  bool seen_log = false;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const auto end = text.find('\n');
    // A comment runs from its '#' to the end of the line, wherever it starts.
    const std::string_view line = trimmed(text.substr(0, std::min(end, text.find('#'))));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(line_number) + ": ";
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return failed(where + "expected \"name = value\"");
    const std::string_view name = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (name == "store_dir") {
      if (seen_store) return failed(where + "store_dir is set twice");
      if (!is_absolute(value)) return failed(where + "store_dir must be an absolute path");
      seen_store = true;
      result.config.store_directory = std::string(value);
    } else if (name == "log") {
      if (seen_log) return failed(where + "log is set twice");
      seen_log = true;
      if (value == "stderr") {
        result.config.log = LogTarget::standard_error;
      } else if (value == "none") {
        result.config.log = LogTarget::none;
      } else if (value == "syslog") {
        result.config.log = LogTarget::syslog;
      } else if (is_absolute(value)) {
        result.config.log = LogTarget::file;
        result.config.log_file = std::string(value);
      } else {
        return failed(where + "log must be stderr, none, syslog or an absolute path");
      }
    } else {
      return failed(where + "unknown setting \"" + std::string(name) +
                    "\" (known: store_dir, log)");
    }
  }
  result.ok = true;
  return result;
}

ConfigResult load_config(const char* store_variable, const char* config_variable,
                         const char* default_path, const std::string& default_store) {
  const bool named = config_variable != nullptr && *config_variable != '\0';
  const char* path = named ? config_variable : default_path;
  ConfigResult result;
  result.ok = true;
  result.config.store_directory = default_store;
  if (path != nullptr && *path != '\0') {
    std::string text;
    const ConfigResult read = read_file(path, !named, text);
    if (!read.ok) return read;
    result = parse_config(text, default_store);
    if (!result.ok) {
      result.error = std::string("configuration file ") + path + ", " + result.error;
      return result;
    }
  }
  if (store_variable != nullptr && *store_variable != '\0') {
    result.config.store_directory = store_variable;
  }
  return result;
}

// ---- The log -----------------------------------------------------------------------

namespace {

// Holds the log's lock for a scope.
class Held {
 public:
  explicit Held(pthread_mutex_t& mutex) noexcept : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~Held() { pthread_mutex_unlock(&mutex_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

constexpr char kStandardErrorPrefix[] = "velquora-pkcs11: ";

// Opens the log file for appending. Never through a symbolic link, and
// without waiting: a FIFO with no reader fails at once (ENXIO) instead of
// blocking C_Initialize, one with a reader is refused as no regular file.
// A file someone else owns is refused too: its owner would read every line.
bool open_log_file(const std::string& path, UniqueFd& out, std::string& error) {
  const std::string where = "log file " + path + ": ";
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                     0600));
  if (!fd) {
    error = where + "cannot be opened: " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = where + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = where + "not a regular file";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    error = where + "owned by uid " + std::to_string(st.st_uid) +
            ", neither root nor this process's user";
    return false;
  }
  out = std::move(fd);
  return true;
}

void write_all_parts(int fd, iovec* parts, int count) noexcept {
  // One write per line, so that lines of several processes appending to the
  // same file do not interleave; a short write (a full disk) is not retried.
  const ssize_t ignored = ::writev(fd, parts, count);
  static_cast<void>(ignored);
}

}  // namespace

MessageLog& MessageLog::instance() noexcept {
  // Built in static storage and never destroyed: no exit-time destructor
  // closes it under a thread still writing.
  alignas(MessageLog) static unsigned char storage[sizeof(MessageLog)];
  static MessageLog* const log = new (storage) MessageLog();
  return *log;
}

bool MessageLog::open(const ModuleConfig& config, std::string& error) {
  UniqueFd fd;
  if (config.log == LogTarget::file && !open_log_file(config.log_file, fd, error)) return false;
  {
    const Held held(mutex_);
    std::swap(fd_, fd);
    target_ = config.log;
  }
  return true;  // the file before, if any, closes here, outside the lock
}

void MessageLog::close() noexcept {
  UniqueFd old;
  const Held held(mutex_);
  std::swap(fd_, old);
  target_ = LogTarget::none;
}

void MessageLog::write(const char* line) noexcept {
  if (line == nullptr) return;
  char newline = '\n';
  const Held held(mutex_);
  switch (target_) {
    case LogTarget::none:
      return;
    case LogTarget::syslog:
      ::syslog(LOG_USER | LOG_NOTICE, "velquora-pkcs11: %s", line);
      return;
    case LogTarget::standard_error: {
      iovec parts[3] = {{const_cast<char*>(kStandardErrorPrefix), sizeof kStandardErrorPrefix - 1},
                        {const_cast<char*>(line), std::strlen(line)},
                        {&newline, 1}};
      write_all_parts(STDERR_FILENO, parts, 3);
      return;
    }
    case LogTarget::file: {
      if (!fd_) return;
      iovec parts[2] = {{const_cast<char*>(line), std::strlen(line)}, {&newline, 1}};
      write_all_parts(fd_.get(), parts, 2);
      return;
    }
  }
}

void MessageLog::after_fork_in_child() noexcept {
  // The parent's lock may have been held by a thread that does not exist
  // here: the lock is made anew, not taken.
  pthread_mutex_init(&mutex_, nullptr);
  fd_.reset();
  target_ = LogTarget::none;
}

void MessageLog::handler(const char* line, void* self) noexcept {
  if (self != nullptr) static_cast<MessageLog*>(self)->write(line);
}

// The message is passed as an argument and not as the format, because it can quote text from the
// file that contains '%'.
void report_config_error(const std::string& error) {
  ::syslog(LOG_USER | LOG_ERR, "velquora-pkcs11: %s", error.c_str());
}

}  // namespace velquora::pkcs11
