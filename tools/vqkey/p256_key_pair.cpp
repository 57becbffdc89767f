/*
 * Fills the pair in stages, each using the one before: key generation, point decompression, then a
 * trial signature.
 */
#include "p256_key_pair.h"

#include <mbedtls/sha256.h>

#include <cstring>

namespace vqkey {

bool make_key_pair(KeyPair& pair) {
  if (ecc_make_key(pair.compressed_public, pair.private_key.b) != 1) return false;
  if (!velquora::ecc::decompress_public_key(pair.compressed_public, pair.raw_public)) return false;

  uint8_t uncompressed[ECC_P256_UNCOMPRESSED_BYTES];
  uncompressed[0] = 0x04;
  std::memcpy(uncompressed + 1, pair.raw_public, sizeof pair.raw_public);
  static constexpr char kProbe[] = "key pair check";
  uint8_t hash[32];
  uint8_t signature[ECC_P256_SIGNATURE_BYTES];
  // The probe is hashed without its NUL, and the first failing step ends the chain. On false the
  // pair may already be filled, so callers must discard it.
  return mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(kProbe), sizeof kProbe - 1, hash,
                            0) == 0 &&
         ecdsa_sign(pair.private_key.b, hash, signature) == 1 &&
         ecdsa_verify(uncompressed, hash, signature) == 1;
}

}  // namespace vqkey
