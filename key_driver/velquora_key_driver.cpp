// Key driver: the exported functions. Each checks its arguments (its
// pointers, then the slot it needs) and hands the work to its family:
// driver_context (contexts and raw keys), hmac_engine (HMAC-SHA-256),
// stored_keys (keys from the key store), signatures (ECDSA), session_keys
// (derived session keys) and kts_keys (the KTS slot keys).
#include "velquora_key_driver.h"

#include <climits>
#include <cstddef>

#include "base/key_check.h"
#include "key_driver/driver/driver_context.h"
#include "key_driver/driver/hmac_engine.h"
#include "key_driver/driver/kts_keys.h"
#include "key_driver/driver/session_keys.h"
#include "key_driver/driver/signatures.h"
#include "key_driver/driver/stored_keys.h"

namespace driver = velquora::driver;

namespace {

using KeySlot = uint8_t* KeyLibraryContext_struct::*;

// Messages are limited to what _sha256_hmac's signed length can carry.
bool msg_len_supported(uint32_t msg_len) noexcept { return msg_len <= INT_MAX; }

// The shell of every operation that uses one key slot: with its pointers
// present and the slot filled, `use` gets the slot's key.
template <typename Use>
KeyLibraryErrorCode with_slot_key(const uint8_t* context_buf, KeySlot slot, bool pointers_present,
                                  Use&& use) noexcept {
  // The context must pass opened() before anything is read through it. Bad arguments outrank a
  // missing key: a null message on an empty slot gives BAD_PARAMETER, not KEY_NOT_FOUND.
  if (!driver::opened(context_buf) || !pointers_present) return KeyLibrary_BAD_PARAMETER;
  // `slot` is a pointer to a member, so one shell serves every key field: given
  // &KeyLibraryContext_struct::hmac_root_key, this reads the root key pointer of this context.
  const uint8_t* key = driver::context_from(context_buf)->*slot;
  if (key == nullptr) return KeyLibrary_KEY_NOT_FOUND;
  // The key is handed over by pointer, not copied, so `use` must be finished with it before the
  // slot is replaced or cleared.
  return use(key);
}

KeyLibraryErrorCode gen_hmac_with(const uint8_t* context_buf, KeySlot slot, const uint8_t* msg_buf,
                                  uint32_t msg_len, uint8_t* digest) noexcept {
  return with_slot_key(
      context_buf, slot, msg_buf != nullptr && digest != nullptr, [&](const uint8_t* key) {
        // Checked inside the callback, so an empty slot is reported first: a msg_len of 0x80000000
        // gives KEY_NOT_FOUND without a key and BAD_PARAMETER with one, while 0x7FFFFFFF is still
        // accepted.
        if (!msg_len_supported(msg_len)) return KeyLibrary_BAD_PARAMETER;
        // The slot is a bare pointer with no length beside it. Whatever fills an HMAC slot must
        // supply at least KEY_LIBRARY_SYMMETRIC_KEY_LEN bytes, or this would read past the key.
        return driver::hmac_sha256(key, KEY_LIBRARY_SYMMETRIC_KEY_LEN, msg_buf, msg_len, digest);
      });
}

// When the context, a pointer, the slot or the length is refused, `*verified` is not written and
// keeps the caller's old value. Callers must look at the returned code before they read it.
KeyLibraryErrorCode verify_hmac_with(const uint8_t* context_buf, KeySlot slot, const uint8_t* msg,
                                     uint32_t msg_len, const uint8_t* sig,
                                     bool* verified) noexcept {
  return with_slot_key(context_buf, slot, msg != nullptr && sig != nullptr && verified != nullptr,
                       [&](const uint8_t* key) {
                         if (!msg_len_supported(msg_len)) return KeyLibrary_BAD_PARAMETER;
                         return driver::hmac_sha256_verify(key, msg, msg_len, sig, verified);
                       });
}

KeyLibraryErrorCode sign_with(const uint8_t* context_buf, KeySlot slot, const uint8_t* msg_buf,
                              uint32_t msg_len, uint8_t* signature) noexcept {
  // The INT_MAX limit belongs to the HMAC paths; here msg_len goes on to sign_message as it came.
  return with_slot_key(
      context_buf, slot, msg_buf != nullptr && signature != nullptr,
      [&](const uint8_t* key) { return driver::sign_message(key, msg_buf, msg_len, signature); });
}

KeyLibraryErrorCode load_with(const uint8_t* context_buf, const driver::StoredKeyRole& role,
                              bool force) noexcept {
  if (!driver::opened(context_buf)) return KeyLibrary_BAD_PARAMETER;
  // An empty slot is no error here, unlike in with_slot_key, since these calls exist to load a
  // key. The role object alone says which key is meant, so a new stored key needs a role and a
  // one-line caller.
  return driver::load_stored_key(*driver::context_from(context_buf), role, force);
}

}  // namespace

// ---- Context and lifecycle -------------------------------------------------

KeyLibraryErrorCode key_lib_open(const char* const uid, const char* const device_info_json,
                                 const uint8_t* const user_defined_data, uint8_t* context_buf) {
  (void)device_info_json;
  (void)user_defined_data;
  // An empty uid is refused like a null one, and its first character is read only after the null
  // test. The two ignored arguments may be null.
  if (uid == nullptr || uid[0] == '\0' || context_buf == nullptr) return KeyLibrary_BAD_PARAMETER;
  return driver::open_context(uid, context_buf);
}

KeyLibraryErrorCode key_lib_clear_keys(const uint8_t* context_buf) {
  // A buffer that is not open is an error here, whereas key_lib_close accepts it and returns OK.
  if (!driver::opened(context_buf)) return KeyLibrary_BAD_PARAMETER;
  driver::clear_context(driver::record_from(context_buf));
  return KeyLibrary_OK;
}

KeyLibraryErrorCode key_lib_close(uint8_t* context_buf) {
  // A buffer that was never opened holds no context: nothing to do.
  if (!driver::opened(context_buf)) return KeyLibrary_OK;
  // Reached only for an open buffer, so close_context can count on a record being there.
  driver::close_context(driver::record_from(context_buf));
  return KeyLibrary_OK;
}

KeyLibraryErrorCode set_hmac_root_signing_key(const uint8_t* context_buf, const char* key,
                                              uint32_t key_len) {
  if (!driver::opened(context_buf) || key == nullptr) return KeyLibrary_BAD_PARAMETER;
  // The slot itself is passed so that install_raw_key can work on it. key_len is not checked here;
  // it goes on with the key, which is counted by length and need not end in a zero.
  return driver::install_raw_key(driver::context_from(context_buf)->hmac_root_key, key, key_len);
}

KeyLibraryErrorCode set_hmac_session_key(const uint8_t* context_buf, const char* key,
                                         uint32_t key_len) {
  if (!driver::opened(context_buf) || key == nullptr) return KeyLibrary_BAD_PARAMETER;
  // Takes the whole record where the root key needs only its slot, as do the derivations and the
  // client session key load. Keep session key changes on this route rather than writing the slot
  // directly.
  return driver::install_raw_session_key(driver::record_from(context_buf), key, key_len);
}

// ---- HMAC-SHA-256 ------------------------------------------------------------

KeyLibraryErrorCode _sha256_hmac(const uint8_t* key, int key_len, const uint8_t* msg_buf,
                                 const int msg_size, uint8_t* digest) {
  // This function has no context and takes the key from the caller. Null pointers go to
  // VELQUORA_CHECK instead of giving BAD_PARAMETER, so callers must rule them out beforehand.
  VELQUORA_CHECK(key != NULL && msg_buf != NULL && digest != NULL);
  // A negative key length would reach mbedTLS as a huge size_t.
  if (key_len < 0) return KeyLibrary_BAD_PARAMETER;
  // A negative size counts as an empty message: -5 becomes 0, and the digest is then that of no
  // bytes. Cast directly, -1 would become the largest size_t.
  const std::size_t msg_len = msg_size > 0 ? static_cast<std::size_t>(msg_size) : 0;
  return driver::hmac_sha256(key, static_cast<std::size_t>(key_len), msg_buf, msg_len, digest);
}

KeyLibraryErrorCode gen_root_sha256_hmac(const uint8_t* context_buf, const uint8_t* msg_buf,
                                         uint32_t msg_len, uint8_t* digest) {
  // The member pointer is the only difference between this function and its session and KTS
  // counterparts; checks and result codes are shared through gen_hmac_with.
  return gen_hmac_with(context_buf, &KeyLibraryContext_struct::hmac_root_key, msg_buf, msg_len,
                       digest);
}

KeyLibraryErrorCode gen_session_sha256_hmac(const uint8_t* context_buf, const uint8_t* msg_buf,
                                            uint32_t msg_len, uint8_t* digest) {
  // Gives KEY_NOT_FOUND until the session slot is filled; a root key alone is not used in its
  // place.
  return gen_hmac_with(context_buf, &KeyLibraryContext_struct::hmac_session_key, msg_buf, msg_len,
                       digest);
}

KeyLibraryErrorCode gen_kts_sha256_hmac(const uint8_t* context_buf, const uint8_t* msg_buf,
                                        uint32_t msg_len, uint8_t* digest) {
  return gen_hmac_with(context_buf, &KeyLibraryContext_struct::kts_hmac_signing_key, msg_buf,
                       msg_len, digest);
}

KeyLibraryErrorCode verify_root_sha256_hmac(const uint8_t* context_buf, const uint8_t* msg,
                                            uint32_t msg_len, const uint8_t* sig, bool* verified) {
  // Reads the same slot as gen_root_sha256_hmac. HMAC is symmetric, so a digest verifies only
  // under the key that made it, and replacing the root key in between makes an earlier digest
  // fail.
  return verify_hmac_with(context_buf, &KeyLibraryContext_struct::hmac_root_key, msg, msg_len, sig,
                          verified);
}

KeyLibraryErrorCode verify_session_sha256_hmac(const uint8_t* context_buf, const uint8_t* msg,
                                               uint32_t msg_len, const uint8_t* sig,
                                               bool* verified) {
  return verify_hmac_with(context_buf, &KeyLibraryContext_struct::hmac_session_key, msg, msg_len,
                          sig, verified);
}

// ---- Loading keys from the key store ------------------------------------------

KeyLibraryErrorCode set_srk_as_hmac_root_signing_key(const uint8_t* context_buf, bool force) {
  // The four callers of load_with differ only in the role they name; `force` is passed through
  // unchanged.
  return load_with(context_buf, driver::kSrkRole, force);
}

KeyLibraryErrorCode set_crk_as_hmac_root_signing_key(const uint8_t* context_buf, bool force) {
  return load_with(context_buf, driver::kCrkRole, force);
}

KeyLibraryErrorCode set_csk_as_hmac_session_signing_key(const uint8_t* context_buf, bool force) {
  if (!driver::opened(context_buf)) return KeyLibrary_BAD_PARAMETER;
  // Works on the whole record and takes no role, which is why it repeats the opened() test instead
  // of going through load_with.
  return driver::load_client_session_key(driver::record_from(context_buf), force);
}

KeyLibraryErrorCode set_ecdsa_signing_key(const uint8_t* context_buf, bool force) {
  return load_with(context_buf, driver::kEcdsaSigningRole, force);
}

KeyLibraryErrorCode set_ecdsa_verification_key(const uint8_t* context_buf, bool force) {
  return load_with(context_buf, driver::kEcdsaVerificationRole, force);
}

// ---- ECDSA signatures ----------------------------------------------------------

KeyLibraryErrorCode generate_ecdsa_signature(const uint8_t* context_buf, const uint8_t* msg_buf,
                                             uint32_t msg_len, uint8_t* signature) {
  return sign_with(context_buf, &KeyLibraryContext_struct::ecdsa_signing_key, msg_buf, msg_len,
                   signature);
}

KeyLibraryErrorCode generate_kts_ecdsa_signature(const uint8_t* context_buf, const uint8_t* msg_buf,
                                                 uint32_t msg_len, uint8_t* signature) {
  // The KTS signing key has a slot of its own, so this can give KEY_NOT_FOUND while
  // generate_ecdsa_signature succeeds on the same context.
  return sign_with(context_buf, &KeyLibraryContext_struct::kts_ecdsa_signing_key, msg_buf, msg_len,
                   signature);
}

KeyLibraryErrorCode verify_ecdsa_signature(const uint8_t* context_buf, const uint8_t* msg,
                                           uint32_t msg_len, const uint8_t* sig, bool* verified) {
  // Reads the verification slot, not the signing one: a context that can sign still gets
  // KEY_NOT_FOUND here until a verification key is loaded.
  return with_slot_key(
      context_buf, &KeyLibraryContext_struct::ecdsa_verification_key,
      msg != nullptr && sig != nullptr && verified != nullptr,
      [&](const uint8_t* key) { return driver::verify_message(key, msg, msg_len, sig, verified); });
}

// ---- Session keys ----------------------------------------------------------------

KeyLibraryErrorCode derive_hmac_session_key(const uint8_t* context_buf, const uint8_t* powerOnAmtc0,
                                            uint32_t powerOnAmtc0_len, bool force) {
  if (powerOnAmtc0 == nullptr || !driver::opened(context_buf) ||
      !driver::counter_len_valid(powerOnAmtc0_len)) {
    return KeyLibrary_BAD_PARAMETER;
  }
  driver::ContextRecord& rec = driver::record_from(context_buf);
  // Tested whatever `force` says, so a missing root key gives KEY_NOT_FOUND even if a session key
  // is already in place. It is done by hand because the derivation needs the record, while
  // with_slot_key passes on only a key.
  if (rec.pub.hmac_root_key == nullptr) return KeyLibrary_KEY_NOT_FOUND;
  return driver::derive_hmac_session(rec, powerOnAmtc0, powerOnAmtc0_len, force);
}

KeyLibraryErrorCode derive_ecdh_session_key(const uint8_t* context_buf, const uint8_t* ecdh_pub_key,
                                            const uint8_t* powerOnAmtc0, uint32_t powerOnAmtc0_len,
                                            bool force) {
  if (ecdh_pub_key == nullptr || powerOnAmtc0 == nullptr || !driver::opened(context_buf) ||
      !driver::counter_len_valid(powerOnAmtc0_len)) {
    return KeyLibrary_BAD_PARAMETER;
  }
  // No slot is tested first, unlike in derive_hmac_session_key; a missing key is left to the
  // derivation to report. ecdh_pub_key comes without a length, so the caller must supply a key of
  // the full expected size.
  return driver::derive_ecdh_session(driver::record_from(context_buf), ecdh_pub_key, powerOnAmtc0,
                                     powerOnAmtc0_len, force);
}

// ---- KTS slot keys ---------------------------------------------------------------

KeyLibraryErrorCode set_kts_ecdsa_signing_key(const uint8_t* context_buf, uint32_t slot_id,
                                              bool force) {
  if (!driver::opened(context_buf)) return KeyLibrary_BAD_PARAMETER;
  driver::ContextRecord& rec = driver::record_from(context_buf);
  // A record without a uid is reported as a bad parameter, not as a missing key, and
  // load_kts_ecdsa_key is entered only when the uid is present.
  if (rec.pub.uid == nullptr) return KeyLibrary_BAD_PARAMETER;
  return driver::load_kts_ecdsa_key(rec, slot_id, force);
}

KeyLibraryErrorCode set_kts_hmac_signing_key(const uint8_t* context_buf, uint32_t slot_id,
                                             const uint8_t* ecdh_pub_key, bool force) {
  if (ecdh_pub_key == nullptr || !driver::opened(context_buf)) return KeyLibrary_BAD_PARAMETER;
  // Here slot_id is a number passed on unchecked, not one of the KeySlot member pointers used
  // above. gen_kts_sha256_hmac can work only once kts_hmac_signing_key is filled, so a successful
  // derivation has to come first.
  return driver::derive_kts_hmac_key(driver::record_from(context_buf), slot_id, ecdh_pub_key,
                                     force);
}
