#include "key_driver/driver/signatures.h"

#include <mbedtls/sha256.h>

#include "ecc.h"

namespace velquora::driver {

KeyLibraryErrorCode sign_message(const uint8_t* private_key, const uint8_t* msg, uint32_t msg_len,
                                 uint8_t* signature) noexcept {
  uint8_t digest[ECC_P256_BYTES];
  mbedtls_sha256_ret(msg, msg_len, digest, 0);
  return ecdsa_sign(private_key, digest, signature) == 1 ? KeyLibrary_OK : KeyLibrary_CRYPTO;
}

KeyLibraryErrorCode verify_message(const uint8_t* public_key, const uint8_t* msg, uint32_t msg_len,
                                   const uint8_t* sig, bool* verified) noexcept {
  uint8_t digest[ECC_P256_BYTES];
  mbedtls_sha256_ret(msg, msg_len, digest, 0);
  *verified = ecdsa_verify(public_key, digest, sig) == 1;
  return KeyLibrary_OK;
}

}  // namespace velquora::driver
