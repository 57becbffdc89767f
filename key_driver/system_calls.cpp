#include "system_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace velquora::sys {
namespace {

// open() and mkostemp() are wrapped for their fixed signatures; the others
// are the C library's functions themselves.
int open_file(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int make_temp_file(char* name_template, int flags) { return ::mkostemp(name_template, flags); }

const SystemCalls kLibc = {
    open_file, ::read,         ::write,  ::pwrite, ::fsync,  ::ftruncate, ::fstat, ::stat,
    ::flock,   make_temp_file, ::fchown, ::fchmod, ::rename, ::unlink,    ::sleep,
};

SystemCalls table = kLibc;

}  // namespace

SystemCalls& calls() noexcept { return table; }

const SystemCalls& libc_calls() noexcept { return kLibc; }

}  // namespace velquora::sys
