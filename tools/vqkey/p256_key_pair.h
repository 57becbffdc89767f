// P-256 key pairs in the forms the key store keeps.
#ifndef VQKEY_P256_KEY_PAIR_H
#define VQKEY_P256_KEY_PAIR_H

#include <cstddef>
#include <cstdint>

#include "secret.h"

namespace vqkey {

inline constexpr std::size_t kPrivateKeyBytes = 32;
inline constexpr std::size_t kRawPublicKeyBytes = 64;
inline constexpr std::size_t kCompressedKeyBytes = 33;

struct KeyPair {
  WipedBytes<kPrivateKeyBytes> private_key;
  uint8_t compressed_public[kCompressedKeyBytes] = {};
  uint8_t raw_public[kRawPublicKeyBytes] = {};  // X || Y
};

// Makes a key pair with the library's ecc_make_key and completes its public
// key to X || Y. The pair is checked before it is handed out: a signature
// made with the private key must verify under 04 || X || Y. False when the
// library cannot make a pair or the check fails.
bool make_key_pair(KeyPair& pair);

// Y of a compressed public key (0x02 or 0x03, then X): the square root of
// X^3 - 3X + b mod p whose low bit the first byte names. False when X is not
// below p or has no root.
bool complete_public_key(const uint8_t compressed[kCompressedKeyBytes],
                         uint8_t raw[kRawPublicKeyBytes]);

}  // namespace vqkey

#endif  // VQKEY_P256_KEY_PAIR_H
