// HMAC-SHA-256 on mbedTLS's message-digest engine, and the constant-time
// check of a tag.
#ifndef VELQUORA_HMAC_ENGINE_H
#define VELQUORA_HMAC_ENGINE_H

#include <cstddef>
#include <cstdint>

#include "velquora_key_driver.h"

namespace velquora::driver {

// Writes the 32-byte tag of msg_len bytes of msg under key_len bytes of key.
// KeyLibrary_CRYPTO, with one line on standard output naming the failing
// step, when the engine fails.
KeyLibraryErrorCode hmac_sha256(const uint8_t* key, std::size_t key_len, const uint8_t* msg,
                                std::size_t msg_len, uint8_t* tag) noexcept;

// Sets *verified to whether tag is the tag of msg under the 32-byte key,
// comparing in constant time; *verified is written only on KeyLibrary_OK.
KeyLibraryErrorCode hmac_sha256_verify(const uint8_t* key, const uint8_t* msg, std::size_t msg_len,
                                       const uint8_t* tag, bool* verified) noexcept;

}  // namespace velquora::driver

#endif  // VELQUORA_HMAC_ENGINE_H
