// P-256 key pairs in the forms the key store keeps.
#ifndef VQKEY_P256_KEY_PAIR_H
#define VQKEY_P256_KEY_PAIR_H

#include <cstddef>
#include <cstdint>

#include "base/wiped_bytes.h"
#include "ecc.h"
#include "ecc/p256_point.h"

namespace vqkey {

struct KeyPair {
  velquora::WipedBytes<ECC_P256_BYTES> private_key;
  uint8_t compressed_public[ECC_P256_COMPRESSED_BYTES] = {};
  uint8_t raw_public[velquora::ecc::kRawPublicKeyBytes] = {};  // X || Y
};

// Makes a key pair with the library's ecc_make_key and completes its public
// key to X || Y with the library's point decompression. The pair is checked
// before it is handed out: a signature made with the private key must verify
// under 04 || X || Y. False when the library cannot make a pair or the check
// fails.
bool make_key_pair(KeyPair& pair);

}  // namespace vqkey

#endif  // VQKEY_P256_KEY_PAIR_H
