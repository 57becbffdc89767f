// The PKCS#11 v2.40 types and constants, from p11-kit's header (outside
// this tree, found by the build).
#ifndef VELQUORA_PKCS11_API_H
#define VELQUORA_PKCS11_API_H

#include <p11-kit/pkcs11.h>

#endif  // VELQUORA_PKCS11_API_H
