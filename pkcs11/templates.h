// Reading and checking the attribute templates clients hand in: the
// template of a key derived in a session, and the two templates of a key
// pair to generate. Each takes every attribute the standard gives its object
// class; an attribute of another class is CKR_ATTRIBUTE_TYPE_INVALID, one
// the module sets itself CKR_ATTRIBUTE_READ_ONLY, and a value the new object
// would not report CKR_ATTRIBUTE_VALUE_INVALID or CKR_TEMPLATE_INCONSISTENT.
#ifndef VELQUORA_PKCS11_TEMPLATES_H
#define VELQUORA_PKCS11_TEMPLATES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  // CKA_ID, from either template (both give the same, or the request is
  // inconsistent). Empty is CKA_ID's default: the new records keep no ID
  // (metadata_of_id gives no metadata for it) and their objects are known
  // by their handle's text.
  std::optional<std::vector<uint8_t>> id;
};

// Reads one template of CKM_EC_KEY_PAIR_GEN, the public one with `is_public`.
// Both keys are token objects of the store; the usage flags follow from the
// key name, so the ones given are only checked for their form. A CKA_ID
// other than one the request already holds is CKR_TEMPLATE_INCONSISTENT.
CK_RV read_pair_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool is_public,
                         KeyPairRequest& request);

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_TEMPLATES_H
