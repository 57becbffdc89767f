// Keys read from the key store into context slots, under a fixed key name of
// the context's uid.
#ifndef VELQUORA_STORED_KEYS_H
#define VELQUORA_STORED_KEYS_H

#include <cstddef>
#include <cstdint>

#include "base/key_names.h"
#include "ecc/p256_point.h"
#include "key_driver/driver/driver_context.h"

namespace velquora::driver {

// Where one loader takes its key from and puts it.
struct StoredKeyRole {
  SlotField slot;
  const char* key_name;
  // Capacity given to get_key and the one key length accepted.
  uint32_t key_len;
  // Slot offset of the key bytes; a public key slot keeps its 0x04 prefix in
  // byte 0.
  std::size_t key_offset;
};

inline constexpr StoredKeyRole kSrkRole{kRootKeySlot, kSrkName, KEY_LIBRARY_SYMMETRIC_KEY_LEN, 0};
inline constexpr StoredKeyRole kCrkRole{kRootKeySlot, kCrkName, KEY_LIBRARY_SYMMETRIC_KEY_LEN, 0};
inline constexpr StoredKeyRole kEcdsaSigningRole{kEcdsaSigningKeySlot, kEcdsaSigningKeyName,
                                                 KEY_LIBRARY_SYMMETRIC_KEY_LEN, 0};
inline constexpr StoredKeyRole kEcdsaVerificationRole{kEcdsaVerificationKeySlot,
                                                      kEcdsaVerificationKeyName,
                                                      ecc::kRawPublicKeyBytes, 1};

// With force false a filled slot is kept and the store is not read; otherwise
// the key is read, and reaches the slot only whole and of the required
// length. On any failure to read it the slot ends wiped and empty.
KeyLibraryErrorCode load_stored_key(KeyLibraryContext_struct& ctx, const StoredKeyRole& role,
                                    bool force) noexcept;

// load_stored_key for the session key "tmp_client_session_key", which is no
// derived key: once it replaced (or failed to replace) the slot's key, the
// derivations compute theirs again.
KeyLibraryErrorCode load_client_session_key(ContextRecord& rec, bool force) noexcept;

// Reads the key `key_name` of the context's uid, exactly key_len bytes, into
// key: KeyLibrary_KEY_NOT_FOUND when there is no such record or its key does
// not fit, KeyLibrary_INVALID_KEY when it is shorter.
KeyLibraryErrorCode fetch_stored_key(const KeyLibraryContext_struct& ctx, const char* key_name,
                                     uint32_t key_len, uint8_t* key) noexcept;

}  // namespace velquora::driver

#endif  // VELQUORA_STORED_KEYS_H
