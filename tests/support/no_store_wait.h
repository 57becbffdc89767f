// Skips the key store's 5-second wait after an add, for a white-box test
// that has no use for the wait itself: while a NoStoreWait lives, the sleep
// entry of the store's table of system calls returns at once.
#ifndef VELQUORA_TESTS_NO_STORE_WAIT_H
#define VELQUORA_TESTS_NO_STORE_WAIT_H

#include "key_driver/store/system_calls.h"

namespace velquora_test {

class NoStoreWait {
 public:
  NoStoreWait() noexcept : previous_(velquora::sys::calls().sleep) {
    velquora::sys::calls().sleep = [](unsigned) { return 0u; };
  }
  ~NoStoreWait() { velquora::sys::calls().sleep = previous_; }
  NoStoreWait(const NoStoreWait&) = delete;
  NoStoreWait& operator=(const NoStoreWait&) = delete;

 private:
  unsigned (*previous_)(unsigned);
};

}  // namespace velquora_test

#endif  // VELQUORA_TESTS_NO_STORE_WAIT_H
