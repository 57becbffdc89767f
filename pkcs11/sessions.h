// The sessions of the tokens: opening and closing them, their state, login
// and logout, and the object searches they run.
#ifndef VELQUORA_PKCS11_SESSIONS_H
#define VELQUORA_PKCS11_SESSIONS_H

#include "pkcs11/module_state.h"
#include "pkcs11/pkcs11_api.h"

namespace velquora::pkcs11 {

// The session `handle`, null when there is none.
Session* session_of(ModuleState& m, CK_SESSION_HANDLE handle);

// How many sessions of slot `slot` are open, read-write ones only with `rw_only`.
CK_ULONG sessions_of_slot(const ModuleState& m, CK_SLOT_ID slot, bool rw_only);

// The bodies of C_OpenSession, C_CloseSession, C_CloseAllSessions and
// C_GetSessionInfo.
CK_RV open_session(ModuleState& m, CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR session);
CK_RV close_session(ModuleState& m, CK_SESSION_HANDLE handle);
CK_RV close_all_sessions(ModuleState& m, CK_SLOT_ID slot);
CK_RV session_info(const ModuleState& m, const Session& session, CK_SESSION_INFO_PTR info);

// The bodies of C_Login and C_Logout.
CK_RV log_in(ModuleState& m, const Session& session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
             CK_ULONG pin_len);
CK_RV log_out(ModuleState& m, const Session& session);

// The bodies of C_FindObjectsInit, C_FindObjects and C_FindObjectsFinal.
// The search reads the store with the mutex released (rescan).
CK_RV find_objects_init(Held& held, CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count);
CK_RV find_objects(Session& session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                   CK_ULONG_PTR count);
CK_RV find_objects_final(Session& session);

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_SESSIONS_H
