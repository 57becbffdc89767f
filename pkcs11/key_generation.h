// CKM_EC_KEY_PAIR_GEN: a new P-256 key pair written into the store as one
// transaction, with the module's mutex released around the curve
// arithmetic and the write.
#ifndef VELQUORA_PKCS11_KEY_GENERATION_H
#define VELQUORA_PKCS11_KEY_GENERATION_H

#include "pkcs11/module_state.h"
#include "pkcs11/pkcs11_api.h"

namespace velquora::pkcs11 {

// The body of C_GenerateKeyPair for the session `handle`. It releases the
// mutex for the key's making and the store's write, and looks the session
// up again afterwards.
CK_RV generate_key_pair(Held& held, CK_SESSION_HANDLE handle,
                        CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR public_tmpl,
                        CK_ULONG public_count, CK_ATTRIBUTE_PTR private_tmpl,
                        CK_ULONG private_count, CK_OBJECT_HANDLE_PTR public_key,
                        CK_OBJECT_HANDLE_PTR private_key);

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_KEY_GENERATION_H
