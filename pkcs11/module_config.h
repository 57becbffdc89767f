// Where the module finds its store and where its messages go.
//
// The module runs inside other programs, so it takes its settings from the
// environment and from a small configuration file, never from a command
// line:
//   VELQUORA_STORE_DIR    the store directory; wins over the file's store_dir
//   VELQUORA_PKCS11_CONF  the configuration file; without it, the one
//                         installed under the system configuration directory
//                         (velquora/pkcs11.conf), read only when it exists
// Neither variable is honoured in a host that runs with privileges its
// invoking user lacks (set-user-ID, set-group-ID, file capabilities): there
// the user would choose the store that the privileged process signs with and
// writes into.
// The file holds lines "name = value"; a '#' anywhere starts a comment that
// runs to the end of its line (so no value holds a '#'), and blank lines are
// skipped:
//   store_dir = /absolute/path   the store directory
//   log = stderr | none | syslog | /absolute/path/of/a/log/file
// Without a store directory the store is the one fixed at build time
// (VELQUORA_PKCS11_DEFAULT_STORE), never the process's working directory;
// without "log" the library's diagnostic lines and the module's own go to
// standard error.
#ifndef VELQUORA_PKCS11_MODULE_CONFIG_H
#define VELQUORA_PKCS11_MODULE_CONFIG_H

#include <pthread.h>

#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace velquora::pkcs11 {

enum class LogTarget { standard_error, none, syslog, file };

struct ModuleConfig {
  std::string store_directory;  // always an absolute path
  LogTarget log = LogTarget::standard_error;
  std::string log_file;  // the absolute path, for LogTarget::file
};

struct ConfigResult {
  bool ok = false;
  ModuleConfig config;
  std::string error;  // one line saying what is wrong and where, when !ok
};

// Parses the text of a configuration file; without a store_dir line the
// store is `default_store`. An unknown name, a name given twice, a line
// without '=', or a relative path is an error: a setting the module cannot
// honour must not silently fall back to another store.
ConfigResult parse_config(std::string_view text, const std::string& default_store);

// The settings of a module being initialized. `store_variable` and
// `config_variable` are the values of VELQUORA_STORE_DIR and
// VELQUORA_PKCS11_CONF as the host may honour them (null or empty when unset
// or not honoured); `default_path` is the installed file, which may be
// missing; `default_store` the store when neither names one. A file is read
// only when it is a regular file owned by root or by the effective user and
// writable by no one else: whoever can write it chooses the store and the
// log file.
ConfigResult load_config(const char* store_variable, const char* config_variable,
                         const char* default_path, const std::string& default_store);

// Where the library's diagnostic lines and the module's own go while the
// module is initialized: standard error, nowhere, syslog, or appended to a
// log file (created 0600; never opened through a symbolic link nor waited on;
// used only when it is a regular file owned by the effective user or root).
//
// There is one for the process, never destroyed: a thread released from the
// module's mutex (a key pair generation waiting on the store) may still be
// writing a line while another finalizes the module, and the library's
// handler may have been fetched just before it was pointed away. Its own
// lock is held only around a write and around the swap of its target, so
// a write never meets a closed or reused descriptor.
class MessageLog {
 public:
  static MessageLog& instance() noexcept;

  // Opens the target of `config` and makes it the log's, closing the one
  // before. False, with `error` set and the log unchanged, when the log file
  // cannot be used.
  bool open(const ModuleConfig& config, std::string& error);
  // Lines go nowhere, and the log file is closed.
  void close() noexcept;
  // Writes one line (without its newline) to the target.
  void write(const char* line) noexcept;

  // In a child just forked, where another thread of the parent may have held
  // the lock: makes the lock new and forgets the target, closing the log
  // file, without waiting for anything.
  void after_fork_in_child() noexcept;

  // The library's message handler, with the log as its user pointer.
  static void handler(const char* line, void* self) noexcept;

  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

 private:
  MessageLog() = default;
  ~MessageLog() = default;

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  LogTarget target_ = LogTarget::none;
  UniqueFd fd_;
};

// A configuration that stops C_Initialize goes to syslog: the module has no
// log of its own yet, and the configuration that would name it is unusable.
void report_config_error(const std::string& error);

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_MODULE_CONFIG_H
