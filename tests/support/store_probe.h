// What a test executable sees of the key store's locks from outside.
//
// An executable that links store_probe.cpp defines sleep() itself, so the
// library's 5-second wait reaches it and returns at once; each call is
// recorded with the state of the store's locks at that moment. It also
// defines pthread_mutex_lock and pthread_mutex_unlock, forwarding to the real
// ones, to follow the library's own mutex: the one whose address lies in
// libvelquora's data.
#ifndef VELQUORA_TESTS_STORE_PROBE_H
#define VELQUORA_TESTS_STORE_PROBE_H

#include <vector>

namespace velquora_test {

struct SleepCall {
  unsigned seconds;
  bool store_mutex_held;  // the library's mutex was held when sleep was called
  bool store_dir_locked;  // the current directory was flock()ed when sleep was called
};

// The sleep() calls recorded since the last call of this function.
std::vector<SleepCall> take_sleep_calls();

// Whether the library's store mutex is held right now.
bool store_mutex_held();

// How often the library has taken its store mutex so far.
unsigned long store_mutex_acquisitions();

// Whether some open file description holds a flock() on the current
// directory: a fresh one cannot take it without waiting.
bool store_dir_locked();

}  // namespace velquora_test

#endif  // VELQUORA_TESTS_STORE_PROBE_H
