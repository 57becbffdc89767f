/*
 * Computes the attributes of key objects on demand and matches objects against client templates.
 * Each attribute_of overload, one for store keys and one for session secrets, turns an object's
 * fields into raw bytes with a state: present, sensitive or absent. Both matches overloads ask
 * attribute_of for every template entry, so a search sees exactly what a read would report.
 * may_sign and may_verify feed the reported CKA_SIGN and CKA_VERIFY as well as the key check that
 * starts an operation, which keeps the two in agreement.
 */
#include "pkcs11/object_attributes.h"

#include <cstring>

namespace velquora::pkcs11 {
namespace {

constexpr uint8_t kDerOctetString = 0x04;
constexpr uint8_t kUncompressedPoint = 0x04;

// One byte, the size of a CK_BBOOL: matching compares lengths first, so a wider encoding would
// equal no client's boolean.
std::vector<uint8_t> of_bool(bool value) {
  return {static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)};
}

// The bytes keep the platform's own width and byte order, because clients pass a CK_ULONG as it
// lies in memory.
std::vector<uint8_t> of_ulong(CK_ULONG value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

std::vector<uint8_t> of_text(const std::string& text) { return {text.begin(), text.end()}; }

// CKA_EC_POINT: the DER OCTET STRING around 04 || X || Y.
std::vector<uint8_t> ec_point(const StoreObject& object) {
  // The length byte is 65: one for the 04 and 32 for each coordinate. Being below 128 it fits
  // DER's one-byte length form, and the whole value takes 67 bytes.
  std::vector<uint8_t> der = {kDerOctetString, ECC_P256_UNCOMPRESSED_BYTES, kUncompressedPoint};
  der.insert(der.end(), object.public_xy.begin(), object.public_xy.end());
  return der;
}

bool is_private(const StoreObject& object) noexcept {
  return object.kind == KeyKind::ec_private || object.kind == KeyKind::secret;
}

bool is_ec(const StoreObject& object) noexcept { return object.kind != KeyKind::secret; }

bool is_public(const StoreObject& object) noexcept {
  return object.kind == KeyKind::ec_public || object.kind == KeyKind::ec_public_of_private;
}

AttributeValue present(std::vector<uint8_t> bytes) {
  return {AttributeState::present, std::move(bytes)};
}

}  // namespace

// An EC private key either signs or derives, by its ecdsa flag: CKA_DERIVE below reports the
// opposite, and derive_key refuses a key with the flag set.
bool may_sign(const StoreObject& object) noexcept {
  return object.kind == KeyKind::secret || (object.kind == KeyKind::ec_private && object.ecdsa);
}

// A secret key verifies too, since an HMAC is checked with the key that made it. An EC private key
// does not: its public object does that.
bool may_verify(const StoreObject& object) noexcept {
  return object.kind == KeyKind::secret || (is_public(object) && object.ecdsa);
}

AttributeValue attribute_of(const StoreObject& object, CK_ATTRIBUTE_TYPE type) {
  const AttributeValue absent{AttributeState::absent, {}};
  switch (type) {
    case CKA_CLASS:
      return present(of_ulong(object.kind == KeyKind::secret       ? CKO_SECRET_KEY
                              : object.kind == KeyKind::ec_private ? CKO_PRIVATE_KEY
                                                                   : CKO_PUBLIC_KEY));
    case CKA_TOKEN:
      return present(of_bool(true));
    // CKA_PRIVATE tells whether an object needs a login to be seen, not whether it is a private
    // key, so it is false even for those.
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_COPYABLE:
    case CKA_LOCAL:
      return present(of_bool(false));
    case CKA_DESTROYABLE:
      // C_DestroyObject deletes a record by its handle.
      return present(of_bool(!object.handle.empty()));
    case CKA_LABEL:
      return present(of_text(object.key_name));
    case CKA_ID:
      // A record made with a CKA_ID keeps it; any other is known by its
      // handle, which a private key and its own public key share.
      if (object.id) return present(*object.id);
      return present(of_text(object.handle));
    case CKA_KEY_TYPE:
      return present(of_ulong(is_ec(object) ? CKK_EC : CKK_GENERIC_SECRET));
    case CKA_KEY_GEN_MECHANISM:
      return present(of_ulong(CK_UNAVAILABLE_INFORMATION));
    case CKA_START_DATE:
    case CKA_END_DATE:
      // Present but empty, which differs from absent: a template entry of length 0 matches it.
      return present({});
    case CKA_DERIVE:
      return present(of_bool(object.kind == KeyKind::ec_private && !object.ecdsa));
    case CKA_SIGN:
      // Absent, not false: the attribute does not belong to a public key, so even a template
      // asking for CKA_SIGN false passes it over.
      if (is_public(object)) return absent;
      return present(of_bool(may_sign(object)));
    case CKA_VERIFY:
      if (object.kind == KeyKind::ec_private) return absent;
      return present(of_bool(may_verify(object)));
    case CKA_ENCRYPT:
    case CKA_WRAP:
    case CKA_VERIFY_RECOVER:
      if (object.kind == KeyKind::ec_private) return absent;
      return present(of_bool(false));
    case CKA_DECRYPT:
    case CKA_UNWRAP:
    case CKA_SIGN_RECOVER:
      if (is_public(object)) return absent;
      return present(of_bool(false));
    case CKA_SENSITIVE:
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED:
    case CKA_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
      if (!is_private(object)) return absent;
      // The store can hand its keys out in clear to its own tools, so
      // they were never "always sensitive" nor "never extractable".
      return present(of_bool(type == CKA_SENSITIVE));
    case CKA_TRUSTED:
      if (!is_public(object)) return absent;
      return present(of_bool(false));
    case CKA_EC_PARAMS:
      if (!is_ec(object)) return absent;
      return present({std::begin(kP256Params), std::end(kP256Params)});
    case CKA_EC_POINT:
      if (!is_public(object)) return absent;
      return present(ec_point(object));
    case CKA_VALUE:
      // The sensitive state tells a caller that the value exists but is withheld; a public key has
      // no CKA_VALUE at all.
      if (is_private(object)) return {AttributeState::sensitive, {}};
      return absent;
    case CKA_VALUE_LEN:
      if (object.kind != KeyKind::secret) return absent;
      return present(of_ulong(stored_key_bytes(object.kind)));
    default:
      return absent;
  }
}

bool is_secret_usage_attribute(CK_ATTRIBUTE_TYPE type) noexcept {
  switch (type) {
    case CKA_PRIVATE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_VERIFY:
    case CKA_DERIVE:
      return true;
    default:
      return false;
  }
}

AttributeValue attribute_of(const SessionSecret& object, CK_ATTRIBUTE_TYPE type) {
  // This has to come before the switch, which has no cases for these types and would call them
  // absent. One the template left out reads as false: with only CKA_SIGN set to true, CKA_SIGN
  // gives 1 and CKA_VERIFY gives 0.
  if (is_secret_usage_attribute(type)) {
    const auto it = object.usage.find(type);
    return present(of_bool(it != object.usage.end() && it->second));
  }
  switch (type) {
    case CKA_CLASS:
      return present(of_ulong(CKO_SECRET_KEY));
    case CKA_KEY_TYPE:
      return present(of_ulong(CKK_GENERIC_SECRET));
    case CKA_TOKEN:
    case CKA_COPYABLE:
    case CKA_LOCAL:
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED:
    case CKA_TRUSTED:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY_RECOVER:
    // Derived from a key that was never "always sensitive" nor "never
    // extractable" (see the store objects), it is neither.
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
      return present(of_bool(false));
    case CKA_DESTROYABLE:
      return present(of_bool(true));
    case CKA_MODIFIABLE:
      return present(of_bool(object.modifiable));
    case CKA_SENSITIVE:
      return present(of_bool(object.sensitive));
    case CKA_EXTRACTABLE:
      return present(of_bool(object.extractable));
    case CKA_LABEL:
      return present(of_text(object.label));
    case CKA_ID:
      return present(object.id);
    case CKA_START_DATE:
      return present(object.start_date);
    case CKA_END_DATE:
      return present(object.end_date);
    case CKA_KEY_GEN_MECHANISM:
      return present(of_ulong(CK_UNAVAILABLE_INFORMATION));
    case CKA_VALUE_LEN:
      return present(of_ulong(sizeof object.value.b));
    case CKA_VALUE:
      // Either flag alone withholds the value; only a secret both not sensitive and extractable
      // gives it out. The defaults, sensitive and not extractable, withhold it.
      if (object.sensitive || !object.extractable) return {AttributeState::sensitive, {}};
      return present({std::begin(object.value.b), std::end(object.value.b)});
    default:
      return {AttributeState::absent, {}};
  }
}

namespace {

// Every entry must match, and the first mismatch ends the search. With a count of 0 the template
// is never read and any object matches.
template <typename Object>
bool matches_template(const Object& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const AttributeValue value = attribute_of(object, tmpl[i].type);
    // A sensitive value counts as a mismatch, so a search cannot be used to test guesses at a key.
    // Equal lengths here also keep the memcmp below within the length the client declared.
    if (value.state != AttributeState::present || value.bytes.size() != tmpl[i].ulValueLen) {
      return false;
    }
    // An empty value has matched already by its length, so a null pValue is fine there; with a
    // nonzero length it is a mismatch and is not dereferenced.
    if (!value.bytes.empty() &&
        (tmpl[i].pValue == nullptr ||
         std::memcmp(value.bytes.data(), tmpl[i].pValue, value.bytes.size()) != 0)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool matches(const StoreObject& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  return matches_template(object, tmpl, count);
}

bool matches(const SessionSecret& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  return matches_template(object, tmpl, count);
}

}  // namespace velquora::pkcs11
