// ECDSA P-256 signatures over the SHA-256 digest of a message.
#ifndef VELQUORA_SIGNATURES_H
#define VELQUORA_SIGNATURES_H

#include <cstdint>

#include "velquora_key_driver.h"

namespace velquora::driver {

// Signs the digest of msg_len bytes of msg with the 32-byte private key;
// signature receives r || s. KeyLibrary_CRYPTO when the digest or the
// signature cannot be computed.
KeyLibraryErrorCode sign_message(const uint8_t* private_key, const uint8_t* msg, uint32_t msg_len,
                                 uint8_t* signature) noexcept;

// Sets *verified to whether sig is a signature of the digest of msg under the
// public key (0x04 || X || Y). KeyLibrary_CRYPTO, with *verified unchanged,
// when the digest cannot be computed.
KeyLibraryErrorCode verify_message(const uint8_t* public_key, const uint8_t* msg, uint32_t msg_len,
                                   const uint8_t* sig, bool* verified) noexcept;

}  // namespace velquora::driver

#endif  // VELQUORA_SIGNATURES_H
