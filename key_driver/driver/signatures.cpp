// ECDSA P-256 signatures over the SHA-256 digest of a message: the digest
// from mbedTLS, the signature arithmetic from ecc.
#include "key_driver/driver/signatures.h"

#include <mbedtls/sha256.h>

#include "ecc.h"

namespace velquora::driver {
namespace {

// SHA-256 of msg_len bytes of msg. mbedTLS can fail here (an accelerated
// SHA-256 engine, for one); the digest is then not to be used.
bool digest_of(const uint8_t* msg, uint32_t msg_len, uint8_t (&digest)[ECC_P256_BYTES]) noexcept {
  return mbedtls_sha256_ret(msg, msg_len, digest, 0) == 0;
}

}  // namespace

KeyLibraryErrorCode sign_message(const uint8_t* private_key, const uint8_t* msg, uint32_t msg_len,
                                 uint8_t* signature) noexcept {
  uint8_t digest[ECC_P256_BYTES];
  if (!digest_of(msg, msg_len, digest)) return KeyLibrary_CRYPTO;
  return ecdsa_sign(private_key, digest, signature) == 1 ? KeyLibrary_OK : KeyLibrary_CRYPTO;
}

KeyLibraryErrorCode verify_message(const uint8_t* public_key, const uint8_t* msg, uint32_t msg_len,
                                   const uint8_t* sig, bool* verified) noexcept {
  uint8_t digest[ECC_P256_BYTES];
  // Without a digest there is nothing to check: the failure is the caller's
  // result, and *verified stays as it was.
  if (!digest_of(msg, msg_len, digest)) return KeyLibrary_CRYPTO;
  *verified = ecdsa_verify(public_key, digest, sig) == 1;
  return KeyLibrary_OK;
}

}  // namespace velquora::driver
