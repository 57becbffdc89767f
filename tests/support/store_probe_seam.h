// Between store_probe.cpp and the seam an executable links with it
// (store_probe_interposed.cpp or store_probe_table.cpp).
#ifndef VELQUORA_TESTS_STORE_PROBE_SEAM_H
#define VELQUORA_TESTS_STORE_PROBE_SEAM_H

#include <pthread.h>

namespace velquora_test::probe {

// Defined by the seam: whether `m` is the library's store mutex.
bool is_store_mutex(pthread_mutex_t* m);

// Defined by store_probe.cpp: records one call of the store's wait, with the
// state of the store's locks; returns what sleep() returns when it is not
// interrupted.
unsigned record_sleep(unsigned seconds);

}  // namespace velquora_test::probe

#endif  // VELQUORA_TESTS_STORE_PROBE_SEAM_H
