/*
 * Takes over the process's file calls so that tests decide what the random devices deliver.
 * Constructing a FakeRandomDevice stores its plan in one process-wide state and switches the fake
 * on; open then hands out real descriptors and remembers them, read serves planned bytes on those,
 * and close forgets them. Other calls pass to the next definition of the same name, found through
 * dlsym. A mutex guards the state. Because that state is shared, only one fake may exist at a
 * time: a second would overwrite the first one's plan and record.
 */
#include "ecc/fake_random_device.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>

extern "C" ssize_t __read_chk(int fd, void* buf, size_t nbytes, size_t buflen);

namespace ecc_test {
namespace {

using OpenFn = int (*)(const char*, int, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using ReadChkFn = ssize_t (*)(int, void*, size_t, size_t);
using CloseFn = int (*)(int);

// The C library's function of that name: the next definition after ours.
template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

OpenFn real_open() {
  // The static makes the lookup run once, on first use, even when several threads arrive together.
  static const OpenFn f = next_definition<OpenFn>("open");
  return f;
}
ReadFn real_read() {
  static const ReadFn f = next_definition<ReadFn>("read");
  return f;
}
CloseFn real_close() {
  static const CloseFn f = next_definition<CloseFn>("close");
  return f;
}

// The mutex guards all the other members. fds holds the descriptors handed out and not yet closed;
// next is the index in plan.bytes of the first byte not yet served.
struct State {
  std::mutex mutex;
  DevicePlan plan;
  DeviceRecord record;
  std::set<int> fds;
  std::size_t next = 0;
};
State& state() {
  static State s;
  return s;
}
// Tested before the mutex is taken, so that calls made while no fake exists never touch the state.
std::atomic<bool> g_active{false};

bool is_device(const char* path) {
  return path != nullptr &&
         (std::strcmp(path, "/dev/urandom") == 0 || std::strcmp(path, "/dev/random") == 0);
}

int fake_open(const char* path, int flags) {
  State& s = state();
  const std::lock_guard<std::mutex> lock(s.mutex);
  s.record.open_paths.emplace_back(path);
  s.record.open_flags.push_back(flags);
  const bool opens =
      std::strcmp(path, "/dev/urandom") == 0 ? s.plan.urandom_opens : s.plan.random_opens;
  if (!opens) {
    errno = s.plan.open_errno;
    return -1;
  }
  // A real descriptor, so that a forgotten close shows as a leak here and
  // nothing else in the process can be handed the same number meanwhile; of
  // the kind the plan says, so that the library's check of what it opened
  // sees that kind.
  const Standing is = std::strcmp(path, "/dev/urandom") == 0 ? s.plan.urandom_is : s.plan.random_is;
  const char* stand_in = is == Standing::kernel_device  ? path
                         : is == Standing::regular_file ? "/proc/self/exe"
                                                         : "/dev/null";
  // This goes past our own open, which would come back here and lock the mutex a second time.
  const int fd = real_open()(stand_in, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    s.fds.insert(fd);
    ++s.record.opened;
  }
  return fd;
}

// Serves a read on one of our descriptors; false when fd is not ours.
bool fake_read(int fd, void* buf, size_t count, ssize_t* result) {
  if (!g_active.load()) return false;
  State& s = state();
  const std::lock_guard<std::mutex> lock(s.mutex);
  if (s.fds.count(fd) == 0) return false;
  s.record.read_requests.push_back(count);
  // Cannot wrap around: next grows by at most the bytes left.
  const std::size_t left = s.plan.bytes.size() - s.next;
  if (left == 0) {
    if (s.plan.fail_when_empty) {
      errno = s.plan.read_errno;
      *result = -1;
    } else {
      *result = 0;
    }
    return true;
  }
  // With 40 planned bytes and max_read 16, repeated reads of 32 return 16, 16 and 8, and then the
  // plan's empty behaviour begins.
  const std::size_t n = std::min({count, s.plan.max_read, left});
  std::memcpy(buf, s.plan.bytes.data() + s.next, n);
  s.next += n;
  s.record.bytes_served += n;
  *result = static_cast<ssize_t>(n);
  return true;
}

int open_with(const char* name, const char* path, int flags, va_list ap) {
  unsigned int mode = 0;
  // The caller passes a mode only with these flags, and reading an absent argument is undefined.
  // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; otherwise a plain
  // directory open would match.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(ap, unsigned int);
  if (g_active.load() && is_device(path)) return fake_open(path, flags);
  static const OpenFn real_open64 = next_definition<OpenFn>("open64");
  return (std::strcmp(name, "open") == 0 ? real_open() : real_open64)(path, flags, mode);
}

}  // namespace

FakeRandomDevice::FakeRandomDevice(DevicePlan plan) {
  State& s = state();
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.plan = std::move(plan);
    s.record = DeviceRecord{};
    s.fds.clear();
    s.next = 0;
  }
  // Set last, so that no call sees the fake active with a half-installed plan.
  g_active.store(true);
}

FakeRandomDevice::~FakeRandomDevice() {
  // Switched off first, so that later calls pass straight through while the leftover descriptors
  // are closed.
  g_active.store(false);
  State& s = state();
  const std::lock_guard<std::mutex> lock(s.mutex);
  for (const int fd : s.fds) real_close()(fd);
  s.fds.clear();
}

DeviceRecord FakeRandomDevice::record() const {
  State& s = state();
  const std::lock_guard<std::mutex> lock(s.mutex);
  return s.record;
}

int FakeRandomDevice::open_descriptors() const {
  State& s = state();
  const std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.fds.size());
}

}  // namespace ecc_test

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = ecc_test::open_with("open", path, flags, ap);
  va_end(ap);
  return fd;
}

#ifndef __USE_FILE_OFFSET64
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = ecc_test::open_with("open64", path, flags, ap);
  va_end(ap);
  return fd;
}
#endif

ssize_t read(int fd, void* buf, size_t count) {
  ssize_t result = 0;
  if (ecc_test::fake_read(fd, buf, count, &result)) return result;
  return ecc_test::real_read()(fd, buf, count);
}

// A fortified build of the library calls this instead of read.
ssize_t __read_chk(int fd, void* buf, size_t nbytes, size_t buflen) {
  ssize_t result = 0;
  // A request larger than the buffer is left to the C library, whose check ends the process;
  // serving it here would overrun buf.
  if (nbytes <= buflen && ecc_test::fake_read(fd, buf, nbytes, &result)) return result;
  using ecc_test::ReadChkFn;
  static const ReadChkFn real = ecc_test::next_definition<ReadChkFn>("__read_chk");
  return real(fd, buf, nbytes, buflen);
}

int close(int fd) {
  if (ecc_test::g_active.load()) {
    ecc_test::State& s = ecc_test::state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // Forgotten before the real close: once that returns, the number may be reused for another
    // file, whose reads must not be served from the plan. A second close of the same number finds
    // nothing and is not counted.
    if (s.fds.erase(fd) != 0) ++s.record.closed;
  }
  return ecc_test::real_close()(fd);
}

}  // extern "C"
