// The attributes of the module's key objects, and template matching.
#ifndef VELQUORA_PKCS11_OBJECT_ATTRIBUTES_H
#define VELQUORA_PKCS11_OBJECT_ATTRIBUTES_H

#include <mbedtls/platform_util.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/wiped_bytes.h"
#include "pkcs11/pkcs11_api.h"
#include "pkcs11/store_objects.h"

namespace velquora::pkcs11 {

// DER of the named curve prime256v1 (1.2.840.10045.3.1.7), CKA_EC_PARAMS.
inline constexpr uint8_t kP256Params[] = {0x06, 0x08, 0x2a, 0x86, 0x48,
                                          0xce, 0x3d, 0x03, 0x01, 0x07};

enum class AttributeState { present, sensitive, absent };

// A value may be a session secret's CKA_VALUE: it is wiped when it goes.
struct AttributeValue {
  AttributeState state;
  std::vector<uint8_t> bytes;  // the value, when present
  ~AttributeValue() { mbedtls_platform_zeroize(bytes.data(), bytes.size()); }
};

// A secret key derived in a session (CKM_ECDH1_DERIVE): a session object of
// class CKO_SECRET_KEY, CKK_GENERIC_SECRET, that goes with its session.
struct SessionSecret {
  CK_SESSION_HANDLE session;
  CK_SLOT_ID slot;
  std::string label;
  std::vector<uint8_t> id;  // CKA_ID, empty unless the template gave one
  // CKA_START_DATE and CKA_END_DATE: empty, or the 8 characters of a CK_DATE.
  std::vector<uint8_t> start_date;
  std::vector<uint8_t> end_date;
  bool modifiable = false;  // as the template set it; nothing modifies the key
  bool sensitive = true;
  bool extractable = false;
  // The usage attributes the template set (CKA_ENCRYPT and the like), as
  // they were given; the module itself uses the key for nothing.
  std::map<CK_ATTRIBUTE_TYPE, bool> usage;
  WipedBytes<32> value;
};

// The usage attributes a derive template may set on a session secret.
bool is_secret_usage_attribute(CK_ATTRIBUTE_TYPE type) noexcept;

// The value of attribute `type` of `object`.
AttributeValue attribute_of(const StoreObject& object, CK_ATTRIBUTE_TYPE type);
AttributeValue attribute_of(const SessionSecret& object, CK_ATTRIBUTE_TYPE type);

// Whether every attribute of the template is present in `object` with
// exactly that value.
bool matches(const StoreObject& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
bool matches(const SessionSecret& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// Whether the object may start an operation: CKA_SIGN, CKA_VERIFY.
bool may_sign(const StoreObject& object) noexcept;
bool may_verify(const StoreObject& object) noexcept;

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_OBJECT_ATTRIBUTES_H
