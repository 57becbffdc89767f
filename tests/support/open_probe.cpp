#include "support/open_probe.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

using OpenFn = int (*)(const char*, int, ...);

OpenFn next_open(const char* name) {
  auto fn = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, name));
  if (fn == nullptr) std::abort();
  return fn;
}

std::mutex opens_mutex;
std::vector<std::string> opens;

bool from_library(const void* caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libvelquora.so") != nullptr;
}

void note(const char* path, int flags, const void* caller) {
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_DIRECTORY) != 0) return;
  if (!from_library(caller)) return;
  const std::lock_guard<std::mutex> held(opens_mutex);
  opens.emplace_back(path);
}

mode_t mode_of(int flags, va_list args) {
  const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return has_mode ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

// Defined under their symbol names by asm labels: <fcntl.h> may declare
// open() itself as another symbol (open64 with 64-bit file offsets on 32-bit
// targets).
extern "C" int probe_open(const char* path, int flags, ...) __asm__("open");
extern "C" int probe_open64(const char* path, int flags, ...) __asm__("open64");

extern "C" int probe_open(const char* path, int flags, ...) {
  static const OpenFn real = next_open("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  note(path, flags, __builtin_return_address(0));
  return real(path, flags, mode);
}

extern "C" int probe_open64(const char* path, int flags, ...) {
  static const OpenFn real = next_open("open64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  note(path, flags, __builtin_return_address(0));
  return real(path, flags, mode);
}

namespace velquora_test {

std::vector<std::string> take_read_opens() {
  const std::lock_guard<std::mutex> held(opens_mutex);
  std::vector<std::string> out;
  out.swap(opens);
  return out;
}

}  // namespace velquora_test
