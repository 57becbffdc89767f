#include "pkcs11/templates.h"

#include <cstring>
#include <utility>

namespace velquora::pkcs11 {
namespace {

CK_RV bool_of(const CK_ATTRIBUTE& attribute, bool& out) {
  if (attribute.ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
  const CK_BBOOL value = *static_cast<const CK_BBOOL*>(attribute.pValue);
  if (value != CK_TRUE && value != CK_FALSE) return CKR_ATTRIBUTE_VALUE_INVALID;
  out = value == CK_TRUE;
  return CKR_OK;
}

CK_RV ulong_is(const CK_ATTRIBUTE& attribute, CK_ULONG expected) {
  if (attribute.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_ULONG value = 0;
  std::memcpy(&value, attribute.pValue, sizeof value);
  return value == expected ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

}  // namespace

CK_RV read_derive_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count, SessionSecret& secret) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = tmpl[i];
    if (a.pValue == nullptr)
      return a.ulValueLen == 0 ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    bool flag = false;
    switch (a.type) {
      case CKA_CLASS:
        rv = ulong_is(a, CKO_SECRET_KEY);
        break;
      case CKA_KEY_TYPE:
        rv = ulong_is(a, CKK_GENERIC_SECRET);
        break;
      case CKA_VALUE_LEN:
        rv = ulong_is(a, sizeof secret.value.b);
        break;
      case CKA_TOKEN:
        rv = bool_of(a, flag);
        if (rv == CKR_OK && flag) rv = CKR_TEMPLATE_INCONSISTENT;
        break;
      case CKA_SENSITIVE:
        rv = bool_of(a, secret.sensitive);
        break;
      case CKA_EXTRACTABLE:
        rv = bool_of(a, secret.extractable);
        break;
      case CKA_LABEL:
        secret.label.assign(static_cast<const char*>(a.pValue), a.ulValueLen);
        break;
      default:
        if (!is_secret_usage_attribute(a.type)) return CKR_ATTRIBUTE_TYPE_INVALID;
        rv = bool_of(a, flag);
        if (rv == CKR_OK) secret.usage[a.type] = flag;
        break;
    }
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV read_pair_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool is_public,
                         KeyPairRequest& request) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = tmpl[i];
    if (a.pValue == nullptr) {
      return a.ulValueLen == 0 ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_ARGUMENTS_BAD;
    }
    CK_RV rv = CKR_OK;
    bool flag = false;
    switch (a.type) {
      case CKA_CLASS:
        rv = ulong_is(a, is_public ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY);
        break;
      case CKA_KEY_TYPE:
        rv = ulong_is(a, CKK_EC);
        break;
      case CKA_TOKEN:
        rv = bool_of(a, flag);
        if (rv == CKR_OK && !flag) rv = CKR_TEMPLATE_INCONSISTENT;
        break;
      case CKA_LABEL: {
        std::string name(static_cast<const char*>(a.pValue), a.ulValueLen);
        if (name.empty() || name.find('\0') != std::string::npos) {
          return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        (is_public ? request.public_name : request.private_name) = std::move(name);
        break;
      }
      case CKA_EC_PARAMS:
        if (!is_public) return CKR_ATTRIBUTE_TYPE_INVALID;
        if (a.ulValueLen != sizeof kP256Params ||
            std::memcmp(a.pValue, kP256Params, sizeof kP256Params) != 0) {
          return CKR_CURVE_NOT_SUPPORTED;
        }
        request.p256 = true;
        break;
      case CKA_ID:
        return CKR_ATTRIBUTE_READ_ONLY;  // the store gives the handle
      case CKA_PRIVATE:
      case CKA_MODIFIABLE:
      case CKA_SIGN:
      case CKA_VERIFY:
      case CKA_DERIVE:
      case CKA_SENSITIVE:
      case CKA_EXTRACTABLE:
      case CKA_ENCRYPT:
      case CKA_DECRYPT:
      case CKA_WRAP:
      case CKA_UNWRAP:
        rv = bool_of(a, flag);
        break;
      default:
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

}  // namespace velquora::pkcs11
