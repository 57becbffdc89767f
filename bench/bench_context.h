// A key driver context for the benchmark uid, closed when it goes out of
// scope.
#ifndef VELQUORA_BENCH_BENCH_CONTEXT_H
#define VELQUORA_BENCH_BENCH_CONTEXT_H

#include "bench_support.h"
#include "velquora_key_driver.h"

namespace bench {

class DriverContext {
 public:
  DriverContext() {
    if (key_lib_open(kBenchUid, nullptr, nullptr, buf_) != KeyLibrary_OK) die("key_lib_open");
  }
  ~DriverContext() { key_lib_close(buf_); }
  DriverContext(const DriverContext&) = delete;
  DriverContext& operator=(const DriverContext&) = delete;

  const uint8_t* buf() const noexcept { return buf_; }

 private:
  alignas(void*) uint8_t buf_[sizeof(void*)] = {};
};

}  // namespace bench

#endif  // VELQUORA_BENCH_BENCH_CONTEXT_H
