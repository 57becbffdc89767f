// Where the tool's output goes.
//
// The library writes its diagnostic lines to standard output, as it does for
// every client. The tool's own results must stay apart from them, so that
// `list --json` prints exactly one JSON document: at start-up the original
// standard output is duplicated for the results, and descriptor 1 is then
// pointed at standard error, where the library's lines land.
#ifndef VQKEY_OUTPUT_H
#define VQKEY_OUTPUT_H

#include <ostream>
#include <stdexcept>
#include <string>

namespace vqkey {

// Sets the descriptors up; false (with errno set) when that fails.
bool redirect_library_output();

// The tool's results: the original standard output.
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

inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

[[noreturn]] inline void fail(const std::string& cause) { throw Failure(kExitFailed, cause); }
[[noreturn]] inline void usage_error(const std::string& cause) { throw Failure(kExitUsage, cause); }

}  // namespace vqkey

#endif  // VQKEY_OUTPUT_H
