#include "base/key_check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velquora {

void check_failed(const char* expr, const char* file, unsigned line,
                  const char* function) noexcept {
  // The library's own diagnostics go to standard output; make sure they are
  // out before the process stops.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
               file, line, function, expr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace velquora
