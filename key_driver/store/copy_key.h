// Copying, reading out and re-pointing key records.
#ifndef VELQUORA_COPY_KEY_H
#define VELQUORA_COPY_KEY_H

#include <cstdint>

#include "key_driver/store/key_file.h"

namespace velquora::store {

// copy_private_key: a new record (uid, copy_name, new handle, the key text
// of (uid, key_name)) in the private key file.
StoreResult copy_key(const Store& store, const char* uid, const char* key_name,
                     const char* copy_name) noexcept;

// The read-outs: the hex key text of (uid, key_name) in `key_store_filename`
// as stored, reported under `calling_function`.
StoreResult get_key_as_hex(const Store& store, const char* calling_function,
                           const char* key_store_filename, const char* uid, const char* key_name,
                           char* hex_key, uint32_t* key_len) noexcept;

// set_new_srk_key_data_for_uid: gives the "srk" record of `uid` the key text
// of the record of `handle`.
StoreResult repoint_srk(const Store& store, const char* uid, const char* handle) noexcept;

}  // namespace velquora::store

#endif  // VELQUORA_COPY_KEY_H
