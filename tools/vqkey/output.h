// Where the tool's output goes.
//
// Standard output carries the tool's results and nothing else, so that
// `list --json` prints exactly one JSON document. The library's diagnostic
// lines reach the tool through its message handler: they are collected, and
// shown on standard error only with --verbose; a failure is reported with the
// tool's own cause line.
#ifndef VQKEY_OUTPUT_H
#define VQKEY_OUTPUT_H

#include <ostream>
#include <stdexcept>
#include <string>

namespace vqkey {

// Routes the library's lines to the tool; from then on they are collected.
void collect_library_messages();

// With `on`, every library line from now on is also written to standard
// error as it arrives, as "vqkey: library: <line>".
void show_library_messages(bool on);

// The last line the library reported since the last call of
// forget_library_messages(); empty when there was none.
std::string last_library_message();
void forget_library_messages();

// " (the library said: <line>)" for the last line, or nothing.
std::string library_said();

// A warning line on standard error: "vqkey: <subcommand>: warning: <text>".
void warn(const std::string& text);
// The subcommand named in warnings.
void set_subcommand_name(const std::string& name);

// The tool's results: standard output.
std::ostream& results();

// Flushes the results; false when they could not all be written.
bool flush_results();

// An operation that failed (exit status 1) or a usage error (exit status 2),
// with the one line that names the cause.
class Failure : public std::runtime_error {
 public:
  Failure(int exit_status, const std::string& cause)
      : std::runtime_error(cause), exit_status_(exit_status) {}
  int exit_status() const noexcept { return exit_status_; }

 private:
  int exit_status_;
};

// A signal that ends the command once its buffers are wiped: `cause` is the
// line to show, `signal` the one to end with.
class Interrupted : public std::runtime_error {
 public:
  Interrupted(int signal, const std::string& cause) : std::runtime_error(cause), signal_(signal) {}
  int signal() const noexcept { return signal_; }

 private:
  int signal_;
};

inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

[[noreturn]] inline void fail(const std::string& cause) { throw Failure(kExitFailed, cause); }
[[noreturn]] inline void usage_error(const std::string& cause) { throw Failure(kExitUsage, cause); }

// Writes the whole text to standard error at once, retrying short writes;
// for lines that must not interleave with the tool's other output.
void write_error(const std::string& text) noexcept;

}  // namespace vqkey

#endif  // VQKEY_OUTPUT_H
