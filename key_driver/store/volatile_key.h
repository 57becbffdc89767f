// Volatile keys: records of the in-memory volatile key tree.
#ifndef VELQUORA_VOLATILE_KEY_H
#define VELQUORA_VOLATILE_KEY_H

#include "key_driver/store/key_file.h"

namespace velquora::store {

// add_volatile_key: a record of a new handle and `key_hex` alone.
StoreResult add_bare_volatile_key(const Store& store, const char* key_hex, char* handle_out_buff,
                                  unsigned int handle_out_buff_size) noexcept;

// add_volatile_based_key: a full record (uid, key name, new handle, key,
// metadata); an existing volatile record of (uid, key_name) is deleted
// first.
StoreResult add_full_volatile_key(const Store& store, const char* uid, const char* key_name,
                                  const char* key, const char* metadata, char* handle_out_buff,
                                  unsigned int handle_out_buff_size) noexcept;

}  // namespace velquora::store

#endif  // VELQUORA_VOLATILE_KEY_H
