// Key lookup and presence queries over the two key files (never the
// volatile key tree).
#ifndef VELQUORA_LOOKUP_H
#define VELQUORA_LOOKUP_H

#include <cstdint>

#include "key_driver/store/key_file.h"

namespace velquora::store {

// get_key: the key bytes of (uid, key_name), from the private key file or,
// when that has no key text for it, the public one.
StoreResult lookup_key(const Store& store, const char* uid, const char* key_name, uint8_t* key,
                       uint32_t* key_buf_len_p) noexcept;

// get_key_handle: the handle and, when asked, the metadata of (uid,
// key_name) from both key files, the public file's overwriting the private's.
StoreResult lookup_handle(const Store& store, const char* uid, const char* key_name,
                          char* metadata_out_buff, unsigned int metadata_out_buff_size,
                          char* handle_out_buff, unsigned int handle_out_buff_size) noexcept;

// The presence queries: whether the private key file holds (uid, key_name).
bool private_key_file_holds(const Store& store, const char* uid, const char* key_name) noexcept;

}  // namespace velquora::store

#endif  // VELQUORA_LOOKUP_H
