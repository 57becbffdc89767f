// The cryptographic operations of a session: signing and verifying with
// the mechanisms of sign_operation.h, and deriving a session secret with
// CKM_ECDH1_DERIVE. The keys are read, and the curve arithmetic and the
// digests run, with the module's mutex released.
#ifndef VELQUORA_PKCS11_OPERATIONS_H
#define VELQUORA_PKCS11_OPERATIONS_H

#include "pkcs11/module_state.h"
#include "pkcs11/pkcs11_api.h"

namespace velquora::pkcs11 {

// The bodies of the session `handle`'s C_SignInit, C_Sign, C_SignUpdate and
// C_SignFinal. Each looks the session up again after the mutex was released.
CK_RV sign_init(Held& held, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                CK_OBJECT_HANDLE key);
CK_RV sign(Held& held, CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG data_len,
           CK_BYTE_PTR signature, CK_ULONG_PTR signature_len);
CK_RV sign_update(Held& held, CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG part_len);
CK_RV sign_final(Held& held, CK_SESSION_HANDLE handle, CK_BYTE_PTR signature,
                 CK_ULONG_PTR signature_len);

// The bodies of C_VerifyInit, C_Verify, C_VerifyUpdate and C_VerifyFinal.
CK_RV verify_init(Held& held, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                  CK_OBJECT_HANDLE key);
CK_RV verify(Held& held, CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG data_len,
             CK_BYTE_PTR signature, CK_ULONG signature_len);
CK_RV verify_update(Held& held, CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG part_len);
CK_RV verify_final(Held& held, CK_SESSION_HANDLE handle, CK_BYTE_PTR signature,
                   CK_ULONG signature_len);

// The body of C_DeriveKey for the session `handle`.
CK_RV derive_key(Held& held, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                 CK_OBJECT_HANDLE base_key, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                 CK_OBJECT_HANDLE_PTR key);

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_OPERATIONS_H
