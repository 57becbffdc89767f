// The random numbers of the tokens: the kernel's generator.
#ifndef VELQUORA_PKCS11_RANDOM_H
#define VELQUORA_PKCS11_RANDOM_H

#include "pkcs11/pkcs11_api.h"

namespace velquora::pkcs11 {

// The body of C_GenerateRandom: `len` bytes (any number, 0 included) from
// getrandom(2), which blocks only until the kernel's pool is first ready.
CK_RV generate_random(CK_BYTE_PTR bytes, CK_ULONG len);

// The body of C_SeedRandom: the kernel's pool takes no seed from a client.
CK_RV seed_random(CK_BYTE_PTR seed, CK_ULONG seed_len);

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_RANDOM_H
