/*
 * Carries out session requests against the shared ModuleState: its sessions, logins per slot,
 * session secrets and kept keys. Login belongs to the slot, not the session, so one session's
 * login changes the state that the slot's other sessions report. Closing sessions also undoes what
 * hung on them: their secrets, the login with a slot's last session, and the kept keys with the
 * last session of all. A search runs as init, fetches, then final, over a list of handles held in
 * the session. close_session and find_objects_init expect a handle the caller has already looked
 * up.
 */
#include "pkcs11/sessions.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "pkcs11/object_attributes.h"
#include "pkcs11/token.h"

namespace velquora::pkcs11 {
namespace {

// A session's objects go with it.
void drop_secrets_of(ModuleState& m, CK_SESSION_HANDLE session) {
  for (auto it = m.secrets.begin(); it != m.secrets.end();) {
    it = it->second->session == session ? m.secrets.erase(it) : std::next(it);
  }
}

// A security officer login has no read-only state to report: open_session refuses a read-only
// session during one, and log_in refuses the login while one is open.
CK_STATE state_of(const ModuleState& m, const Session& session) {
  const auto it = m.logins.find(session.slot);
  const LoginState login = it == m.logins.end() ? LoginState::none : it->second;
  const bool rw = (session.flags & CKF_RW_SESSION) != 0;
  if (login == LoginState::so) return CKS_RW_SO_FUNCTIONS;
  if (login == LoginState::user) return rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  return rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

}  // namespace

Session* session_of(ModuleState& m, CK_SESSION_HANDLE handle) {
  const auto it = m.sessions.find(handle);
  return it == m.sessions.end() ? nullptr : &it->second;
}

CK_ULONG sessions_of_slot(const ModuleState& m, CK_SLOT_ID slot, bool rw_only) {
  CK_ULONG n = 0;
  for (const auto& [handle, session] : m.sessions) {
    if (session.slot == slot && (!rw_only || (session.flags & CKF_RW_SESSION) != 0)) ++n;
  }
  return n;
}

// ---- Opening and closing -------------------------------------------------------

CK_RV open_session(ModuleState& m, CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR session) {
  if (session == nullptr) return CKR_ARGUMENTS_BAD;
  const std::string* uid = uid_of_slot(m, slot);
  if (uid == nullptr) return CKR_SLOT_ID_INVALID;
  if (m.present_uids.count(*uid) == 0) return CKR_TOKEN_NOT_PRESENT;
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  const auto login = m.logins.find(slot);
  if ((flags & CKF_RW_SESSION) == 0 && login != m.logins.end() && login->second == LoginState::so) {
    return CKR_SESSION_READ_WRITE_SO_EXISTS;
  }
  // Taken only once every check has passed; closing a session does not turn the counter back, so
  // its handle is not reused for the next one.
  const CK_SESSION_HANDLE handle = m.next_session++;
  m.sessions.emplace(handle, Session{slot, flags, std::nullopt, nullptr, nullptr, nullptr, false});
  *session = handle;
  return CKR_OK;
}

// The last session of a token logs the token out; the last session of all
// takes the kept keys with it.
CK_RV close_session(ModuleState& m, CK_SESSION_HANDLE handle) {
  const auto it = m.sessions.find(handle);
  // Copied before the erase, which destroys the session `it` points to.
  const CK_SLOT_ID slot = it->second.slot;
  m.sessions.erase(it);
  drop_secrets_of(m, handle);
  // The session has already left the map, so a count of 0 means it was the slot's last.
  if (sessions_of_slot(m, slot, false) == 0) m.logins.erase(slot);
  if (m.sessions.empty()) m.kept_keys.clear();
  return CKR_OK;
}

CK_RV close_all_sessions(ModuleState& m, CK_SLOT_ID slot) {
  if (uid_of_slot(m, slot) == nullptr) return CKR_SLOT_ID_INVALID;
  for (auto it = m.secrets.begin(); it != m.secrets.end();) {
    it = it->second->slot == slot ? m.secrets.erase(it) : std::next(it);
  }
  for (auto it = m.sessions.begin(); it != m.sessions.end();) {
    it = it->second.slot == slot ? m.sessions.erase(it) : std::next(it);
  }
  m.logins.erase(slot);
  if (m.sessions.empty()) m.kept_keys.clear();
  return CKR_OK;
}

CK_RV session_info(const ModuleState& m, const Session& session, CK_SESSION_INFO_PTR info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  info->slotID = session.slot;
  info->state = state_of(m, session);
  info->flags = session.flags;
  info->ulDeviceError = 0;
  return CKR_OK;
}

// ---- Login ---------------------------------------------------------------------

// No PIN protects the store's keys: any PIN logs in.
CK_RV log_in(ModuleState& m, const Session& session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
             CK_ULONG pin_len) {
  if (pin == nullptr && pin_len != 0) return CKR_ARGUMENTS_BAD;
  if (user == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
  if (user != CKU_USER && user != CKU_SO) return CKR_USER_TYPE_INVALID;
  const LoginState wanted = user == CKU_SO ? LoginState::so : LoginState::user;
  // operator[] adds an entry for a slot without one, so the read-only refusal below erases it
  // again.
  LoginState& current = m.logins[session.slot];
  if (current == wanted) return CKR_USER_ALREADY_LOGGED_IN;
  if (current != LoginState::none) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  // The total and read-write counts differ exactly when a read-only session is open: 3 open with 2
  // read-write refuses the login.
  if (wanted == LoginState::so &&
      sessions_of_slot(m, session.slot, false) != sessions_of_slot(m, session.slot, true)) {
    m.logins.erase(session.slot);
    return CKR_SESSION_READ_ONLY_EXISTS;
  }
  current = wanted;
  return CKR_OK;
}

CK_RV log_out(ModuleState& m, const Session& session) {
  const auto it = m.logins.find(session.slot);
  if (it == m.logins.end() || it->second == LoginState::none) return CKR_USER_NOT_LOGGED_IN;
  m.logins.erase(it);
  return CKR_OK;
}

// ---- Finding objects -------------------------------------------------------------

CK_RV find_objects_init(Held& held, CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
  if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  // at() throws for an unknown handle. Checking here spares a rescan when a search is already
  // active.
  if (held.state().sessions.at(handle).find) return CKR_OPERATION_ACTIVE;
  if (!rescan(held)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // rescan releases the mutex, so another thread may have closed this session or started a search
  // in it. The session is therefore looked up afresh and the check repeated; a Session pointer
  // from before the call could dangle.
  ModuleState& m = held.state();
  Session* found_session = session_of(m, handle);
  if (found_session == nullptr) return CKR_SESSION_CLOSED;
  Session& session = *found_session;
  if (session.find) return CKR_OPERATION_ACTIVE;
  FindState find;
  const std::string& uid = uid_of_session(m, session);
  for (const auto& [object_handle, object] : m.objects) {
    if (object.uid == uid && matches(object, tmpl, count)) find.found.push_back(object_handle);
  }
  for (const auto& [object_handle, secret] : m.secrets) {
    // Secrets match by slot, so a search also finds those of the token's other sessions.
    if (secret->slot == session.slot && matches(*secret, tmpl, count)) {
      find.found.push_back(object_handle);
    }
  }
  // Set even when nothing matched: an empty result is still an active search and needs
  // find_objects_final.
  session.find = std::move(find);
  return CKR_OK;
}

CK_RV find_objects(Session& session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                   CK_ULONG_PTR count) {
  if (objects == nullptr || count == nullptr) return CKR_ARGUMENTS_BAD;
  if (!session.find) return CKR_OPERATION_NOT_INITIALIZED;
  FindState& find = *session.find;
  // With 5 handles found and a max of 2, successive calls give 2, 2, 1 and then 0, which tells the
  // client the search is exhausted; `next` never passes the end.
  const std::size_t n = std::min<std::size_t>(max, find.found.size() - find.next);
  std::copy_n(find.found.begin() + static_cast<std::ptrdiff_t>(find.next), n, objects);
  find.next += n;
  *count = static_cast<CK_ULONG>(n);
  return CKR_OK;
}

CK_RV find_objects_final(Session& session) {
  if (!session.find) return CKR_OPERATION_NOT_INITIALIZED;
  session.find.reset();
  return CKR_OK;
}

}  // namespace velquora::pkcs11
