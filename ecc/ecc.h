/**
 * \file ecc.h
 *
 * \brief ECDH and ECDSA on NIST P-256 (secp256r1).
 *
 * Every number crosses this interface as a fixed-width, big-endian byte
 * string. Public keys are accepted compressed (33 bytes, 0x02 or 0x03 then X)
 * or uncompressed (65 bytes, 0x04 then X then Y); any first byte other than
 * 0x04 is read by its low bit, so 0x00 reads as 0x02 and 0x01 as 0x03.
 * Private keys must lie in [1, n-1], n being the group order. Results are 1
 * for success and 0 otherwise. Every buffer must have the length shown; a
 * null pointer makes a function return 0 with nothing written. Random
 * numbers come from "/dev/urandom", or "/dev/random" when that cannot be
 * opened or is not the kernel's random device; a name that leads to anything
 * but the kernel's character device (a regular file holding a seed, say) is
 * not used. Without a usable device the three functions that draw return 0.
 * The functions keep no state and may be called from any number of threads.
 */
#ifndef VELQUORA_ECC_H
#define VELQUORA_ECC_H

#include <stdint.h>

#include "velquora_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Bytes of a P-256 scalar, coordinate, hash or shared secret. */
#define ECC_P256_BYTES 32
/** Bytes of a compressed public key. */
#define ECC_P256_COMPRESSED_BYTES (ECC_P256_BYTES + 1)
/** Bytes of an uncompressed public key. */
#define ECC_P256_UNCOMPRESSED_BYTES (2 * ECC_P256_BYTES + 1)
/** Bytes of a signature r || s. */
#define ECC_P256_SIGNATURE_BYTES (2 * ECC_P256_BYTES)

/**
 * \brief Makes a key pair from the random source.
 * \param p_publicKey  out: compressed public key, 33 bytes.
 * \param p_privateKey out: private key, 32 bytes.
 * \return 1; 0 with neither output written.
 */
VELQUORA_API int ecc_make_key(uint8_t p_publicKey[ECC_P256_COMPRESSED_BYTES],
                              uint8_t p_privateKey[ECC_P256_BYTES]);

/**
 * \brief Computes the ECDH shared secret: the X coordinate of d·Q.
 * \param p_publicKey  in: Q, 65 bytes if its first byte is 0x04, else 33.
 * \param p_privateKey in: d, 32 bytes.
 * \param p_secret     out: 32 bytes.
 * \return 1; 0 with p_secret untouched when no random number can be drawn,
 *         Q is not a point of the curve (both coordinates below p, the curve
 *         equation holding) or d is 0 or not below the order n; 0 with 32
 *         zero bytes written if d·Q is the point at infinity.
 */
VELQUORA_API int ecdh_shared_secret(const uint8_t *p_publicKey,
                                    const uint8_t p_privateKey[ECC_P256_BYTES],
                                    uint8_t p_secret[ECC_P256_BYTES]);

/**
 * \brief Signs a 32-byte hash with a fresh random nonce.
 * \param p_privateKey in: d, 32 bytes, in [1, n-1].
 * \param p_hash       in: 32 bytes, taken whole as the integer e.
 * \param p_signature  out: r || s, 64 bytes.
 * \return 1; 0 with the signature not written.
 */
VELQUORA_API int ecdsa_sign(const uint8_t p_privateKey[ECC_P256_BYTES],
                            const uint8_t p_hash[ECC_P256_BYTES],
                            uint8_t p_signature[ECC_P256_SIGNATURE_BYTES]);

/**
 * \brief Verifies a signature over a 32-byte hash.
 * \param p_publicKey in: 65 bytes if its first byte is 0x04, else 33.
 * \return 1 when the signature is valid for that key and hash; 0 otherwise
 *         (r or s outside [1, n-1], or a key that is not a point of the
 *         curve, included). Draws no random number.
 */
VELQUORA_API VELQUORA_WARN_UNUSED_RESULT
int ecdsa_verify(const uint8_t *p_publicKey, const uint8_t p_hash[ECC_P256_BYTES],
                 const uint8_t p_signature[ECC_P256_SIGNATURE_BYTES]);

#ifdef __cplusplus
}
#endif

#endif /* VELQUORA_ECC_H */
