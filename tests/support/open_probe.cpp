/*
 * Wrappers for openat, openat64, read and close forward to the real calls and track paths by
 * descriptor on the side. A qualifying open parks its path in a table, the first read moves it to
 * a list that take_read_opens() empties, and a close drops an unread one. One mutex guards both
 * table and list across threads.
 */
#include "support/open_probe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

template <typename Fn>
Fn next(const char* name) {
  auto fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  if (fn == nullptr) std::abort();
  return fn;
}

using OpenAtFn = int (*)(int, const char*, int, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using CloseFn = int (*)(int);

std::mutex opens_mutex;
std::vector<std::string> opens;
// The name each descriptor that the library opened for reading was opened
// by, until its first read (which makes it a read of that file) or close.
constexpr int kMaxFd = 1024;
std::string pending[kMaxFd];

// `caller` is a return address; dladdr() finds the loaded object containing it, so opens made by
// the test's own code are left out.
bool from_library(const void* caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libvelquora.so") != nullptr;
}

void note_open(int fd, const char* path, int flags, const void* caller) {
  if (fd < 0 || fd >= kMaxFd) return;
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_DIRECTORY | O_PATH)) != 0) return;
  if (!from_library(caller)) return;
  const std::lock_guard<std::mutex> held(opens_mutex);
  pending[fd] = path;
}

void note_read(int fd) {
  if (fd < 0 || fd >= kMaxFd) return;
  const std::lock_guard<std::mutex> held(opens_mutex);
  if (pending[fd].empty()) return;
  opens.push_back(std::move(pending[fd]));
  // A moved-from string has unspecified content; the clear guarantees that the next read finds no
  // name and adds no second entry.
  pending[fd].clear();
}

void forget(int fd) {
  if (fd < 0 || fd >= kMaxFd) return;
  const std::lock_guard<std::mutex> held(opens_mutex);
  pending[fd].clear();
}

mode_t mode_of(int flags, va_list args) {
  // O_TMPFILE includes the O_DIRECTORY bit, so all its bits are compared; otherwise a plain
  // directory open would seem to carry a mode, and va_arg would read an argument nobody passed.
  const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return has_mode ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

// Defined under their symbol names by asm labels: <fcntl.h> may declare
// openat() itself as another symbol (openat64 with 64-bit file offsets on
// 32-bit targets).
extern "C" int probe_openat(int dir, const char* path, int flags, ...) __asm__("openat");
extern "C" int probe_openat64(int dir, const char* path, int flags, ...) __asm__("openat64");

extern "C" int probe_openat(int dir, const char* path, int flags, ...) {
  static const OpenAtFn real = next<OpenAtFn>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  const int fd = real(dir, path, flags, mode);
  // The return address is taken here because inside note_open() it could point back into this
  // wrapper.
  note_open(fd, path, flags, __builtin_return_address(0));
  return fd;
}

extern "C" int probe_openat64(int dir, const char* path, int flags, ...) {
  static const OpenAtFn real = next<OpenAtFn>("openat64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  const int fd = real(dir, path, flags, mode);
  note_open(fd, path, flags, __builtin_return_address(0));
  return fd;
}

extern "C" ssize_t read(int fd, void* buffer, size_t n) {
  static const ReadFn real = next<ReadFn>("read");
  note_read(fd);
  return real(fd, buffer, n);
}

extern "C" int close(int fd) {
  static const CloseFn real = next<CloseFn>("close");
  // Must precede the real close: afterwards another thread's open could get the same number, and
  // its freshly noted name would be erased.
  forget(fd);
  return real(fd);
}

namespace velquora_test {

std::vector<std::string> take_read_opens() {
  const std::lock_guard<std::mutex> held(opens_mutex);
  std::vector<std::string> out;
  out.swap(opens);
  return out;
}

}  // namespace velquora_test
