// What a test executable sees of the key store's locks from outside.
//
// An executable that links store_probe.cpp and one of its two seams gets the
// store's 5-second wait recorded instead of waited, each call with the state
// of the store's locks at that moment:
//   - store_probe_interposed.cpp, for an executable linked against the
//     shared library, defines sleep() itself, which the library's wait
//     reaches by ELF symbol interposition;
//   - store_probe_table.cpp, for one linked against the static library, puts
//     its own sleep into the store's table of system calls.
// store_probe.cpp defines pthread_mutex_lock and pthread_mutex_unlock,
// forwarding to the real ones, to follow the library's own mutex, which the
// seam tells apart from every other mutex of the process.
#ifndef VELQUORA_TESTS_STORE_PROBE_H
#define VELQUORA_TESTS_STORE_PROBE_H

#include <vector>

namespace velquora_test {

struct SleepCall {
  unsigned seconds;
  bool store_mutex_held;   // the library's mutex was held when sleep was called
  bool store_file_locked;  // the store's lock file was flock()ed when sleep was called
};

// The sleep() calls recorded since the last call of this function.
std::vector<SleepCall> take_sleep_calls();

// Whether the library's store mutex is held right now.
bool store_mutex_held();

// How often the library has taken its store mutex so far.
unsigned long store_mutex_acquisitions();

// Whether some open file description holds a flock() on the lock file of the
// store in the current directory, its private key file (its public key file
// when there is no private one): a fresh one cannot take it without waiting.
bool store_file_locked();

}  // namespace velquora_test

#endif  // VELQUORA_TESTS_STORE_PROBE_H
