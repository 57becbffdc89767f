#include "key_driver/store/system_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace velquora::sys {
namespace {

// openat() is wrapped for its fixed signature; the others are the C
// library's functions themselves.
int open_at(int dir_fd, const char* path, int flags, mode_t mode) {
  return ::openat(dir_fd, path, flags, mode);
}

// Both are constant-initialized, so the table holds the C library's
// functions before any code runs, whatever order static objects are made in.
constexpr SystemCalls kLibc = {
    open_at,     ::read,      ::write,        ::pwrite,   ::fsync,    ::ftruncate,
    ::fstat,     ::fstatat,   ::flock,        ::fchown,   ::fchmod,   ::flistxattr,
    ::fgetxattr, ::fsetxattr, ::fremovexattr, ::renameat, ::unlinkat, ::sleep,
    ::clock_gettime, ::nanosleep,
};

constinit SystemCalls table = kLibc;

}  // namespace

SystemCalls& calls() noexcept { return table; }

const SystemCalls& libc_calls() noexcept { return kLibc; }

}  // namespace velquora::sys
