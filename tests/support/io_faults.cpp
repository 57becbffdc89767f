/*
 * Stands in for four of the store's system calls so that a test can cut a write short, make a call
 * fail or kill the process at a chosen point. arm() sets the shared atomics and then swaps the
 * table entries; the replacements read those atomics on each call and forward through libc(). Both
 * write replacements take their decision from apply_write_fault, and so share one counter.
 */
#include "support/io_faults.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "key_driver/store/system_calls.h"

namespace {

namespace sys = velquora::sys;
using velquora_test::io::Fault;

std::atomic<Fault> armed{Fault::none};
std::atomic<int> armed_error{0};
// Counts write and pwrite together, over all test files rather than per file, since the last
// arm().
std::atomic<int> writes_seen{0};

const sys::SystemCalls& libc() { return sys::libc_calls(); }

// Whether `fd` is a file of a test directory.
bool is_test_file(int fd) {
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminator, so one byte is kept back for it.
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return std::strstr(path, "/velquora-test-") != nullptr;
}

bool is_directory(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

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
  // A short count, not an error: of 100 bytes 50 are written, and a caller that comes back for the
  // rest meets the ENOSPC below. A single byte is written whole, since half of it would round to
  // 0.
  if (fault == Fault::disk_full_once && seen == 0)
    return static_cast<ssize_t>(n / 2 > 0 ? n / 2 : 1);
  if (fault == Fault::disk_full_once && seen == 1) {
    errno = ENOSPC;
    return -1;
  }
  return static_cast<ssize_t>(n);
}

ssize_t faulty_write(int fd, const void* buf, size_t n) {
  const ssize_t pass =
      apply_write_fault(fd, n, [&](size_t part) { (void)libc().write(fd, buf, part); });
  if (pass < 0) return -1;
  return libc().write(fd, buf, static_cast<size_t>(pass));
}

ssize_t faulty_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  const ssize_t pass =
      apply_write_fault(fd, n, [&](size_t part) { (void)libc().pwrite(fd, buf, part, offset); });
  if (pass < 0) return -1;
  return libc().pwrite(fd, buf, static_cast<size_t>(pass), offset);
}

int faulty_fsync(int fd) {
  const Fault fault = armed.load();
  // The kill comes before the forwarding, so the sync itself is never done.
  if (fault == Fault::kill_at_directory_sync && is_directory(fd) && is_test_file(fd))
    raise(SIGKILL);
  if (fault == Fault::kill_at_file_sync && !is_directory(fd) && is_test_file(fd)) raise(SIGKILL);
  return libc().fsync(fd);
}

// A save creates its temporary file with openat(O_CREAT | O_EXCL).
int faulty_openat(int dir, const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0 && armed.load() == Fault::no_temp_file) {
    errno = armed_error.load();
    return -1;
  }
  return libc().openat(dir, path, flags, mode);
}

}  // namespace

namespace velquora_test::io {

void arm(Fault fault, int error) {
  writes_seen.store(0);
  armed_error.store(error);
  // Stored after the counter and the errno, so a replacement that sees the fault finds both ready.
  armed.store(fault);
  sys::SystemCalls& table = sys::calls();
  table.write = faulty_write;
  table.pwrite = faulty_pwrite;
  table.fsync = faulty_fsync;
  table.openat = faulty_openat;
}

void disarm() {
  // Cleared first, so a call that still reaches a replacement is passed through.
  armed.store(Fault::none);
  sys::SystemCalls& table = sys::calls();
  table.write = libc().write;
  table.pwrite = libc().pwrite;
  table.fsync = libc().fsync;
  table.openat = libc().openat;
}

}  // namespace velquora_test::io
