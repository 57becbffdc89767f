// Where the module finds its store and where its messages go.
//
// The module runs inside other programs, so it takes its settings from the
// environment and from a small configuration file, never from a command
// line:
//   VELQUORA_STORE_DIR    the store directory; wins over the file's store_dir
//   VELQUORA_PKCS11_CONF  the configuration file; without it, the one
//                         installed under the system configuration directory
//                         (velquora/pkcs11.conf), read only when it exists
// The file holds lines "name = value"; blank lines and lines starting with
// '#' are skipped:
//   store_dir = /absolute/path   the store directory
//   log = none | syslog | /absolute/path/of/a/log/file
// Without a store directory the store is the process's working directory;
// without "log" the library's diagnostic lines go nowhere (the module never
// writes to its host's standard output or error).
#ifndef VELQUORA_PKCS11_MODULE_CONFIG_H
#define VELQUORA_PKCS11_MODULE_CONFIG_H

#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace velquora::pkcs11 {

enum class LogTarget { none, syslog, file };

struct ModuleConfig {
  std::optional<std::string> store_directory;  // none: the working directory
  LogTarget log = LogTarget::none;
  std::string log_file;  // the absolute path, for LogTarget::file
};

struct ConfigResult {
  bool ok = false;
  ModuleConfig config;
  std::string error;  // one line saying what is wrong and where, when !ok
};

// Parses the text of a configuration file. An unknown name, a name given
// twice, a line without '=', or a relative path is an error: a setting the
// module cannot honour must not silently fall back to another store.
ConfigResult parse_config(std::string_view text);

// The settings of a module being initialized. `store_variable` and
// `config_variable` are the values of VELQUORA_STORE_DIR and
// VELQUORA_PKCS11_CONF (null or empty when unset); `default_path` is the
// installed file, which may be missing. A file is read only when it is a
// regular file owned by root or by the effective user and writable by no one
// else: whoever can write it chooses the store and the log file.
ConfigResult load_config(const char* store_variable, const char* config_variable,
                         const char* default_path);

// Where the library's diagnostic lines go while the module is initialized:
// nowhere, to syslog, or appended to a log file (created 0600, never opened
// through a symbolic link). `handler` is the library's message handler, with
// the MessageLog as its user pointer.
class MessageLog {
 public:
  // False, with `error` set, when the log file cannot be opened.
  bool open(const ModuleConfig& config, std::string& error);
  void close() noexcept;
  static void handler(const char* line, void* self) noexcept;

 private:
  LogTarget target_ = LogTarget::none;
  UniqueFd fd_;
};

// A configuration that stops C_Initialize goes to syslog: the module has no
// log of its own yet and must not write to its host's standard error.
void report_config_error(const std::string& error);

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_MODULE_CONFIG_H
