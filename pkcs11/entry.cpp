#include "pkcs11/entry.h"

#include <mutex>
#include <new>

#include "pkcs11/digests.h"
#include "pkcs11/key_generation.h"
#include "pkcs11/module_state.h"
#include "pkcs11/operations.h"
#include "pkcs11/random.h"
#include "pkcs11/sessions.h"
#include "pkcs11/token.h"

namespace velquora::pkcs11 {
namespace {

// ---- The funnel ------------------------------------------------------------------

// Runs `body` under the module mutex, which the body may release for slow
// work (Held::unlocked); no exception leaves it.
template <typename Body>
CK_RV locked(Body&& body) noexcept {
  try {
    Module& m = module();
    std::unique_lock<std::mutex> lock(m.mutex);
    Held held(m, lock);
    return body(held);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// Runs `body` under the module mutex once the module is initialized.
template <typename Body>
CK_RV guarded(Body&& body) noexcept {
  return locked([&](Held& held) -> CK_RV {
    // A child process starts from a module of its own, uninitialized (the
    // fork handler of module_state.cpp): no process-id check per call.
    if (!held.state().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return body(held);
  });
}

// As guarded, for a valid session.
template <typename Body>
CK_RV with_session(CK_SESSION_HANDLE handle, Body&& body) noexcept {
  return guarded([&](Held& held) -> CK_RV {
    Session* session = session_of(held.state(), handle);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    return body(held, *session);
  });
}

}  // namespace

// ---- General purpose ---------------------------------------------------------

CK_RV Initialize(CK_VOID_PTR init_args) {
  return locked([&](Held& held) {
    return initialize(held, static_cast<const CK_C_INITIALIZE_ARGS*>(init_args));
  });
}

CK_RV Finalize(CK_VOID_PTR reserved) {
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  return guarded([](Held& held) {
    held.module().reset();
    return CKR_OK;
  });
}

CK_RV GetInfo(CK_INFO_PTR info) {
  return guarded([&](Held&) { return library_info(info); });
}

// ---- Slots and tokens ----------------------------------------------------------

CK_RV GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  return guarded([&](Held& held) { return slot_list(held, token_present, list, count); });
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  return guarded([&](Held& held) { return slot_info(held.state(), slot, info); });
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  return guarded([&](Held& held) { return token_info(held.state(), slot, info); });
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  return guarded([&](Held& held) { return mechanism_list(held.state(), slot, list, count); });
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return guarded([&](Held& held) { return mechanism_info(held.state(), slot, type, info); });
}

// ---- Sessions and login --------------------------------------------------------

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                  CK_SESSION_HANDLE_PTR session) {
  return guarded([&](Held& held) { return open_session(held.state(), slot, flags, session); });
}

CK_RV CloseSession(CK_SESSION_HANDLE handle) {
  return with_session(handle, [&](Held& held, Session&) { return close_session(held.state(), handle); });
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
  return guarded([&](Held& held) { return close_all_sessions(held.state(), slot); });
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
  return with_session(
      handle, [&](Held& held, Session& session) { return session_info(held.state(), session, info); });
}

CK_RV Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  return with_session(handle, [&](Held& held, Session& session) {
    return log_in(held.state(), session, user, pin, pin_len);
  });
}

CK_RV Logout(CK_SESSION_HANDLE handle) {
  return with_session(handle,
                      [&](Held& held, Session& session) { return log_out(held.state(), session); });
}

// ---- Objects -------------------------------------------------------------------

CK_RV DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object_handle) {
  return with_session(handle, [&](Held& held, Session&) {
    return destroy_object(held, handle, object_handle);
  });
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object_handle,
                        CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  return with_session(handle, [&](Held& held, Session& session) {
    return attribute_values(held.state(), session, object_handle, tmpl, count);
  });
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  return with_session(handle, [&](Held& held, Session&) {
    return find_objects_init(held, handle, tmpl, count);
  });
}

CK_RV FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count) {
  return with_session(handle, [&](Held&, Session& session) {
    return find_objects(session, objects, max, count);
  });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE handle) {
  return with_session(handle,
                      [&](Held&, Session& session) { return find_objects_final(session); });
}

// ---- Message digests -----------------------------------------------------------

CK_RV DigestInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism) {
  return with_session(handle,
                      [&](Held&, Session& session) { return digest_init(session, mechanism); });
}

CK_RV Digest(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR digest,
             CK_ULONG_PTR digest_len) {
  return with_session(handle, [&](Held&, Session& session) {
    return pkcs11::digest(session, data, data_len, digest, digest_len);
  });
}

CK_RV DigestUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG part_len) {
  return with_session(
      handle, [&](Held&, Session& session) { return digest_update(session, part, part_len); });
}

CK_RV DigestKey(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE key) {
  return with_session(
      handle, [&](Held& held, Session& session) { return digest_key(held.state(), session, key); });
}

CK_RV DigestFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR digest, CK_ULONG_PTR digest_len) {
  return with_session(
      handle, [&](Held&, Session& session) { return digest_final(session, digest, digest_len); });
}

// ---- Signing and verifying ---------------------------------------------------

CK_RV SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return with_session(handle, [&](Held& held, Session&) {
    return sign_init(held, handle, mechanism, key);
  });
}

CK_RV Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
           CK_ULONG_PTR signature_len) {
  return with_session(handle, [&](Held& held, Session&) {
    return sign(held, handle, data, data_len, signature, signature_len);
  });
}

CK_RV SignUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG part_len) {
  return with_session(
      handle, [&](Held& held, Session&) { return sign_update(held, handle, part, part_len); });
}

CK_RV SignFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len) {
  return with_session(handle, [&](Held& held, Session&) {
    return sign_final(held, handle, signature, signature_len);
  });
}

CK_RV VerifyInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return with_session(handle, [&](Held& held, Session&) {
    return verify_init(held, handle, mechanism, key);
  });
}

CK_RV Verify(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
             CK_ULONG signature_len) {
  return with_session(handle, [&](Held& held, Session&) {
    return verify(held, handle, data, data_len, signature, signature_len);
  });
}

CK_RV VerifyUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG part_len) {
  return with_session(
      handle, [&](Held& held, Session&) { return verify_update(held, handle, part, part_len); });
}

CK_RV VerifyFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG signature_len) {
  return with_session(handle, [&](Held& held, Session&) {
    return verify_final(held, handle, signature, signature_len);
  });
}

// ---- Keys ------------------------------------------------------------------------

CK_RV GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                      CK_ATTRIBUTE_PTR public_tmpl, CK_ULONG public_count,
                      CK_ATTRIBUTE_PTR private_tmpl, CK_ULONG private_count,
                      CK_OBJECT_HANDLE_PTR public_key, CK_OBJECT_HANDLE_PTR private_key) {
  return with_session(handle, [&](Held& held, Session&) {
    return generate_key_pair(held, handle, mechanism, public_tmpl, public_count, private_tmpl,
                             private_count, public_key, private_key);
  });
}

CK_RV DeriveKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base_key,
                CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
  return with_session(handle, [&](Held& held, Session&) {
    return derive_key(held, handle, mechanism, base_key, tmpl, count, key);
  });
}

// ---- Random numbers --------------------------------------------------------------

CK_RV SeedRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR seed, CK_ULONG seed_len) {
  return with_session(handle, [&](Held&, Session&) { return seed_random(seed, seed_len); });
}

CK_RV GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR bytes, CK_ULONG len) {
  // The kernel's pool may not be ready yet early at boot: the wait for it
  // holds up no other call.
  return with_session(handle, [&](Held& held, Session&) {
    CK_RV rv = CKR_FUNCTION_FAILED;
    held.unlocked([&] { rv = generate_random(bytes, len); });
    return rv;
  });
}

}  // namespace velquora::pkcs11
