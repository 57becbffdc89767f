// The attributes of the module's key objects, and template matching.
#ifndef VELQUORA_PKCS11_OBJECT_ATTRIBUTES_H
#define VELQUORA_PKCS11_OBJECT_ATTRIBUTES_H

#include <cstdint>
#include <vector>

#include "pkcs11_api.h"
#include "store_objects.h"

namespace velquora::pkcs11 {

// DER of the named curve prime256v1 (1.2.840.10045.3.1.7), CKA_EC_PARAMS.
inline constexpr uint8_t kP256Params[] = {0x06, 0x08, 0x2a, 0x86, 0x48,
                                          0xce, 0x3d, 0x03, 0x01, 0x07};

enum class AttributeState { present, sensitive, absent };

struct AttributeValue {
  AttributeState state;
  std::vector<uint8_t> bytes;  // the value, when present
};

// The value of attribute `type` of `object`.
AttributeValue attribute_of(const StoreObject& object, CK_ATTRIBUTE_TYPE type);

// Whether every attribute of the template is present in `object` with
// exactly that value.
bool matches(const StoreObject& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// Whether the object may start an operation: CKA_SIGN, CKA_VERIFY.
bool may_sign(const StoreObject& object) noexcept;
bool may_verify(const StoreObject& object) noexcept;

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_OBJECT_ATTRIBUTES_H
