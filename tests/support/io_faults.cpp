// The stand-ins below are defined under their own names, both the plain
// and the 64-bit offset ones: with 64-bit offsets the C library's headers
// would rename the plain declarations to the others.
#undef _FILE_OFFSET_BITS

#include "support/io_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

std::atomic<velquora_test::io::Fault> armed{velquora_test::io::Fault::none};
std::atomic<int> armed_error{0};
std::atomic<int> writes_seen{0};

template <typename Fn>
Fn next(const char* name) {
  void* sym = dlsym(RTLD_NEXT, name);
  if (sym == nullptr) std::abort();
  return reinterpret_cast<Fn>(sym);
}

// Whether `fd` is a file of a test directory.
bool is_test_file(int fd) {
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return std::strstr(path, "/velquora-test-") != nullptr;
}

bool is_directory(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

using velquora_test::io::Fault;

// What a write of `n` bytes to `fd` does under the armed fault: the number
// of bytes to pass on, or -1 to fail with ENOSPC. Kills the process where the
// fault says so, after `write_part` has written the part.
template <typename WritePart>
ssize_t apply_write_fault(int fd, size_t n, WritePart&& write_part) {
  const Fault fault = armed.load();
  if ((fault != Fault::kill_in_write && fault != Fault::disk_full_once) || !is_test_file(fd)) {
    return static_cast<ssize_t>(n);
  }
  const int seen = writes_seen.fetch_add(1);
  if (fault == Fault::kill_in_write && seen == 0) {
    write_part(n / 2 > 0 ? n / 2 : 1);
    raise(SIGKILL);
  }
  if (fault == Fault::disk_full_once && seen == 0)
    return static_cast<ssize_t>(n / 2 > 0 ? n / 2 : 1);
  if (fault == Fault::disk_full_once && seen == 1) {
    errno = ENOSPC;
    return -1;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

namespace velquora_test::io {

void arm(Fault fault, int error) {
  writes_seen.store(0);
  armed_error.store(error);
  armed.store(fault);
}

void disarm() { armed.store(Fault::none); }

}  // namespace velquora_test::io

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  const ssize_t pass = apply_write_fault(fd, n, [&](size_t part) { real(fd, buf, part); });
  if (pass < 0) return -1;
  return real(fd, buf, static_cast<size_t>(pass));
}

size_t fwrite(const void* buf, size_t size, size_t count, FILE* stream) {
  static const auto real = next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
  const size_t n = size * count;
  if (n == 0) return real(buf, size, count, stream);
  const ssize_t pass = apply_write_fault(fileno(stream), n, [&](size_t part) {
    real(buf, 1, part, stream);
    fflush(stream);
  });
  if (pass < 0) return 0;
  if (static_cast<size_t>(pass) < n) return real(buf, 1, static_cast<size_t>(pass), stream) / size;
  return real(buf, size, count, stream);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const ssize_t pass = apply_write_fault(fd, n, [&](size_t part) { real(fd, buf, part, offset); });
  if (pass < 0) return -1;
  return real(fd, buf, static_cast<size_t>(pass), offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  const ssize_t pass = apply_write_fault(fd, n, [&](size_t part) { real(fd, buf, part, offset); });
  if (pass < 0) return -1;
  return real(fd, buf, static_cast<size_t>(pass), offset);
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  const Fault fault = armed.load();
  if (fault == Fault::kill_at_directory_sync && is_directory(fd) && is_test_file(fd))
    raise(SIGKILL);
  if (fault == Fault::kill_at_file_sync && !is_directory(fd) && is_test_file(fd)) raise(SIGKILL);
  return real(fd);
}

// A save creates its temporary file with openat(O_CREAT | O_EXCL).
int create_fault_or(int (*real)(int, const char*, int, ...), int dir, const char* path, int flags,
                    va_list args) {
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
  if ((flags & O_CREAT) != 0 && armed.load() == Fault::no_temp_file) {
    errno = armed_error.load();
    return -1;
  }
  return real(dir, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  const int fd = create_fault_or(real, dir, path, flags, args);
  va_end(args);
  return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  va_list args;
  va_start(args, flags);
  const int fd = create_fault_or(real, dir, path, flags, args);
  va_end(args);
  return fd;
}

}  // extern "C"
