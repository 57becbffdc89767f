// The KTS slot keys: the ECDSA signing key of a slot, and the HMAC key that
// is the ECDH secret of the slot's private key and a peer key.
#ifndef VELQUORA_KTS_KEYS_H
#define VELQUORA_KTS_KEYS_H

#include <cstdint>

#include "key_driver/driver/driver_context.h"

namespace velquora::driver {

// Loads "ecdsa_prv_slot_<slot_id>" into kts_ecdsa_signing_key. With force
// false the loaded key is kept when kts_slot is slot_id and the key was
// loaded from that slot; otherwise the store is read again. On a failed read
// the slot ends wiped and empty.
KeyLibraryErrorCode load_kts_ecdsa_key(ContextRecord& rec, uint32_t slot_id, bool force) noexcept;

// kts_hmac_signing_key = ECDH secret of "ecdh_prv_slot_<slot_id>" and the
// peer key (X || Y); kts_slot then is slot_id. With force false a key made
// for the same slot and peer key is kept.
KeyLibraryErrorCode derive_kts_hmac_key(ContextRecord& rec, uint32_t slot_id, const uint8_t* peer,
                                        bool force) noexcept;

}  // namespace velquora::driver

#endif  // VELQUORA_KTS_KEYS_H
