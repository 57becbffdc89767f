#include "pkcs11/operations.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "base/wiped_bytes.h"
#include "ecc.h"
#include "ecc/p256_point.h"
#include "pkcs11/object_attributes.h"
#include "pkcs11/sign_operation.h"
#include "pkcs11/store_objects.h"
#include "pkcs11/templates.h"
#include "pkcs11/token.h"

namespace velquora::pkcs11 {
namespace {

// ---- Signing and verifying ---------------------------------------------------

// Which key objects a mechanism takes, and whether this one may do `role`.
CK_RV check_key(CK_MECHANISM_TYPE mechanism, const StoreObject& key, SignOperation::Role role) {
  const bool hmac = mechanism == CKM_SHA256_HMAC;
  if (hmac != (key.kind == KeyKind::secret)) return CKR_KEY_TYPE_INCONSISTENT;
  const bool permitted = role == SignOperation::Role::sign ? may_sign(key) : may_verify(key);
  return permitted ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}

// The key bytes an operation needs, as the store holds them now: the private
// or secret key, or for verifying the uncompressed public point. The public
// key of a private record is the point the latest scan computed while its
// key file is still the one the scan read, else d·G of the key read now.
CK_RV operation_key(ModuleState& m, CK_OBJECT_HANDLE handle, const StoreObject& key,
                    WipedBytes<ECC_P256_UNCOMPRESSED_BYTES>& out, std::size_t& len) {
  if (key.kind == KeyKind::ec_private || key.kind == KeyKind::secret) {
    len = ECC_P256_BYTES;
    return read_object_key(m, handle, key, out.b, len) ? CKR_OK : CKR_KEY_HANDLE_INVALID;
  }
  out.b[0] = 0x04;
  len = ECC_P256_UNCOMPRESSED_BYTES;
  if (key.kind == KeyKind::ec_public) {
    return read_object_key(m, handle, key, out.b + 1, ecc::kRawPublicKeyBytes)
               ? CKR_OK
               : CKR_KEY_HANDLE_INVALID;
  }
  if (unchanged_since_scan(m, key)) {
    std::memcpy(out.b + 1, key.public_xy.data(), key.public_xy.size());
    return CKR_OK;
  }
  WipedBytes<ECC_P256_BYTES> d;
  if (!read_object_key(m, handle, key, d.b, sizeof d.b) || !ecc::public_key_of(d.b, out.b + 1)) {
    return CKR_KEY_HANDLE_INVALID;
  }
  return CKR_OK;
}

using OperationSlot = std::unique_ptr<SignOperation> Session::*;

CK_RV operation_init(ModuleState& m, Session& session, CK_MECHANISM_PTR mechanism,
                     CK_OBJECT_HANDLE key, SignOperation::Role role, OperationSlot slot) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (session.*slot) return CKR_OPERATION_ACTIVE;
  if (!is_sign_mechanism(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const StoreObject* object = object_of(m, session, key);
  if (object == nullptr) return CKR_KEY_HANDLE_INVALID;
  CK_RV rv = check_key(mechanism->mechanism, *object, role);
  if (rv != CKR_OK) return rv;
  WipedBytes<ECC_P256_UNCOMPRESSED_BYTES> key_bytes;
  std::size_t key_len = 0;
  rv = operation_key(m, key, *object, key_bytes, key_len);
  if (rv != CKR_OK) return rv;
  auto operation =
      std::make_unique<SignOperation>(mechanism->mechanism, role, key_bytes.b, key_len);
  rv = operation->start();
  if (rv != CKR_OK) return rv;
  session.*slot = std::move(operation);
  return CKR_OK;
}

// The output convention of C_Sign and C_SignFinal: a null buffer asks for the
// length, a short one gets CKR_BUFFER_TOO_SMALL; both keep the operation.
// Every other outcome ends it.
CK_RV sign_out(Session& session, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len,
               const uint8_t* data, CK_ULONG data_len, bool single_part) {
  SignOperation& op = *session.sign;
  const CK_ULONG needed = signature_bytes(op.mechanism());
  CK_RV rv = CKR_OK;
  if (signature_len == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (single_part && op.multi_part_started()) {
    rv = CKR_OPERATION_ACTIVE;
  } else if (!single_part && !op.allows_parts()) {
    rv = CKR_FUNCTION_NOT_SUPPORTED;
  } else if (signature == nullptr) {
    *signature_len = needed;
    return CKR_OK;
  } else if (*signature_len < needed) {
    *signature_len = needed;
    return CKR_BUFFER_TOO_SMALL;
  } else {
    if (single_part) rv = op.update(data, data_len);
    if (rv == CKR_OK) rv = op.sign_final(signature);
    if (rv == CKR_OK) *signature_len = needed;
  }
  session.sign.reset();
  return rv;
}

CK_RV update_part(std::unique_ptr<SignOperation>& op, CK_BYTE_PTR part, CK_ULONG part_len) {
  if (!op) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = CKR_OK;
  if (part == nullptr && part_len != 0) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (!op->allows_parts()) {
    rv = CKR_FUNCTION_NOT_SUPPORTED;
  } else {
    rv = op->update(part, part_len);
  }
  if (rv != CKR_OK) op.reset();
  return rv;
}

// ---- Deriving ------------------------------------------------------------------

// The peer's public point of CK_ECDH1_DERIVE_PARAMS: 04 || X || Y, bare or
// in a DER OCTET STRING.
CK_RV peer_point(const CK_ECDH1_DERIVE_PARAMS& params,
                 uint8_t (&point)[ECC_P256_UNCOMPRESSED_BYTES]) {
  if (params.pPublicData == nullptr) return CKR_ARGUMENTS_BAD;
  const uint8_t* data = params.pPublicData;
  CK_ULONG len = params.ulPublicDataLen;
  if (len == ECC_P256_UNCOMPRESSED_BYTES + 2 && data[0] == 0x04 &&
      data[1] == ECC_P256_UNCOMPRESSED_BYTES) {
    data += 2;
    len -= 2;
  }
  if (len != ECC_P256_UNCOMPRESSED_BYTES || data[0] != 0x04) return CKR_MECHANISM_PARAM_INVALID;
  std::memcpy(point, data, len);
  return CKR_OK;
}

}  // namespace

CK_RV sign_init(ModuleState& m, Session& session, CK_MECHANISM_PTR mechanism,
                CK_OBJECT_HANDLE key) {
  return operation_init(m, session, mechanism, key, SignOperation::Role::sign, &Session::sign);
}

CK_RV sign(Session& session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
           CK_ULONG_PTR signature_len) {
  if (!session.sign) return CKR_OPERATION_NOT_INITIALIZED;
  if (data == nullptr && data_len != 0) {
    session.sign.reset();
    return CKR_ARGUMENTS_BAD;
  }
  return sign_out(session, signature, signature_len, data, data_len, true);
}

CK_RV sign_update(Session& session, CK_BYTE_PTR part, CK_ULONG part_len) {
  return update_part(session.sign, part, part_len);
}

CK_RV sign_final(Session& session, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len) {
  if (!session.sign) return CKR_OPERATION_NOT_INITIALIZED;
  return sign_out(session, signature, signature_len, nullptr, 0, false);
}

CK_RV verify_init(ModuleState& m, Session& session, CK_MECHANISM_PTR mechanism,
                  CK_OBJECT_HANDLE key) {
  return operation_init(m, session, mechanism, key, SignOperation::Role::verify, &Session::verify);
}

CK_RV verify(Session& session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
             CK_ULONG signature_len) {
  if (!session.verify) return CKR_OPERATION_NOT_INITIALIZED;
  const std::unique_ptr<SignOperation> op = std::move(session.verify);
  if ((data == nullptr && data_len != 0) || signature == nullptr) return CKR_ARGUMENTS_BAD;
  if (op->multi_part_started()) return CKR_OPERATION_ACTIVE;
  const CK_RV rv = op->update(data, data_len);
  if (rv != CKR_OK) return rv;
  return op->verify_final(signature, signature_len);
}

CK_RV verify_update(Session& session, CK_BYTE_PTR part, CK_ULONG part_len) {
  return update_part(session.verify, part, part_len);
}

CK_RV verify_final(Session& session, CK_BYTE_PTR signature, CK_ULONG signature_len) {
  if (!session.verify) return CKR_OPERATION_NOT_INITIALIZED;
  const std::unique_ptr<SignOperation> op = std::move(session.verify);
  if (signature == nullptr) return CKR_ARGUMENTS_BAD;
  if (!op->allows_parts()) return CKR_FUNCTION_NOT_SUPPORTED;
  return op->verify_final(signature, signature_len);
}

CK_RV derive_key(ModuleState& m, CK_SESSION_HANDLE handle, const Session& session,
                 CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base_key, CK_ATTRIBUTE_PTR tmpl,
                 CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
  if (mechanism == nullptr || key == nullptr || (tmpl == nullptr && count != 0)) {
    return CKR_ARGUMENTS_BAD;
  }
  if (mechanism->mechanism != CKM_ECDH1_DERIVE) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter == nullptr ||
      mechanism->ulParameterLen != sizeof(CK_ECDH1_DERIVE_PARAMS)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const auto& params = *static_cast<const CK_ECDH1_DERIVE_PARAMS*>(mechanism->pParameter);
  if (params.kdf != CKD_NULL || params.pSharedData != nullptr || params.ulSharedDataLen != 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  uint8_t point[ECC_P256_UNCOMPRESSED_BYTES];
  CK_RV rv = peer_point(params, point);
  if (rv != CKR_OK) return rv;
  const StoreObject* base = object_of(m, session, base_key);
  if (base == nullptr) return CKR_KEY_HANDLE_INVALID;
  if (base->kind != KeyKind::ec_private) return CKR_KEY_TYPE_INCONSISTENT;
  if (base->ecdsa) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  auto secret = std::make_unique<SessionSecret>();
  secret->session = handle;
  secret->slot = session.slot;
  rv = read_derive_template(tmpl, count, *secret);
  if (rv != CKR_OK) return rv;
  WipedBytes<ECC_P256_BYTES> d;
  if (!read_object_key(m, base_key, *base, d.b, sizeof d.b)) return CKR_KEY_HANDLE_INVALID;
  if (ecdh_shared_secret(point, d.b, secret->value.b) != 1) return CKR_MECHANISM_PARAM_INVALID;
  const CK_OBJECT_HANDLE object = m.next_object++;
  m.secrets.emplace(object, std::move(secret));
  *key = object;
  return CKR_OK;
}

}  // namespace velquora::pkcs11
