// Reading and checking the attribute templates clients hand in: the
// template of a key derived in a session, and the two templates of a key
// pair to generate.
#ifndef VELQUORA_PKCS11_TEMPLATES_H
#define VELQUORA_PKCS11_TEMPLATES_H

#include <optional>
#include <string>

#include "pkcs11/object_attributes.h"
#include "pkcs11/pkcs11_api.h"

namespace velquora::pkcs11 {

// Reads the derive template into `secret`: a session object of class
// CKO_SECRET_KEY, type CKK_GENERIC_SECRET, 32 bytes.
CK_RV read_derive_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count, SessionSecret& secret);

// What the two templates of CKM_EC_KEY_PAIR_GEN ask for.
struct KeyPairRequest {
  bool p256 = false;
  std::optional<std::string> public_name;  // CKA_LABEL of the public template
  std::optional<std::string> private_name;
};

// Reads one template of CKM_EC_KEY_PAIR_GEN, the public one with `is_public`.
// Both keys are token objects of the store; the usage flags follow from the
// key name, so the ones given are only checked for their form.
CK_RV read_pair_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool is_public,
                         KeyPairRequest& request);

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_TEMPLATES_H
