/*
 * Replaces the allocation functions with wrappers that report each request to note() and then
 * forward to glibc's own entry points. note() adds to shared atomic totals only between start()
 * and stop(), and uses the caller's return address to decide whether the request also belongs to
 * the library. start() must find the code ranges before it turns counting on, because that
 * decision reads them. Releases are forwarded uncounted, so the totals are bytes requested, not
 * bytes still live.
 */
#include "interpose.h"

#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bench_support.h"

// ---- The counting allocator -------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELQUORA_BENCH_COUNTING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The nested #if is needed because a compiler without __has_feature could not parse the call on a
// shared line.
#define VELQUORA_BENCH_COUNTING 0
#endif
#endif
#ifndef VELQUORA_BENCH_COUNTING
#define VELQUORA_BENCH_COUNTING 1
#endif

namespace bench::heap {

#if VELQUORA_BENCH_COUNTING

namespace {

// These are constant-initialised, so an allocation made before any constructor has run already
// finds counting false.
std::atomic<bool> counting{false};
std::atomic<uint64_t> all_bytes{0};
std::atomic<uint64_t> all_calls{0};
std::atomic<uint64_t> own_bytes{0};
std::atomic<uint64_t> own_calls{0};

// The executable code of libvelquora, found once. The benchmark links the
// library's objects statically, so that code is the executable's own: its
// benchmark code only calls the operation during a counted call, so what the
// executable's code allocates then is the library's.
struct Range {
  uintptr_t begin;
  uintptr_t end;
};
Range code[4];
std::atomic<int> code_ranges{0};

// dl_iterate_phdr reports the executable first.
int find_library(dl_phdr_info* info, std::size_t, void*) {
  int n = 0;
  // Stops at four ranges, the capacity of code.
  for (int i = 0; i < info->dlpi_phnum && n < 4; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    // Segment addresses are relative to the load base: base 0x10000 and p_vaddr 0x2000 give a
    // range starting at 0x12000.
    const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    code[n++] = Range{begin, begin + ph.p_memsz};
  }
  code_ranges.store(n);
  // A nonzero result ends the iteration after the executable, so shared libraries never enter the
  // table.
  return 1;
}

bool from_library(const void* caller) noexcept {
  const auto at = reinterpret_cast<uintptr_t>(caller);
  const int n = code_ranges.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    if (at >= code[i].begin && at < code[i].end) return true;
  }
  return false;
}

// Runs inside malloc itself, so nothing here may allocate, or it would call itself again.
void note(std::size_t n, const void* caller) noexcept {
  if (!counting.load(std::memory_order_relaxed)) return;
  all_bytes.fetch_add(n, std::memory_order_relaxed);
  all_calls.fetch_add(1, std::memory_order_relaxed);
  if (from_library(caller)) {
    own_bytes.fetch_add(n, std::memory_order_relaxed);
    own_calls.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

bool available() { return true; }

void start() {
  if (code_ranges.load() == 0) {
    dl_iterate_phdr(find_library, nullptr);
    if (code_ranges.load() == 0) die("finding the executable's code");
  }
  // The totals are cleared before counting goes on, so no counted request is wiped by the reset.
  all_bytes = 0;
  all_calls = 0;
  own_bytes = 0;
  own_calls = 0;
  counting = true;
}

Counts stop() {
  counting = false;
  return Counts{all_bytes.load(), all_calls.load(), own_bytes.load(), own_calls.load()};
}

#else

// With these stubs stop() returns zeros, which available() lets a caller tell apart from a real
// count of none.
bool available() { return false; }
void start() {}
Counts stop() { return Counts{}; }

#endif

}  // namespace bench::heap

#if VELQUORA_BENCH_COUNTING

extern "C" {
// glibc's allocator under its internal names. Calling malloc from the wrappers would recurse.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) noexcept {
  // The return address must be taken in the wrapper itself, where it points into the code that
  // asked for memory.
  bench::heap::note(n, __builtin_return_address(0));
  return __libc_malloc(n);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  bench::heap::note(count * size, __builtin_return_address(0));
  return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t n) noexcept {
  // Counts the whole new size: growing a block from 100 to 150 bytes adds 150, not 50.
  bench::heap::note(n, __builtin_return_address(0));
  return __libc_realloc(p, n);
}

void free(void* p) noexcept { __libc_free(p); }
}  // extern "C"

namespace {
// Takes the caller as a parameter because its own return address would point into operator new.
void* counted_new(std::size_t n, const void* caller) {
  bench::heap::note(n, caller);
  // operator new must not return null for a zero size, so one byte is requested, while note() has
  // recorded 0 bytes and one call.
  void* p = __libc_malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return counted_new(n, __builtin_return_address(0)); }
void* operator new[](std::size_t n) { return counted_new(n, __builtin_return_address(0)); }
// Reports failure by returning null instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  bench::heap::note(n, __builtin_return_address(0));
  return __libc_malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  bench::heap::note(n, __builtin_return_address(0));
  return __libc_malloc(n != 0 ? n : 1);
}
// Memory from the operators above comes from __libc_malloc, so each form of delete returns it to
// __libc_free; the sized forms ignore the size.
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }

#endif
