// The store probe's seam for a white-box executable linked against the
// static library: when the executable is loaded, it takes the store lock once
// to learn which mutex is the store's (the first one a StoreLock locks), and
// puts its own sleep into the store's table of system calls.
#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "key_driver/store/key_file.h"
#include "key_driver/store/system_calls.h"
#include "support/store_probe_seam.h"

namespace {

namespace store = velquora::store;

std::atomic<pthread_mutex_t*> store_mutex{nullptr};
std::atomic<bool> learning{false};

// The library's wait after adding a persistent key: recorded, not waited.
unsigned recorded_sleep(unsigned seconds) { return velquora_test::probe::record_sleep(seconds); }

// A store in a directory that does not exist: its lock takes the mutex and
// finds no key file to lock.
constexpr char kNoStore[] = "/nonexistent/velquora-store-probe";

bool install() {
  learning.store(true, std::memory_order_release);
  { const store::StoreLock lock(store::Store{kNoStore}, store::LockMode::shared); }
  learning.store(false, std::memory_order_release);
  if (store_mutex.load() == nullptr) std::abort();
  // The table is constant-initialized: it holds the C library's functions
  // already, whichever of the two files' static objects is made first.
  velquora::sys::calls().sleep = recorded_sleep;
  return true;
}

const bool kInstalled = install();

}  // namespace

bool velquora_test::probe::is_store_mutex(pthread_mutex_t* m) {
  pthread_mutex_t* known = store_mutex.load(std::memory_order_acquire);
  if (known != nullptr) return known == m;
  if (!learning.load(std::memory_order_acquire)) return false;
  store_mutex.store(m, std::memory_order_release);
  return true;
}
