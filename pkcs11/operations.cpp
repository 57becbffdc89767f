#include "pkcs11/operations.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/wiped_bytes.h"
#include "ecc.h"
#include "ecc/p256_point.h"
#include "pkcs11/kept_keys.h"
#include "pkcs11/object_attributes.h"
#include "pkcs11/sessions.h"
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

// What an operation needs to get its key bytes with the module's mutex
// released, copied out of the tables while it was held.
struct OperationKey {
  KeyFetch fetch;
  // The public point the latest scan computed for a private record, with
  // the private key file as the scan read it.
  std::optional<FileMark> scan_mark;
};

OperationKey operation_key_plan(const ModuleState& m, CK_OBJECT_HANDLE handle,
                                const StoreObject& key) {
  OperationKey plan{key_fetch(m, handle, key), std::nullopt};
  if (key.kind == KeyKind::ec_public_of_private) plan.scan_mark = m.private_file_at_scan;
  return plan;
}

// The key bytes an operation needs, as the store holds them now: the private
// or secret key, or for verifying the uncompressed public point. The public
// key of a private record is the point the latest scan computed while its
// key file still holds what the scan read, else d·G of the key read now.
// Runs with the module's mutex released.
CK_RV operation_key(OperationKey& plan, WipedBytes<ECC_P256_UNCOMPRESSED_BYTES>& out,
                    std::size_t& len) {
  const StoreObject& key = plan.fetch.object;
  if (key.kind == KeyKind::ec_private || key.kind == KeyKind::secret) {
    len = ECC_P256_BYTES;
    return fetch_key(plan.fetch, out.b, len) ? CKR_OK : CKR_KEY_HANDLE_INVALID;
  }
  out.b[0] = 0x04;
  len = ECC_P256_UNCOMPRESSED_BYTES;
  if (key.kind == KeyKind::ec_public) {
    return fetch_key(plan.fetch, out.b + 1, ecc::kRawPublicKeyBytes) ? CKR_OK
                                                                     : CKR_KEY_HANDLE_INVALID;
  }
  if (plan.scan_mark &&
      still_current(plan.fetch.store(), KeyFileKind::private_file, *plan.scan_mark)) {
    std::memcpy(out.b + 1, key.public_xy.data(), key.public_xy.size());
    return CKR_OK;
  }
  WipedBytes<ECC_P256_BYTES> d;
  if (!fetch_key(plan.fetch, d.b, sizeof d.b) || !ecc::public_key_of(d.b, out.b + 1)) {
    return CKR_KEY_HANDLE_INVALID;
  }
  return CKR_OK;
}

using OperationSlot = std::unique_ptr<SignOperation> Session::*;

// The key is read, and the operation's engine started, with the mutex
// released; the session is busy meanwhile.
CK_RV operation_init(Held& held, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                     CK_OBJECT_HANDLE key, SignOperation::Role role, OperationSlot slot) {
  ModuleState& m = held.state();
  Session& session = m.sessions.at(handle);
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (session.*slot || session.busy) return CKR_OPERATION_ACTIVE;
  if (!is_sign_mechanism(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const StoreObject* object = object_of(m, session, key);
  if (object == nullptr) return CKR_KEY_HANDLE_INVALID;
  CK_RV rv = check_key(mechanism->mechanism, *object, role);
  if (rv != CKR_OK) return rv;
  OperationKey plan = operation_key_plan(m, key, *object);
  const CK_MECHANISM_TYPE type = mechanism->mechanism;
  const BusySession busy(m, handle);
  std::unique_ptr<SignOperation> operation;
  if (!held.unlocked([&] {
        WipedBytes<ECC_P256_UNCOMPRESSED_BYTES> key_bytes;
        std::size_t key_len = 0;
        rv = operation_key(plan, key_bytes, key_len);
        if (rv != CKR_OK) return;
        operation = std::make_unique<SignOperation>(type, role, key_bytes.b, key_len);
        rv = operation->start();
      })) {
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  Session* now = session_of(m, handle);
  if (now == nullptr) return CKR_SESSION_CLOSED;
  keep_fetched(m, key, plan.fetch);
  if (rv != CKR_OK) return rv;
  now->*slot = std::move(operation);
  return CKR_OK;
}

// The output convention of C_Sign and C_SignFinal: a null buffer asks for the
// length, a short one gets CKR_BUFFER_TOO_SMALL; both keep the operation.
// Every other outcome ends it. The signature is made with the mutex
// released, by the operation taken out of the session.
CK_RV sign_out(Held& held, CK_SESSION_HANDLE handle, CK_BYTE_PTR signature,
               CK_ULONG_PTR signature_len, const uint8_t* data, CK_ULONG data_len,
               bool single_part) {
  ModuleState& m = held.state();
  Session& session = m.sessions.at(handle);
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
    const std::unique_ptr<SignOperation> taken = std::move(session.sign);
    const BusySession busy(m, handle);
    // The signature is the caller's whatever became of the session meanwhile.
    held.unlocked([&] {
      if (single_part) rv = taken->update(data, data_len);
      if (rv == CKR_OK) rv = taken->sign_final(signature);
    });
    if (rv == CKR_OK) *signature_len = needed;
    return rv;
  }
  session.sign.reset();
  return rv;
}

// A part goes into the operation with the mutex released, and the operation
// back into its session, if it is still there.
CK_RV update_part(Held& held, CK_SESSION_HANDLE handle, OperationSlot slot, CK_BYTE_PTR part,
                  CK_ULONG part_len) {
  ModuleState& m = held.state();
  Session& session = m.sessions.at(handle);
  if (session.busy) return CKR_OPERATION_ACTIVE;
  std::unique_ptr<SignOperation>& op = session.*slot;
  if (!op) return CKR_OPERATION_NOT_INITIALIZED;
  if (part == nullptr && part_len != 0) {
    op.reset();
    return CKR_ARGUMENTS_BAD;
  }
  if (!op->allows_parts()) {
    op.reset();
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  std::unique_ptr<SignOperation> taken = std::move(op);
  const BusySession busy(m, handle);
  CK_RV rv = CKR_OK;
  if (!held.unlocked([&] { rv = taken->update(part, part_len); })) {
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  Session* now = session_of(m, handle);
  if (now == nullptr) return CKR_SESSION_CLOSED;
  if (rv == CKR_OK) now->*slot = std::move(taken);
  return rv;
}

// Ends the session's verify operation with its check, made with the mutex
// released.
CK_RV verify_out(Held& held, CK_SESSION_HANDLE handle, const uint8_t* data, CK_ULONG data_len,
                 const uint8_t* signature, CK_ULONG signature_len, bool single_part) {
  ModuleState& m = held.state();
  Session& session = m.sessions.at(handle);
  const std::unique_ptr<SignOperation> op = std::move(session.verify);
  if (single_part) {
    if ((data == nullptr && data_len != 0) || signature == nullptr) return CKR_ARGUMENTS_BAD;
    if (op->multi_part_started()) return CKR_OPERATION_ACTIVE;
  } else {
    if (signature == nullptr) return CKR_ARGUMENTS_BAD;
    if (!op->allows_parts()) return CKR_FUNCTION_NOT_SUPPORTED;
  }
  const BusySession busy(m, handle);
  CK_RV rv = CKR_OK;
  held.unlocked([&] {
    if (single_part) rv = op->update(data, data_len);
    if (rv == CKR_OK) rv = op->verify_final(signature, signature_len);
  });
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

CK_RV sign_init(Held& held, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                CK_OBJECT_HANDLE key) {
  return operation_init(held, handle, mechanism, key, SignOperation::Role::sign, &Session::sign);
}

CK_RV sign(Held& held, CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG data_len,
           CK_BYTE_PTR signature, CK_ULONG_PTR signature_len) {
  Session& session = held.state().sessions.at(handle);
  if (session.busy) return CKR_OPERATION_ACTIVE;
  if (!session.sign) return CKR_OPERATION_NOT_INITIALIZED;
  if (data == nullptr && data_len != 0) {
    session.sign.reset();
    return CKR_ARGUMENTS_BAD;
  }
  return sign_out(held, handle, signature, signature_len, data, data_len, true);
}

CK_RV sign_update(Held& held, CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG part_len) {
  return update_part(held, handle, &Session::sign, part, part_len);
}

CK_RV sign_final(Held& held, CK_SESSION_HANDLE handle, CK_BYTE_PTR signature,
                 CK_ULONG_PTR signature_len) {
  Session& session = held.state().sessions.at(handle);
  if (session.busy) return CKR_OPERATION_ACTIVE;
  if (!session.sign) return CKR_OPERATION_NOT_INITIALIZED;
  return sign_out(held, handle, signature, signature_len, nullptr, 0, false);
}

CK_RV verify_init(Held& held, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                  CK_OBJECT_HANDLE key) {
  return operation_init(held, handle, mechanism, key, SignOperation::Role::verify,
                        &Session::verify);
}

CK_RV verify(Held& held, CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG data_len,
             CK_BYTE_PTR signature, CK_ULONG signature_len) {
  Session& session = held.state().sessions.at(handle);
  if (session.busy) return CKR_OPERATION_ACTIVE;
  if (!session.verify) return CKR_OPERATION_NOT_INITIALIZED;
  return verify_out(held, handle, data, data_len, signature, signature_len, true);
}

CK_RV verify_update(Held& held, CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG part_len) {
  return update_part(held, handle, &Session::verify, part, part_len);
}

CK_RV verify_final(Held& held, CK_SESSION_HANDLE handle, CK_BYTE_PTR signature,
                   CK_ULONG signature_len) {
  Session& session = held.state().sessions.at(handle);
  if (session.busy) return CKR_OPERATION_ACTIVE;
  if (!session.verify) return CKR_OPERATION_NOT_INITIALIZED;
  return verify_out(held, handle, nullptr, 0, signature, signature_len, false);
}

// The key is read and the shared secret computed with the mutex released.
CK_RV derive_key(Held& held, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                 CK_OBJECT_HANDLE base_key, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                 CK_OBJECT_HANDLE_PTR key) {
  ModuleState& m = held.state();
  const Session& session = m.sessions.at(handle);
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
  KeyFetch fetch = key_fetch(m, base_key, *base);
  if (!held.unlocked([&] {
        WipedBytes<ECC_P256_BYTES> d;
        if (!fetch_key(fetch, d.b, sizeof d.b)) {
          rv = CKR_KEY_HANDLE_INVALID;
        } else if (ecdh_shared_secret(point, d.b, secret->value.b) != 1) {
          rv = CKR_MECHANISM_PARAM_INVALID;
        }
      })) {
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (session_of(m, handle) == nullptr) return CKR_SESSION_CLOSED;
  keep_fetched(m, base_key, fetch);
  if (rv != CKR_OK) return rv;
  const CK_OBJECT_HANDLE object = m.next_object++;
  m.secrets.emplace(object, std::move(secret));
  *key = object;
  return CKR_OK;
}

}  // namespace velquora::pkcs11
