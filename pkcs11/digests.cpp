#include "pkcs11/digests.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "pkcs11/digest_operation.h"
#include "pkcs11/token.h"

namespace velquora::pkcs11 {
namespace {

// The output convention of C_Digest and C_DigestFinal: a null buffer asks
// for the length, a short one gets CKR_BUFFER_TOO_SMALL; both keep the
// operation. Every other outcome ends it, which wipes the digest state.
CK_RV digest_out(Session& session, CK_BYTE_PTR out, CK_ULONG_PTR out_len, const uint8_t* data,
                 CK_ULONG data_len, bool single_part) {
  DigestOperation& op = *session.digest;
  const CK_ULONG needed = op.digest_bytes();
  CK_RV rv = CKR_OK;
  if (out_len == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (single_part && op.multi_part_started()) {
    rv = CKR_OPERATION_ACTIVE;
  } else if (out == nullptr) {
    *out_len = needed;
    return CKR_OK;
  } else if (*out_len < needed) {
    *out_len = needed;
    return CKR_BUFFER_TOO_SMALL;
  } else {
    if (single_part) rv = op.update(data, data_len);
    if (rv == CKR_OK) rv = op.finish(out);
    if (rv == CKR_OK) *out_len = needed;
  }
  session.digest.reset();
  return rv;
}

}  // namespace

CK_RV digest_init(Session& session, CK_MECHANISM_PTR mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (session.digest) return CKR_OPERATION_ACTIVE;
  if (!is_digest_mechanism(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  auto operation = std::make_unique<DigestOperation>(mechanism->mechanism);
  const CK_RV rv = operation->start();
  if (rv != CKR_OK) return rv;
  session.digest = std::move(operation);
  return CKR_OK;
}

CK_RV digest(Session& session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
             CK_ULONG_PTR out_len) {
  if (!session.digest) return CKR_OPERATION_NOT_INITIALIZED;
  if (data == nullptr && data_len != 0) {
    session.digest.reset();
    return CKR_ARGUMENTS_BAD;
  }
  return digest_out(session, out, out_len, data, data_len, true);
}

CK_RV digest_update(Session& session, CK_BYTE_PTR part, CK_ULONG part_len) {
  if (!session.digest) return CKR_OPERATION_NOT_INITIALIZED;
  const CK_RV rv =
      part == nullptr && part_len != 0 ? CKR_ARGUMENTS_BAD : session.digest->update(part, part_len);
  if (rv != CKR_OK) session.digest.reset();
  return rv;
}

CK_RV digest_key(ModuleState& m, Session& session, CK_OBJECT_HANDLE key) {
  if (!session.digest) return CKR_OPERATION_NOT_INITIALIZED;
  session.digest.reset();
  if (secret_of(m, session, key) == nullptr && object_of(m, session, key) == nullptr) {
    return CKR_KEY_HANDLE_INVALID;
  }
  return CKR_KEY_INDIGESTIBLE;
}

CK_RV digest_final(Session& session, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  if (!session.digest) return CKR_OPERATION_NOT_INITIALIZED;
  return digest_out(session, out, out_len, nullptr, 0, false);
}

}  // namespace velquora::pkcs11
