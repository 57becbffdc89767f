// Key driver: contexts, key slots, HMAC-SHA-256, loading keys from the key
// store, ECDSA signatures, session key derivation and the KTS slot keys.
#include "velquora_key_driver.h"

#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>

#include "constant_time.h"
#include "ecc.h"
#include "key_check.h"
#include "key_slot.h"
#include "kts_key_name.h"
#include "velquora_key_management_utils.h"

using velquora::kPublicKeySlotLen;
using velquora::kSymmetricSlotLen;
using velquora::slot_clear;
using velquora::slot_ensure;
using velquora::WipedBytes;

namespace {

constexpr std::size_t kTagLen = 32;
constexpr std::size_t kRawPublicKeyLen = 64;
constexpr uint32_t kMaxCounterLen = 6;

// How the key in the session key slot was made. A cached session key is only
// reused by the derivation that made it, from the same inputs: the counter
// record alone cannot tell a key derived by HMAC from one derived by ECDH, or
// from a raw key installed later.
enum class SessionSource : uint8_t { other, hmac, ecdh };

// The record that key_lib_open allocates: the caller-visible context first,
// then state that only the library reads. Callers never allocate contexts,
// so the extra fields change nothing they see.
struct ContextRecord {
  KeyLibraryContext_struct pub;
  SessionSource session_source;
  // The peer key (X || Y) that the cached session key was derived from by
  // ECDH. The shared ecdh_pub_key slot alone cannot say this: the KTS HMAC
  // key, and a derivation that failed part way, also write that slot.
  uint8_t session_peer[kRawPublicKeyLen];
  // The peer key the cached KTS HMAC key was derived from (its slot is
  // kts_slot).
  uint8_t kts_hmac_peer[kRawPublicKeyLen];
  // The KTS slot the cached KTS ECDSA key was loaded from.
  uint32_t kts_ecdsa_slot;
};
static_assert(offsetof(ContextRecord, pub) == 0, "the public context starts the record");

ContextRecord& record_of(KeyLibraryContext ctx) noexcept {
  return *reinterpret_cast<ContextRecord*>(ctx);
}
// The HMAC engine is fed the message in pieces of this size.
constexpr std::size_t kHmacPiece = 32;

// The context word is the first pointer-sized word of the caller's buffer.
// The buffer may have any alignment, so the word is copied, never cast.
KeyLibraryContext context_from(const uint8_t* context_buf) noexcept {
  KeyLibraryContext ctx;
  std::memcpy(&ctx, context_buf, sizeof ctx);
  return ctx;
}

void store_context(uint8_t* context_buf, KeyLibraryContext ctx) noexcept {
  std::memcpy(context_buf, &ctx, sizeof ctx);
}

// Wipes and releases every key slot, then releases the uid copy if the
// context still holds one.
void _clear_context_keys(KeyLibraryContext ctx) noexcept {
  slot_clear(ctx->hmac_root_key, kSymmetricSlotLen);
  slot_clear(ctx->hmac_session_key, kSymmetricSlotLen);
  slot_clear(ctx->ecdsa_signing_key, kSymmetricSlotLen);
  slot_clear(ctx->ecdsa_verification_key, kPublicKeySlotLen);
  slot_clear(ctx->ecdh_pub_key, kPublicKeySlotLen);
  slot_clear(ctx->kts_hmac_signing_key, kSymmetricSlotLen);
  slot_clear(ctx->kts_ecdsa_signing_key, kSymmetricSlotLen);
  std::free(ctx->uid);
  ctx->uid = nullptr;
}

KeyLibraryErrorCode set_raw_hmac_key(uint8_t*& slot, const char* key, uint32_t key_len) noexcept {
  if (key_len < kSymmetricSlotLen) return KeyLibrary_INVALID_KEY;
  if (!slot_ensure(slot, kSymmetricSlotLen)) return KeyLibrary_MEMORY;
  std::memcpy(slot, key, kSymmetricSlotLen);
  return KeyLibrary_OK;
}

// Releases the message-digest context on every return once it is initialised.
class MdContext {
 public:
  MdContext() noexcept { mbedtls_md_init(&ctx_); }
  ~MdContext() { mbedtls_md_free(&ctx_); }
  MdContext(const MdContext&) = delete;
  MdContext& operator=(const MdContext&) = delete;
  mbedtls_md_context_t* get() noexcept { return &ctx_; }

 private:
  mbedtls_md_context_t ctx_;
};

KeyLibraryErrorCode report_md_failure(const char* step, int ret) noexcept {
  // mbedTLS codes are negative; the line shows their magnitude.
  std::printf("  ! %s() returned -0x%04x\n", step, 0u - static_cast<unsigned>(ret));
  return KeyLibrary_CRYPTO;
}

// Messages are limited to what _sha256_hmac's signed length can carry.
bool msg_len_supported(uint32_t msg_len) noexcept { return msg_len <= INT_MAX; }

KeyLibraryErrorCode _verify_sha256_hmac(const uint8_t* key, const uint8_t* msg, uint32_t msg_len,
                                        const uint8_t* sig, bool* verified) {
  VELQUORA_CHECK(key != NULL && msg != NULL && sig != NULL && verified != NULL);
  WipedBytes<kTagLen> tag;
  const KeyLibraryErrorCode rc =
      _sha256_hmac(key, int(kSymmetricSlotLen), msg, static_cast<int>(msg_len), tag.b);
  if (rc != KeyLibrary_OK) return rc;
  *verified = velquora::equal_in_constant_time(tag.b, sig, kTagLen);
  return KeyLibrary_OK;
}

KeyLibraryErrorCode gen_hmac_with(const uint8_t* context_buf, uint8_t* KeyLibraryContext_struct::*slot,
                                  const uint8_t* msg_buf, uint32_t msg_len, uint8_t* digest) {
  if (context_buf == nullptr || msg_buf == nullptr || digest == nullptr) {
    return KeyLibrary_BAD_PARAMETER;
  }
  const uint8_t* key = context_from(context_buf)->*slot;
  if (key == nullptr) return KeyLibrary_KEY_NOT_FOUND;
  if (!msg_len_supported(msg_len)) return KeyLibrary_BAD_PARAMETER;
  return _sha256_hmac(key, int(kSymmetricSlotLen), msg_buf, static_cast<int>(msg_len), digest);
}

KeyLibraryErrorCode verify_hmac_with(const uint8_t* context_buf,
                                     uint8_t* KeyLibraryContext_struct::*slot, const uint8_t* msg,
                                     uint32_t msg_len, const uint8_t* sig, bool* verified) {
  if (context_buf == nullptr || msg == nullptr || sig == nullptr || verified == nullptr) {
    return KeyLibrary_BAD_PARAMETER;
  }
  const uint8_t* key = context_from(context_buf)->*slot;
  if (key == nullptr) return KeyLibrary_KEY_NOT_FOUND;
  if (!msg_len_supported(msg_len)) return KeyLibrary_BAD_PARAMETER;
  return _verify_sha256_hmac(key, msg, msg_len, sig, verified);
}

}  // namespace

// ---- Context and lifecycle -------------------------------------------------

KeyLibraryErrorCode key_lib_open(const char* const uid, const char* const device_info_json,
                                 const uint8_t* const user_defined_data, uint8_t* context_buf) {
  (void)device_info_json;
  (void)user_defined_data;
  if (uid == nullptr || uid[0] == '\0' || context_buf == nullptr) return KeyLibrary_BAD_PARAMETER;

  auto* rec = static_cast<ContextRecord*>(std::calloc(1, sizeof(ContextRecord)));
  if (rec == nullptr) return KeyLibrary_MEMORY;
  KeyLibraryContext ctx = &rec->pub;
  const std::size_t uid_size = std::strlen(uid) + 1;
  ctx->uid = static_cast<uint8_t*>(std::malloc(uid_size));
  if (ctx->uid == nullptr) {
    std::free(rec);
    return KeyLibrary_MEMORY;
  }
  std::memcpy(ctx->uid, uid, uid_size);
  store_context(context_buf, ctx);
  return KeyLibrary_OK;
}

KeyLibraryErrorCode key_lib_clear_keys(const uint8_t* context_buf) {
  if (context_buf == nullptr) return KeyLibrary_BAD_PARAMETER;
  KeyLibraryContext ctx = context_from(context_buf);
  uint8_t* const uid = ctx->uid;
  ctx->uid = nullptr;
  _clear_context_keys(ctx);
  ContextRecord& rec = record_of(ctx);
  rec = ContextRecord{};
  rec.pub.uid = uid;
  return KeyLibrary_OK;
}

KeyLibraryErrorCode key_lib_close(uint8_t* context_buf) {
  if (context_buf == nullptr) return KeyLibrary_OK;
  KeyLibraryContext ctx = context_from(context_buf);
  _clear_context_keys(ctx);
  std::free(&record_of(ctx));
  return KeyLibrary_OK;
}

KeyLibraryErrorCode set_hmac_root_signing_key(const uint8_t* context_buf, const char* key,
                                              uint32_t key_len) {
  if (context_buf == nullptr || key == nullptr) return KeyLibrary_BAD_PARAMETER;
  return set_raw_hmac_key(context_from(context_buf)->hmac_root_key, key, key_len);
}

KeyLibraryErrorCode set_hmac_session_key(const uint8_t* context_buf, const char* key,
                                         uint32_t key_len) {
  if (context_buf == nullptr || key == nullptr) return KeyLibrary_BAD_PARAMETER;
  KeyLibraryContext ctx = context_from(context_buf);
  const KeyLibraryErrorCode rc = set_raw_hmac_key(ctx->hmac_session_key, key, key_len);
  if (rc == KeyLibrary_OK) record_of(ctx).session_source = SessionSource::other;
  return rc;
}

// ---- HMAC-SHA-256 ------------------------------------------------------------

KeyLibraryErrorCode _sha256_hmac(const uint8_t* key, int key_len, const uint8_t* msg_buf,
                                 const int msg_size, uint8_t* digest) {
  VELQUORA_CHECK(key != NULL && msg_buf != NULL && digest != NULL);
  // A negative key length would reach mbedTLS as a huge size_t.
  if (key_len < 0) return KeyLibrary_BAD_PARAMETER;

  MdContext md;
  int ret = mbedtls_md_setup(md.get(), mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  if (ret != 0) return report_md_failure("mbedtls_md_setup", ret);
  ret = mbedtls_md_hmac_starts(md.get(), key, static_cast<std::size_t>(key_len));
  if (ret != 0) return report_md_failure("mbedtls_md_hmac_starts", ret);

  // The message is fed in consecutive 32-byte pieces (the last one shorter),
  // each read straight from the caller's buffer: the tag is that of one pass
  // over the whole message, memory use does not grow with its length, and no
  // copy of the message is made.
  const std::size_t total = msg_size > 0 ? static_cast<std::size_t>(msg_size) : 0;
  for (std::size_t off = 0; off < total; off += kHmacPiece) {
    const std::size_t piece = std::min(kHmacPiece, total - off);
    ret = mbedtls_md_hmac_update(md.get(), msg_buf + off, piece);
    if (ret != 0) return report_md_failure("mbedtls_md_hmac_update", ret);
  }

  ret = mbedtls_md_hmac_finish(md.get(), digest);
  if (ret != 0) return report_md_failure("mbedtls_md_hmac_finish", ret);
  return KeyLibrary_OK;
}

KeyLibraryErrorCode gen_root_sha256_hmac(const uint8_t* context_buf, const uint8_t* msg_buf,
                                         uint32_t msg_len, uint8_t* digest) {
  return gen_hmac_with(context_buf, &KeyLibraryContext_struct::hmac_root_key, msg_buf, msg_len,
                       digest);
}

KeyLibraryErrorCode gen_session_sha256_hmac(const uint8_t* context_buf, const uint8_t* msg_buf,
                                            uint32_t msg_len, uint8_t* digest) {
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

namespace {

// Where one loader takes its key from and puts it.
struct StoredKeyRole {
  uint8_t* KeyLibraryContext_struct::*slot;
  const char* key_name;
  std::size_t slot_len;
  // Capacity given to get_key and the one key length accepted.
  uint32_t key_len;
  // Slot offset of the key bytes; a public key slot keeps its 0x04 prefix in
  // byte 0.
  std::size_t key_offset;
};

constexpr uint8_t kUncompressedPointPrefix = 0x04;

constexpr StoredKeyRole kSrkRole{&KeyLibraryContext_struct::hmac_root_key, "srk",
                                 kSymmetricSlotLen, 32, 0};
constexpr StoredKeyRole kCrkRole{&KeyLibraryContext_struct::hmac_root_key, "crk",
                                 kSymmetricSlotLen, 32, 0};
constexpr StoredKeyRole kCskRole{&KeyLibraryContext_struct::hmac_session_key,
                                 "tmp_client_session_key", kSymmetricSlotLen, 32, 0};
constexpr StoredKeyRole kEcdsaSigningRole{&KeyLibraryContext_struct::ecdsa_signing_key,
                                          "ecdsa_prv", kSymmetricSlotLen, 32, 0};
constexpr StoredKeyRole kEcdsaVerificationRole{&KeyLibraryContext_struct::ecdsa_verification_key,
                                               "ECDSA_DS_PuK", kPublicKeySlotLen, 64, 1};

// A stored key of the required length fills its slot exactly.
constexpr bool fills_slot(const StoredKeyRole& role) {
  return role.key_offset + role.key_len == role.slot_len;
}
static_assert(fills_slot(kSrkRole) && fills_slot(kCrkRole) && fills_slot(kCskRole) &&
              fills_slot(kEcdsaSigningRole) && fills_slot(kEcdsaVerificationRole));

// The stored key is decoded into scratch and reaches the slot only whole and
// of the required length; on any failure the slot ends wiped and empty.
KeyLibraryErrorCode load_stored_key(const uint8_t* context_buf, const StoredKeyRole& role,
                                    bool force) noexcept {
  if (context_buf == nullptr) return KeyLibrary_BAD_PARAMETER;
  KeyLibraryContext ctx = context_from(context_buf);
  uint8_t*& slot = ctx->*role.slot;
  if (!force && slot != nullptr) return KeyLibrary_OK;
  if (ctx->uid == nullptr) return KeyLibrary_BAD_PARAMETER;
  if (!slot_ensure(slot, role.slot_len)) return KeyLibrary_MEMORY;

  WipedBytes<kPublicKeySlotLen> staged;
  uint32_t len = role.key_len;
  if (get_key(ctx->uid, role.key_name, staged.b + role.key_offset, &len) != 0) {
    slot_clear(slot, role.slot_len);
    return KeyLibrary_KEY_NOT_FOUND;
  }
  if (len != role.key_len) {
    slot_clear(slot, role.slot_len);
    return KeyLibrary_INVALID_KEY;
  }
  if (role.key_offset != 0) staged.b[0] = kUncompressedPointPrefix;
  std::memcpy(slot, staged.b, role.slot_len);
  return KeyLibrary_OK;
}

}  // namespace

KeyLibraryErrorCode set_srk_as_hmac_root_signing_key(const uint8_t* context_buf, bool force) {
  return load_stored_key(context_buf, kSrkRole, force);
}

KeyLibraryErrorCode set_crk_as_hmac_root_signing_key(const uint8_t* context_buf, bool force) {
  return load_stored_key(context_buf, kCrkRole, force);
}

KeyLibraryErrorCode set_csk_as_hmac_session_signing_key(const uint8_t* context_buf, bool force) {
  const bool had_key = context_buf != nullptr && context_from(context_buf)->hmac_session_key;
  const KeyLibraryErrorCode rc = load_stored_key(context_buf, kCskRole, force);
  // A stored session key that replaced (or failed to replace) the slot's key
  // is no derived key: derivations must compute theirs again.
  if (context_buf != nullptr && (force || !had_key)) {
    record_of(context_from(context_buf)).session_source = SessionSource::other;
  }
  return rc;
}

KeyLibraryErrorCode set_ecdsa_signing_key(const uint8_t* context_buf, bool force) {
  return load_stored_key(context_buf, kEcdsaSigningRole, force);
}

KeyLibraryErrorCode set_ecdsa_verification_key(const uint8_t* context_buf, bool force) {
  return load_stored_key(context_buf, kEcdsaVerificationRole, force);
}

// ---- ECDSA signatures ----------------------------------------------------------

namespace {

KeyLibraryErrorCode sign_with(const uint8_t* context_buf, uint8_t* KeyLibraryContext_struct::*slot,
                              const uint8_t* msg_buf, uint32_t msg_len, uint8_t* signature) {
  if (context_buf == nullptr || msg_buf == nullptr || signature == nullptr) {
    return KeyLibrary_BAD_PARAMETER;
  }
  const uint8_t* key = context_from(context_buf)->*slot;
  if (key == nullptr) return KeyLibrary_KEY_NOT_FOUND;
  uint8_t digest[32];
  mbedtls_sha256_ret(msg_buf, msg_len, digest, 0);
  return ecdsa_sign(key, digest, signature) == 1 ? KeyLibrary_OK : KeyLibrary_CRYPTO;
}

}  // namespace

KeyLibraryErrorCode generate_ecdsa_signature(const uint8_t* context_buf, const uint8_t* msg_buf,
                                             uint32_t msg_len, uint8_t* signature) {
  return sign_with(context_buf, &KeyLibraryContext_struct::ecdsa_signing_key, msg_buf, msg_len,
                   signature);
}

KeyLibraryErrorCode generate_kts_ecdsa_signature(const uint8_t* context_buf,
                                                 const uint8_t* msg_buf, uint32_t msg_len,
                                                 uint8_t* signature) {
  return sign_with(context_buf, &KeyLibraryContext_struct::kts_ecdsa_signing_key, msg_buf, msg_len,
                   signature);
}

KeyLibraryErrorCode verify_ecdsa_signature(const uint8_t* context_buf, const uint8_t* msg,
                                           uint32_t msg_len, const uint8_t* sig, bool* verified) {
  if (msg == nullptr || context_buf == nullptr || sig == nullptr || verified == nullptr) {
    return KeyLibrary_BAD_PARAMETER;
  }
  const uint8_t* key = context_from(context_buf)->ecdsa_verification_key;
  if (key == nullptr) return KeyLibrary_KEY_NOT_FOUND;
  uint8_t digest[32];
  mbedtls_sha256_ret(msg, msg_len, digest, 0);
  *verified = ecdsa_verify(key, digest, sig) == 1;
  return KeyLibrary_OK;
}

// ---- Session keys and KTS keys -------------------------------------------------

namespace {

bool counter_len_valid(uint32_t len) noexcept { return len >= 1 && len <= kMaxCounterLen; }

bool counter_matches(const KeyLibraryContext_struct& ctx, const uint8_t* counter,
                     uint32_t len) noexcept {
  return ctx.pwr_on_amtc0_len == len && std::memcmp(ctx.pwr_on_amtc0, counter, len) == 0;
}

void record_counter(KeyLibraryContext_struct& ctx, const uint8_t* counter, uint32_t len) noexcept {
  ctx.pwr_on_amtc0_len = len;
  std::memcpy(ctx.pwr_on_amtc0, counter, len);
}

// True when the shared peer key slot holds 0x04 || peer.
bool peer_slot_matches(const KeyLibraryContext_struct& ctx, const uint8_t* peer) noexcept {
  return ctx.ecdh_pub_key != nullptr &&
         std::memcmp(ctx.ecdh_pub_key + 1, peer, kRawPublicKeyLen) == 0;
}

// Puts 0x04 || peer into the shared peer key slot, allocating it if empty.
bool store_peer(KeyLibraryContext_struct& ctx, const uint8_t* peer) noexcept {
  if (!slot_ensure(ctx.ecdh_pub_key, kPublicKeySlotLen)) return false;
  ctx.ecdh_pub_key[0] = 0x04;
  std::memcpy(ctx.ecdh_pub_key + 1, peer, kRawPublicKeyLen);
  return true;
}

// Fetches a 32-byte private key of the context's uid into key.
KeyLibraryErrorCode fetch_private_key(const KeyLibraryContext_struct& ctx, const char* key_name,
                                      uint8_t* key) {
  uint32_t len = kSymmetricSlotLen;
  if (get_key(ctx.uid, key_name, key, &len) != 0) return KeyLibrary_KEY_NOT_FOUND;
  if (len != kSymmetricSlotLen) return KeyLibrary_INVALID_KEY;
  return KeyLibrary_OK;
}

// Session key = HMAC-SHA-256 of the counter under key; on failure the slot
// is wiped and emptied and the counter record kept.
KeyLibraryErrorCode derive_session_key_under(ContextRecord& rec, const uint8_t* key,
                                             const uint8_t* counter, uint32_t len,
                                             SessionSource source) {
  KeyLibraryContext_struct& ctx = rec.pub;
  const KeyLibraryErrorCode rc =
      _sha256_hmac(key, int(kSymmetricSlotLen), counter, int(len), ctx.hmac_session_key);
  if (rc != KeyLibrary_OK) {
    slot_clear(ctx.hmac_session_key, kSymmetricSlotLen);
    rec.session_source = SessionSource::other;
    return rc;
  }
  record_counter(ctx, counter, len);
  rec.session_source = source;
  return KeyLibrary_OK;
}

}  // namespace

KeyLibraryErrorCode derive_hmac_session_key(const uint8_t* context_buf,
                                            const uint8_t* powerOnAmtc0,
                                            uint32_t powerOnAmtc0_len, bool force) {
  if (powerOnAmtc0 == nullptr || context_buf == nullptr || !counter_len_valid(powerOnAmtc0_len)) {
    return KeyLibrary_BAD_PARAMETER;
  }
  ContextRecord& rec = record_of(context_from(context_buf));
  KeyLibraryContext_struct& ctx = rec.pub;
  if (ctx.hmac_root_key == nullptr) return KeyLibrary_KEY_NOT_FOUND;
  if (!force && ctx.hmac_session_key != nullptr && rec.session_source == SessionSource::hmac &&
      counter_matches(ctx, powerOnAmtc0, powerOnAmtc0_len)) {
    return KeyLibrary_OK;
  }
  if (!slot_ensure(ctx.hmac_session_key, kSymmetricSlotLen)) return KeyLibrary_MEMORY;
  return derive_session_key_under(rec, ctx.hmac_root_key, powerOnAmtc0, powerOnAmtc0_len,
                                  SessionSource::hmac);
}

KeyLibraryErrorCode derive_ecdh_session_key(const uint8_t* context_buf,
                                            const uint8_t* ecdh_pub_key,
                                            const uint8_t* powerOnAmtc0,
                                            uint32_t powerOnAmtc0_len, bool force) {
  if (ecdh_pub_key == nullptr || powerOnAmtc0 == nullptr || context_buf == nullptr ||
      !counter_len_valid(powerOnAmtc0_len)) {
    return KeyLibrary_BAD_PARAMETER;
  }
  ContextRecord& rec = record_of(context_from(context_buf));
  KeyLibraryContext_struct& ctx = rec.pub;
  if (!force && ctx.hmac_session_key != nullptr && rec.session_source == SessionSource::ecdh &&
      counter_matches(ctx, powerOnAmtc0, powerOnAmtc0_len) && peer_slot_matches(ctx, ecdh_pub_key) &&
      std::memcmp(rec.session_peer, ecdh_pub_key, kRawPublicKeyLen) == 0) {
    return KeyLibrary_OK;
  }
  // The slot takes the new peer key before the private key is fetched, and
  // keeps it whatever follows.
  if (!store_peer(ctx, ecdh_pub_key)) return KeyLibrary_MEMORY;

  WipedBytes<kSymmetricSlotLen> private_key;
  KeyLibraryErrorCode rc = fetch_private_key(ctx, "ecdh_prv", private_key.b);
  if (rc != KeyLibrary_OK) return rc;
  WipedBytes<kSymmetricSlotLen> secret;
  if (ecdh_shared_secret(ctx.ecdh_pub_key, private_key.b, secret.b) != 1) return KeyLibrary_CRYPTO;
  if (!slot_ensure(ctx.hmac_session_key, kSymmetricSlotLen)) return KeyLibrary_MEMORY;
  rc = derive_session_key_under(rec, secret.b, powerOnAmtc0, powerOnAmtc0_len, SessionSource::ecdh);
  if (rc == KeyLibrary_OK) std::memcpy(rec.session_peer, ecdh_pub_key, kRawPublicKeyLen);
  return rc;
}

KeyLibraryErrorCode set_kts_ecdsa_signing_key(const uint8_t* context_buf, uint32_t slot_id,
                                              bool force) {
  if (context_buf == nullptr) return KeyLibrary_BAD_PARAMETER;
  ContextRecord& rec = record_of(context_from(context_buf));
  KeyLibraryContext_struct& ctx = rec.pub;
  if (ctx.uid == nullptr) return KeyLibrary_BAD_PARAMETER;
  // The cached key is reused only for the slot it was loaded from.
  if (!force && ctx.kts_ecdsa_signing_key != nullptr && rec.kts_ecdsa_slot == slot_id) {
    return KeyLibrary_OK;
  }
  if (!slot_ensure(ctx.kts_ecdsa_signing_key, kSymmetricSlotLen)) return KeyLibrary_MEMORY;
  const velquora::KtsKeyName name = velquora::kts_ecdsa_key_name(slot_id);
  const KeyLibraryErrorCode rc = fetch_private_key(ctx, name.text, ctx.kts_ecdsa_signing_key);
  if (rc != KeyLibrary_OK) {
    slot_clear(ctx.kts_ecdsa_signing_key, kSymmetricSlotLen);
    return rc;
  }
  rec.kts_ecdsa_slot = slot_id;
  return KeyLibrary_OK;
}

KeyLibraryErrorCode set_kts_hmac_signing_key(const uint8_t* context_buf, uint32_t slot_id,
                                             const uint8_t* ecdh_pub_key, bool force) {
  if (ecdh_pub_key == nullptr || context_buf == nullptr) return KeyLibrary_BAD_PARAMETER;
  ContextRecord& rec = record_of(context_from(context_buf));
  KeyLibraryContext_struct& ctx = rec.pub;
  if (!force && ctx.kts_hmac_signing_key != nullptr && ctx.kts_slot == slot_id &&
      peer_slot_matches(ctx, ecdh_pub_key) &&
      std::memcmp(rec.kts_hmac_peer, ecdh_pub_key, kRawPublicKeyLen) == 0) {
    return KeyLibrary_OK;
  }
  if (!store_peer(ctx, ecdh_pub_key)) return KeyLibrary_MEMORY;

  // A context without a uid has nothing to look up.
  if (ctx.uid == nullptr) return KeyLibrary_KEY_NOT_FOUND;
  const velquora::KtsKeyName name = velquora::kts_ecdh_key_name(slot_id);
  WipedBytes<kSymmetricSlotLen> private_key;
  const KeyLibraryErrorCode rc = fetch_private_key(ctx, name.text, private_key.b);
  if (rc != KeyLibrary_OK) return rc;
  if (!slot_ensure(ctx.kts_hmac_signing_key, kSymmetricSlotLen)) return KeyLibrary_MEMORY;
  // The KTS HMAC key is the shared secret itself.
  if (ecdh_shared_secret(ctx.ecdh_pub_key, private_key.b, ctx.kts_hmac_signing_key) != 1) {
    slot_clear(ctx.kts_hmac_signing_key, kSymmetricSlotLen);
    return KeyLibrary_CRYPTO;
  }
  ctx.kts_slot = slot_id;
  std::memcpy(rec.kts_hmac_peer, ecdh_pub_key, kRawPublicKeyLen);
  return KeyLibrary_OK;
}
