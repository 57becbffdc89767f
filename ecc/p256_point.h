// P-256 point forms shared by the library's internals and the vqkey tool.
#ifndef VELQUORA_P256_POINT_H
#define VELQUORA_P256_POINT_H

#include <cstddef>
#include <cstdint>

#include "ecc.h"

namespace velquora::ecc {

// Bytes of a raw public key X || Y, the form the key store keeps and the
// library's one name for that size inside (KEY_LIBRARY_RAW_PUBLIC_KEY_LEN
// is the same size in the public interface).
inline constexpr std::size_t kRawPublicKeyBytes = 2 * ECC_P256_BYTES;

// Completes the compressed public key `compressed` (0x02 or 0x03, then X) to
// X || Y in `raw`: Y is the square root of X^3 - 3X + b mod p whose low bit
// is the low bit of the first byte, as SEC 1 decodes it. False, with `raw`
// not written, for any other first byte, for X >= p, and for an X that is
// no point's coordinate (X^3 - 3X + b has no square root mod p).
bool decompress_public_key(const uint8_t compressed[ECC_P256_COMPRESSED_BYTES],
                           uint8_t raw[kRawPublicKeyBytes]) noexcept;

// Writes X || Y of d·G, the public key of the private key `private_key` (d,
// 32 bytes big-endian), to `raw`, multiplying in constant time. False, with
// `raw` not written, for d = 0 and d >= n, and when OpenSSL fails.
bool public_key_of(const uint8_t private_key[ECC_P256_BYTES],
                   uint8_t raw[kRawPublicKeyBytes]) noexcept;

// Whether X || Y in `xy` is a point of P-256: both coordinates below p and
// Y^2 = X^3 - 3X + b mod p, as SEC 1 validates a public key. The point at
// infinity has no X || Y form; its all-zero stand-in is no point. False for
// a null `xy`, and when OpenSSL cannot decide (out of memory).
bool is_on_curve(const uint8_t xy[kRawPublicKeyBytes]) noexcept;

}  // namespace velquora::ecc

#endif  // VELQUORA_P256_POINT_H
