// Session keys derived from a power-on counter value: by HMAC under the root
// key, or by HMAC under the ECDH secret of the uid's "ecdh_prv" key and a
// peer key.
#ifndef VELQUORA_SESSION_KEYS_H
#define VELQUORA_SESSION_KEYS_H

#include <cstdint>

#include "key_driver/driver/driver_context.h"

namespace velquora::driver {

// Counter values are 1 to KEY_LIBRARY_PWR_ON_AMTC0_MAX_LEN bytes long.
bool counter_len_valid(uint32_t len) noexcept;

// Session key = HMAC-SHA-256 of the counter under the root key, which must be
// present. With force false a key this derivation made from the same counter
// is kept.
KeyLibraryErrorCode derive_hmac_session(ContextRecord& rec, const uint8_t* counter, uint32_t len,
                                        bool force) noexcept;

// Session key = HMAC-SHA-256 of the counter under the ECDH secret with the
// peer key (X || Y). With force false a key this derivation made from the
// same counter and peer key is kept.
KeyLibraryErrorCode derive_ecdh_session(ContextRecord& rec, const uint8_t* peer,
                                        const uint8_t* counter, uint32_t len, bool force) noexcept;

}  // namespace velquora::driver

#endif  // VELQUORA_SESSION_KEYS_H
