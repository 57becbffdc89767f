#include "pkcs11/templates.h"

#include <cstring>
#include <utility>

namespace velquora::pkcs11 {
namespace {

// CKA_UNIQUE_ID of PKCS#11 3.0, which the v2.40 header does not define: a
// token-assigned identifier, never given in a template.
constexpr CK_ATTRIBUTE_TYPE kUniqueId = 0x4;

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

// A flag the new object reports as `value` whatever the template says: any
// other value is one the module cannot give it.
CK_RV bool_is(const CK_ATTRIBUTE& attribute, bool value) {
  bool flag = false;
  const CK_RV rv = bool_of(attribute, flag);
  if (rv != CKR_OK) return rv;
  return flag == value ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// An attribute the module keeps nothing of (a subject, an attribute
// template, a mechanism list): taken with the empty value, its default.
CK_RV empty_only(const CK_ATTRIBUTE& attribute) {
  return attribute.ulValueLen == 0 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

std::vector<uint8_t> bytes_of(const CK_ATTRIBUTE& attribute) {
  const auto* bytes = static_cast<const uint8_t*>(attribute.pValue);
  return {bytes, bytes + attribute.ulValueLen};
}

bool digits_in_range(const CK_CHAR* text, std::size_t len, unsigned low, unsigned high) {
  unsigned value = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return value >= low && value <= high;
}

// A CK_DATE ("YYYYMMDD", the year 1900 to 9999), or the empty value that
// stands for no date.
CK_RV date_of(const CK_ATTRIBUTE& attribute, std::vector<uint8_t>& out) {
  if (attribute.ulValueLen == 0) {
    out.clear();
    return CKR_OK;
  }
  if (attribute.ulValueLen != sizeof(CK_DATE)) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_DATE date;
  std::memcpy(&date, attribute.pValue, sizeof date);
  if (!digits_in_range(date.year, sizeof date.year, 1900, 9999) ||
      !digits_in_range(date.month, sizeof date.month, 1, 12) ||
      !digits_in_range(date.day, sizeof date.day, 1, 31)) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  out = bytes_of(attribute);
  return CKR_OK;
}

// What the attributes every key object has (those of storage objects and
// of keys) ask of a new key.
struct KeyAttributes {
  std::optional<std::vector<uint8_t>> id;
  std::vector<uint8_t> start_date;
  std::vector<uint8_t> end_date;
};

// Reads an attribute that every key object has into `key`; `known` false
// (and CKR_OK) for any other.
CK_RV read_key_attribute(const CK_ATTRIBUTE& a, KeyAttributes& key, bool& known) {
  known = true;
  switch (a.type) {
    case CKA_ID:
      key.id = bytes_of(a);
      return CKR_OK;
    case CKA_START_DATE:
      return date_of(a, key.start_date);
    case CKA_END_DATE:
      return date_of(a, key.end_date);
    case CKA_COPYABLE:
      return bool_is(a, false);  // the module copies no object
    case CKA_DESTROYABLE:
      return bool_is(a, true);  // C_DestroyObject takes every object made here
    case CKA_ALLOWED_MECHANISMS:
      // The key's name decides its mechanisms; a list could only narrow them.
      return empty_only(a);
    case CKA_LOCAL:
    case CKA_KEY_GEN_MECHANISM:
    case kUniqueId:
      return CKR_ATTRIBUTE_READ_ONLY;  // set by the token, never by a template
    default:
      known = false;
      return CKR_OK;
  }
}

// The attributes of public keys that private keys lack; `known` false (and
// CKR_OK) for any other.
CK_RV read_public_key_attribute(const CK_ATTRIBUTE& a, bool& known) {
  known = true;
  bool flag = false;
  switch (a.type) {
    case CKA_VERIFY_RECOVER:
      return bool_of(a, flag);  // a usage flag: the key name decides it
    case CKA_TRUSTED:
      return bool_is(a, false);
    case CKA_WRAP_TEMPLATE:
      return empty_only(a);
    case CKA_EC_POINT:
      return CKR_ATTRIBUTE_READ_ONLY;  // the generation makes it
    default:
      known = false;
      return CKR_OK;
  }
}

// The attributes of private keys that public keys lack, likewise.
CK_RV read_private_key_attribute(const CK_ATTRIBUTE& a, bool& known) {
  known = true;
  bool flag = false;
  switch (a.type) {
    case CKA_SIGN_RECOVER:
      return bool_of(a, flag);  // a usage flag: the key name decides it
    case CKA_ALWAYS_AUTHENTICATE:
      return bool_is(a, false);  // the store's keys take no PIN
    case CKA_WRAP_WITH_TRUSTED:
      return bool_is(a, false);
    case CKA_UNWRAP_TEMPLATE:
    case CKA_DERIVE_TEMPLATE:
      return empty_only(a);
    // The curve is the public template's; the generation makes the rest.
    case CKA_EC_PARAMS:
    case CKA_VALUE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
      return CKR_ATTRIBUTE_READ_ONLY;
    default:
      known = false;
      return CKR_OK;
  }
}

CK_RV read_pair_attribute(const CK_ATTRIBUTE& a, bool is_public, KeyPairRequest& request) {
  bool flag = false;
  switch (a.type) {
    case CKA_CLASS:
      return ulong_is(a, is_public ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY);
    case CKA_KEY_TYPE:
      return ulong_is(a, CKK_EC);
    case CKA_TOKEN: {
      const CK_RV rv = bool_of(a, flag);
      return rv == CKR_OK && !flag ? CKR_TEMPLATE_INCONSISTENT : rv;
    }
    case CKA_LABEL: {
      std::string name(static_cast<const char*>(a.pValue), a.ulValueLen);
      if (name.empty() || name.find('\0') != std::string::npos) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      (is_public ? request.public_name : request.private_name) = std::move(name);
      return CKR_OK;
    }
    case CKA_EC_PARAMS:
      if (!is_public) break;
      if (a.ulValueLen != sizeof kP256Params ||
          std::memcmp(a.pValue, kP256Params, sizeof kP256Params) != 0) {
        return CKR_CURVE_NOT_SUPPORTED;
      }
      request.p256 = true;
      return CKR_OK;
    case CKA_SUBJECT:
    case CKA_PUBLIC_KEY_INFO:
      return empty_only(a);
    case CKA_START_DATE:
    case CKA_END_DATE: {
      // A record keeps no dates: only the empty default is one its objects
      // report.
      std::vector<uint8_t> date;
      const CK_RV rv = date_of(a, date);
      return rv == CKR_OK && !date.empty() ? CKR_ATTRIBUTE_VALUE_INVALID : rv;
    }
    case CKA_ID: {
      std::vector<uint8_t> id = bytes_of(a);
      if (request.id && *request.id != id) return CKR_TEMPLATE_INCONSISTENT;
      request.id = std::move(id);
      return CKR_OK;
    }
    // Taken as they always were, any boolean in either template: the key
    // name decides what the keys do and report.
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
      return bool_of(a, flag);
    default:
      break;
  }
  bool known = false;
  CK_RV rv = is_public ? read_public_key_attribute(a, known) : read_private_key_attribute(a, known);
  if (!known) {
    // The ID and the dates are the request's own, read above.
    KeyAttributes ignored;
    rv = read_key_attribute(a, ignored, known);
  }
  return known ? rv : CKR_ATTRIBUTE_TYPE_INVALID;
}

CK_RV read_derive_attribute(const CK_ATTRIBUTE& a, SessionSecret& secret) {
  bool flag = false;
  switch (a.type) {
    case CKA_CLASS:
      return ulong_is(a, CKO_SECRET_KEY);
    case CKA_KEY_TYPE:
      return ulong_is(a, CKK_GENERIC_SECRET);
    case CKA_VALUE_LEN:
      return ulong_is(a, sizeof secret.value.b);
    case CKA_TOKEN: {
      const CK_RV rv = bool_of(a, flag);
      return rv == CKR_OK && flag ? CKR_TEMPLATE_INCONSISTENT : rv;
    }
    case CKA_MODIFIABLE:
      return bool_of(a, secret.modifiable);
    case CKA_SENSITIVE:
      return bool_of(a, secret.sensitive);
    case CKA_EXTRACTABLE:
      return bool_of(a, secret.extractable);
    case CKA_LABEL:
      secret.label.assign(static_cast<const char*>(a.pValue), a.ulValueLen);
      return CKR_OK;
    case CKA_TRUSTED:
    case CKA_WRAP_WITH_TRUSTED:
      return bool_is(a, false);
    case CKA_CHECK_VALUE:
    case CKA_WRAP_TEMPLATE:
    case CKA_UNWRAP_TEMPLATE:
    case CKA_DERIVE_TEMPLATE:
      return empty_only(a);
    case CKA_VALUE:  // the derivation makes it
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
      return CKR_ATTRIBUTE_READ_ONLY;
    default:
      break;
  }
  if (is_secret_usage_attribute(a.type)) {
    const CK_RV rv = bool_of(a, flag);
    if (rv == CKR_OK) secret.usage[a.type] = flag;
    return rv;
  }
  KeyAttributes key;
  key.start_date = secret.start_date;
  key.end_date = secret.end_date;
  bool known = false;
  const CK_RV rv = read_key_attribute(a, key, known);
  if (!known) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (rv != CKR_OK) return rv;
  if (key.id) secret.id = std::move(*key.id);
  secret.start_date = std::move(key.start_date);
  secret.end_date = std::move(key.end_date);
  return CKR_OK;
}

// A value is needed for every attribute, even an empty one.
CK_RV value_given(const CK_ATTRIBUTE& a) {
  if (a.pValue != nullptr) return CKR_OK;
  return a.ulValueLen == 0 ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_ARGUMENTS_BAD;
}

}  // namespace

CK_RV read_derive_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count, SessionSecret& secret) {
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_RV rv = value_given(tmpl[i]);
    if (rv == CKR_OK) rv = read_derive_attribute(tmpl[i], secret);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV read_pair_template(const CK_ATTRIBUTE* tmpl, CK_ULONG count, bool is_public,
                         KeyPairRequest& request) {
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_RV rv = value_given(tmpl[i]);
    if (rv == CKR_OK) rv = read_pair_attribute(tmpl[i], is_public, request);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

}  // namespace velquora::pkcs11
