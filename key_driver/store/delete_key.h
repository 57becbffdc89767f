// Deleting key records from the volatile key tree and the key files.
#ifndef VELQUORA_DELETE_KEY_H
#define VELQUORA_DELETE_KEY_H

#include "key_driver/store/key_file.h"

namespace velquora::store {

// delete_key_by_handle: the first record of `handle` in the volatile key
// tree, else the public key file, else the private one.
StoreResult delete_by_handle(const Store& store, const char* handle) noexcept;

// delete_key_by_key_type: the first record of (uid, key_name) in the volatile
// key tree, else the private key file, else the public one.
StoreResult delete_by_key_type(const Store& store, const char* uid, const char* key_name) noexcept;

}  // namespace velquora::store

#endif  // VELQUORA_DELETE_KEY_H
