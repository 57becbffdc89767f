// The system calls through which the key store reaches its files, its
// locks and its clock. They all go through one table so that a test can
// replace an entry (fail a call, stop the process at a chosen call, skip the
// 5-second wait, run the lock's bounded wait on a clock of its own) without
// knowing how the C library names the call under _FORTIFY_SOURCE or 64-bit
// file offsets. The table starts out with the C library's own functions; in
// the library only set_writer_wait (store_records.h), through which the tool
// announces the adder's wait, changes an entry.
#ifndef VELQUORA_SYSTEM_CALLS_H
#define VELQUORA_SYSTEM_CALLS_H

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

namespace velquora::sys {

struct SystemCalls {
  int (*openat)(int dir_fd, const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, std::size_t n);
  ssize_t (*write)(int fd, const void* buffer, std::size_t n);
  ssize_t (*pwrite)(int fd, const void* buffer, std::size_t n, off_t offset);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatat)(int dir_fd, const char* path, struct stat* st, int flags);
  int (*flock)(int fd, int operation);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*flistxattr)(int fd, char* list, std::size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, std::size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, std::size_t size, int flags);
  int (*fremovexattr)(int fd, const char* name);
  int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);
  int (*unlinkat)(int dir_fd, const char* path, int flags);
  unsigned (*sleep)(unsigned seconds);
  // The wait for a lock another process holds: the monotonic clock it is
  // bounded by, and the short pauses between its tries.
  int (*clock_gettime)(clockid_t clock, struct timespec* now);
  int (*nanosleep)(const struct timespec* pause, struct timespec* left);
};

// The process's table. A test may replace entries while no store operation
// runs; the library only reads it.
SystemCalls& calls() noexcept;

// The C library's own functions, for a test to restore or to forward to.
const SystemCalls& libc_calls() noexcept;

}  // namespace velquora::sys

#endif  // VELQUORA_SYSTEM_CALLS_H
