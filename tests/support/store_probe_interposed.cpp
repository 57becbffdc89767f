// The store probe's seam for an executable linked against the shared
// library: it defines sleep(), which the library's wait reaches by ELF
// symbol interposition (the library's table of system calls is not exported),
// and knows the store's mutex as the one whose address lies in libvelquora's
// data, the library having exactly one.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "support/store_probe_seam.h"

namespace {

std::atomic<pthread_mutex_t*> library_mutex{nullptr};

}  // namespace

bool velquora_test::probe::is_store_mutex(pthread_mutex_t* m) {
  pthread_mutex_t* known = library_mutex.load(std::memory_order_acquire);
  if (known != nullptr) return known == m;
  Dl_info info;
  if (dladdr(m, &info) == 0 || info.dli_fname == nullptr) return false;
  if (std::strstr(info.dli_fname, "libvelquora.so") == nullptr) return false;
  library_mutex.store(m, std::memory_order_release);
  return true;
}

// The library's wait after adding a persistent key: recorded, not waited.
extern "C" unsigned int sleep(unsigned int seconds) {
  return velquora_test::probe::record_sleep(seconds);
}
