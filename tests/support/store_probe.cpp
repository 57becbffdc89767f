/*
 * Wrappers for pthread_mutex_lock and pthread_mutex_unlock pick out the library's mutex and
 * maintain a held flag and an acquisition count. The sleep replacement returns at once, after
 * storing the requested seconds with the state of that mutex and of the directory lock at that
 * moment. Tests collect these records through take_sleep_calls(), which empties the list.
 */
#include "support/store_probe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

using MutexFn = int (*)(pthread_mutex_t*);

// Two threads may both find the cache empty; each then looks up the same symbol and stores the
// same pointer, so no lock is needed.
MutexFn next_mutex_fn(std::atomic<MutexFn>& cache, const char* name) {
  MutexFn fn = cache.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<MutexFn>(dlsym(RTLD_NEXT, name));
    if (fn == nullptr) std::abort();
    cache.store(fn, std::memory_order_release);
  }
  return fn;
}

std::atomic<MutexFn> real_lock{nullptr};
std::atomic<MutexFn> real_unlock{nullptr};

// The library has exactly one mutex, the store's; it is recognised by the
// object its address belongs to the first time it is locked.
std::atomic<pthread_mutex_t*> library_mutex{nullptr};
std::atomic<bool> library_mutex_held{false};
std::atomic<unsigned long> library_mutex_acquisitions{0};

bool is_library_mutex(pthread_mutex_t* m) {
  pthread_mutex_t* known = library_mutex.load(std::memory_order_acquire);
  if (known != nullptr) return known == m;
  Dl_info info;
  // dladdr() matches addresses inside a loaded object, so a mutex on the heap or stack is rejected
  // here.
  if (dladdr(m, &info) == 0 || info.dli_fname == nullptr) return false;
  if (std::strstr(info.dli_fname, "libvelquora.so") == nullptr) return false;
  library_mutex.store(m, std::memory_order_release);
  return true;
}

std::mutex calls_mutex;
std::vector<velquora_test::SleepCall> calls;

}  // namespace

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* m) {
  const int rc = next_mutex_fn(real_lock, "pthread_mutex_lock")(m);
  if (rc == 0 && is_library_mutex(m)) {
    library_mutex_held.store(true);
    library_mutex_acquisitions.fetch_add(1);
  }
  return rc;
}

int pthread_mutex_unlock(pthread_mutex_t* m) {
  // Cleared while the mutex is still held; after the release, another thread could lock it and
  // have its true overwritten.
  if (is_library_mutex(m)) library_mutex_held.store(false);
  return next_mutex_fn(real_unlock, "pthread_mutex_unlock")(m);
}

// The library's wait after adding a persistent key: recorded, not waited.
unsigned int sleep(unsigned int seconds) {
  const velquora_test::SleepCall call{seconds, velquora_test::store_mutex_held(),
                                      velquora_test::store_dir_locked()};
  const std::lock_guard<std::mutex> guard(calls_mutex);
  calls.push_back(call);
  return 0;
}

}  // extern "C"

namespace velquora_test {

std::vector<SleepCall> take_sleep_calls() {
  const std::lock_guard<std::mutex> guard(calls_mutex);
  std::vector<SleepCall> out;
  out.swap(calls);
  return out;
}

bool store_mutex_held() { return library_mutex_held.load(); }

unsigned long store_mutex_acquisitions() { return library_mutex_acquisitions.load(); }

// Probes the current directory. An flock belongs to the open file description, so this fresh open
// conflicts even with a lock held by the same process. A failed open reports false.
bool store_dir_locked() {
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // releases the lock if it was taken
  return locked;
}

}  // namespace velquora_test
