// The message-digesting functions of a session, with the mechanisms of
// digest_operation.h.
#ifndef VELQUORA_PKCS11_DIGESTS_H
#define VELQUORA_PKCS11_DIGESTS_H

#include "pkcs11/module_state.h"
#include "pkcs11/pkcs11_api.h"

namespace velquora::pkcs11 {

// The bodies of C_DigestInit, C_Digest, C_DigestUpdate, C_DigestKey and
// C_DigestFinal.
CK_RV digest_init(Session& session, CK_MECHANISM_PTR mechanism);
CK_RV digest(Session& session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
             CK_ULONG_PTR out_len);
CK_RV digest_update(Session& session, CK_BYTE_PTR part, CK_ULONG part_len);
// The module's keys never leave it, not even through a digest: every key
// object is CKR_KEY_INDIGESTIBLE, which ends the operation.
CK_RV digest_key(ModuleState& m, Session& session, CK_OBJECT_HANDLE key);
CK_RV digest_final(Session& session, CK_BYTE_PTR out, CK_ULONG_PTR out_len);

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_DIGESTS_H
