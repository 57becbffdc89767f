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

// Runs `body` under the module mutex; no exception leaves it.
template <typename Body>
CK_RV locked(Body&& body) noexcept {
  try {
    Module& m = module();
    const std::lock_guard<std::mutex> held(m.mutex);
    return body(m);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// Runs `body` under the module mutex once the module is initialized.
template <typename Body>
CK_RV guarded(Body&& body) noexcept {
  return locked([&](Module& m) -> CK_RV {
    if (!m.state.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return body(m);
  });
}

// As guarded, for a valid session.
template <typename Body>
CK_RV with_session(CK_SESSION_HANDLE handle, Body&& body) noexcept {
  return guarded([&](Module& m) -> CK_RV {
    Session* session = session_of(m.state, handle);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    return body(m, *session);
  });
}

}  // namespace

// ---- General purpose ---------------------------------------------------------

CK_RV Initialize(CK_VOID_PTR init_args) {
  return locked([&](Module& m) {
    return initialize(m, static_cast<const CK_C_INITIALIZE_ARGS*>(init_args));
  });
}

CK_RV Finalize(CK_VOID_PTR reserved) {
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  return guarded([](Module& m) {
    m.reset();
    return CKR_OK;
  });
}

CK_RV GetInfo(CK_INFO_PTR info) {
  return guarded([&](Module&) { return library_info(info); });
}

// ---- Slots and tokens ----------------------------------------------------------

CK_RV GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  return guarded([&](Module& m) { return slot_list(m.state, token_present, list, count); });
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  return guarded([&](Module& m) { return slot_info(m.state, slot, info); });
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  return guarded([&](Module& m) { return token_info(m.state, slot, info); });
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  return guarded([&](Module& m) { return mechanism_list(m.state, slot, list, count); });
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return guarded([&](Module& m) { return mechanism_info(m.state, slot, type, info); });
}

// ---- Sessions and login --------------------------------------------------------

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                  CK_SESSION_HANDLE_PTR session) {
  return guarded([&](Module& m) { return open_session(m.state, slot, flags, session); });
}

CK_RV CloseSession(CK_SESSION_HANDLE handle) {
  return with_session(handle, [&](Module& m, Session&) { return close_session(m.state, handle); });
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
  return guarded([&](Module& m) { return close_all_sessions(m.state, slot); });
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
  return with_session(
      handle, [&](Module& m, Session& session) { return session_info(m.state, session, info); });
}

CK_RV Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  return with_session(handle, [&](Module& m, Session& session) {
    return log_in(m.state, session, user, pin, pin_len);
  });
}

CK_RV Logout(CK_SESSION_HANDLE handle) {
  return with_session(handle,
                      [&](Module& m, Session& session) { return log_out(m.state, session); });
}

// ---- Objects -------------------------------------------------------------------

CK_RV DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object_handle) {
  return with_session(handle, [&](Module& m, Session& session) {
    return destroy_object(m.state, session, object_handle);
  });
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object_handle,
                        CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  return with_session(handle, [&](Module& m, Session& session) {
    return attribute_values(m.state, session, object_handle, tmpl, count);
  });
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  return with_session(handle, [&](Module& m, Session& session) {
    return find_objects_init(m.state, session, tmpl, count);
  });
}

CK_RV FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count) {
  return with_session(handle, [&](Module&, Session& session) {
    return find_objects(session, objects, max, count);
  });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE handle) {
  return with_session(handle,
                      [&](Module&, Session& session) { return find_objects_final(session); });
}

// ---- Message digests -----------------------------------------------------------

CK_RV DigestInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism) {
  return with_session(handle,
                      [&](Module&, Session& session) { return digest_init(session, mechanism); });
}

CK_RV Digest(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR digest,
             CK_ULONG_PTR digest_len) {
  return with_session(handle, [&](Module&, Session& session) {
    return pkcs11::digest(session, data, data_len, digest, digest_len);
  });
}

CK_RV DigestUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG part_len) {
  return with_session(
      handle, [&](Module&, Session& session) { return digest_update(session, part, part_len); });
}

CK_RV DigestKey(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE key) {
  return with_session(
      handle, [&](Module& m, Session& session) { return digest_key(m.state, session, key); });
}

CK_RV DigestFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR digest, CK_ULONG_PTR digest_len) {
  return with_session(
      handle, [&](Module&, Session& session) { return digest_final(session, digest, digest_len); });
}

// ---- Signing and verifying ---------------------------------------------------

CK_RV SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return with_session(handle, [&](Module& m, Session& session) {
    return sign_init(m.state, session, mechanism, key);
  });
}

CK_RV Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
           CK_ULONG_PTR signature_len) {
  return with_session(handle, [&](Module&, Session& session) {
    return sign(session, data, data_len, signature, signature_len);
  });
}

CK_RV SignUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG part_len) {
  return with_session(
      handle, [&](Module&, Session& session) { return sign_update(session, part, part_len); });
}

CK_RV SignFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len) {
  return with_session(handle, [&](Module&, Session& session) {
    return sign_final(session, signature, signature_len);
  });
}

CK_RV VerifyInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return with_session(handle, [&](Module& m, Session& session) {
    return verify_init(m.state, session, mechanism, key);
  });
}

CK_RV Verify(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
             CK_ULONG signature_len) {
  return with_session(handle, [&](Module&, Session& session) {
    return verify(session, data, data_len, signature, signature_len);
  });
}

CK_RV VerifyUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG part_len) {
  return with_session(
      handle, [&](Module&, Session& session) { return verify_update(session, part, part_len); });
}

CK_RV VerifyFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG signature_len) {
  return with_session(handle, [&](Module&, Session& session) {
    return verify_final(session, signature, signature_len);
  });
}

// ---- Keys ------------------------------------------------------------------------

CK_RV GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                      CK_ATTRIBUTE_PTR public_tmpl, CK_ULONG public_count,
                      CK_ATTRIBUTE_PTR private_tmpl, CK_ULONG private_count,
                      CK_OBJECT_HANDLE_PTR public_key, CK_OBJECT_HANDLE_PTR private_key) {
  return with_session(handle, [&](Module& m, Session& session) {
    return generate_key_pair(m, handle, session, mechanism, public_tmpl, public_count, private_tmpl,
                             private_count, public_key, private_key);
  });
}

CK_RV DeriveKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base_key,
                CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
  return with_session(handle, [&](Module& m, Session& session) {
    return derive_key(m.state, handle, session, mechanism, base_key, tmpl, count, key);
  });
}

// ---- Random numbers --------------------------------------------------------------

CK_RV SeedRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR seed, CK_ULONG seed_len) {
  return with_session(handle, [&](Module&, Session&) { return seed_random(seed, seed_len); });
}

CK_RV GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR bytes, CK_ULONG len) {
  return with_session(handle, [&](Module&, Session&) { return generate_random(bytes, len); });
}

}  // namespace velquora::pkcs11
