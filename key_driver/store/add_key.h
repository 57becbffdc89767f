// Adding persistent keys to a key file.
#ifndef VELQUORA_ADD_KEY_H
#define VELQUORA_ADD_KEY_H

#include "key_driver/store/key_file.h"

namespace velquora::store {

// add_nonvolatile_based_key: appends the record (uid, key_name, new handle,
// key[, metadata]) to the private or the public key file, or with
// `allow_replace` gives an existing record of (uid, key_name) the new key and
// metadata. Every call that reaches its search waits 5 seconds after the
// store lock is released.
StoreResult add_persistent_key(const Store& store, const char* uid, const char* key_name,
                               const char* key, const char* metadata, bool is_private_key,
                               bool allow_replace) noexcept;

}  // namespace velquora::store

#endif  // VELQUORA_ADD_KEY_H
