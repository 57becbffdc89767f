// Precondition checks that stay active in every build type.
//
// The standard assert() disappears under NDEBUG, which CMake's Release build
// defines; a violated precondition of this library must stop the process in
// every build, so it has a check of its own that reports the way glibc's
// assert does and aborts.
#ifndef VELQUORA_KEY_CHECK_H
#define VELQUORA_KEY_CHECK_H

namespace velquora {

[[noreturn]] void check_failed(const char* expr, const char* file, unsigned line,
                               const char* function) noexcept;

}  // namespace velquora

#define VELQUORA_CHECK(expr)                                                             \
  (static_cast<bool>(expr) ? void(0)                                                     \
                           : ::velquora::check_failed(#expr, __FILE__, __LINE__, __func__))

#endif  // VELQUORA_KEY_CHECK_H
