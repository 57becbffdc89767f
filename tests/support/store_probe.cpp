// The store probe's parts that do not depend on how the executable links the
// library: the mutex entry points, the record of the waits and the look at
// the store's lock file.
#include "support/store_probe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "support/store_probe_seam.h"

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

std::atomic<bool> library_mutex_held{false};
std::atomic<unsigned long> library_mutex_acquisitions{0};

std::mutex calls_mutex;
std::vector<velquora_test::SleepCall> calls;

// The names of the store's key files, in the order the store picks its lock
// file from them.
constexpr const char* kLockFiles[] = {"key_contents_prv.xml", "key_contents_pub.xml"};

}  // namespace

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* m) {
  const int rc = next_mutex_fn(real_lock, "pthread_mutex_lock")(m);
  if (rc == 0 && velquora_test::probe::is_store_mutex(m)) {
    library_mutex_held.store(true);
    library_mutex_acquisitions.fetch_add(1);
  }
  return rc;
}

int pthread_mutex_unlock(pthread_mutex_t* m) {
  if (velquora_test::probe::is_store_mutex(m)) library_mutex_held.store(false);
  return next_mutex_fn(real_unlock, "pthread_mutex_unlock")(m);
}

}  // extern "C"

namespace velquora_test {

unsigned probe::record_sleep(unsigned seconds) {
  const SleepCall call{seconds, store_mutex_held(), store_file_locked()};
  const std::lock_guard<std::mutex> guard(calls_mutex);
  calls.push_back(call);
  return 0;
}

std::vector<SleepCall> take_sleep_calls() {
  const std::lock_guard<std::mutex> guard(calls_mutex);
  std::vector<SleepCall> out;
  out.swap(calls);
  return out;
}

bool store_mutex_held() { return library_mutex_held.load(); }

unsigned long store_mutex_acquisitions() { return library_mutex_acquisitions.load(); }

bool store_file_locked() {
  for (const char* name : kLockFiles) {
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // An exclusive try fails against a reader's shared lock too.
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);  // releases the lock if it was taken
    return locked;
  }
  return false;
}

}  // namespace velquora_test
