// What the benchmark executable defines in place of the C library, reached
// by the library's calls and by those of the shared libraries it loads
// through ELF symbol interposition: malloc, calloc, realloc, free and the C++
// operators new and delete, forwarding to the C library's allocator and,
// while counting is on, adding up the bytes asked for: all of them, and those
// asked for by libvelquora's own code (the caller's address lies in the
// library's code). Allocations that libxml2, mbedTLS, OpenSSL or the C
// library make on the library's behalf count in the first figure only.
// Under AddressSanitizer or ThreadSanitizer the sanitizer owns the
// allocator: nothing is counted there.
#ifndef VELQUORA_BENCH_INTERPOSE_H
#define VELQUORA_BENCH_INTERPOSE_H

#include <cstdint>

namespace bench::heap {

struct Counts {
  uint64_t bytes = 0;  // asked for by anyone
  uint64_t calls = 0;
  uint64_t ours_bytes = 0;  // asked for by libvelquora's code itself
  uint64_t ours_calls = 0;
};

// False where a sanitizer owns the allocator.
bool available();

// Starts counting from zero. The first call also finds libvelquora's code.
void start();

// Stops counting and returns what was counted since start().
Counts stop();

}  // namespace bench::heap

#endif  // VELQUORA_BENCH_INTERPOSE_H
