// Adding persistent keys to a key file.
#ifndef VELQUORA_ADD_KEY_H
#define VELQUORA_ADD_KEY_H

#include <optional>

#include "key_driver/store/key_file.h"
#include "key_driver/store/key_handle.h"

namespace velquora::store {

// add_nonvolatile_based_key: appends the record (uid, key_name, new handle,
// key[, metadata]) to the private or the public key file, or with
// `allow_replace` gives an existing record of (uid, key_name) the new key and
// metadata. Every call that reaches its search waits 5 seconds after the
// store lock is released.
StoreResult add_persistent_key(const Store& store, const char* uid, const char* key_name,
                               const char* key, const char* metadata, bool is_private_key,
                               bool allow_replace) noexcept;

// What add_persistent_key came to, with the handle of the record it
// appended (none when it appended nothing: a failure, or a replacement).
struct AddedKey {
  StoreResult result;
  std::optional<HandleText> handle;
};

// add_persistent_key, telling the handle it gave; the same lines, the same
// saves and the same wait.
AddedKey add_persistent_key_giving_handle(const Store& store, const char* uid, const char* key_name,
                                          const char* key, const char* metadata,
                                          bool is_private_key, bool allow_replace) noexcept;

}  // namespace velquora::store

#endif  // VELQUORA_ADD_KEY_H
