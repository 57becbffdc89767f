#include "key_driver/driver/session_keys.h"

#include <cstring>

#include "base/key_names.h"
#include "ecc.h"
#include "key_driver/driver/hmac_engine.h"
#include "key_driver/driver/stored_keys.h"

namespace velquora::driver {

namespace {

static_assert(sizeof KeyLibraryContext_struct{}.pwr_on_amtc0 == KEY_LIBRARY_PWR_ON_AMTC0_MAX_LEN);

bool counter_matches(const KeyLibraryContext_struct& ctx, const uint8_t* counter,
                     uint32_t len) noexcept {
  return ctx.pwr_on_amtc0_len == len && std::memcmp(ctx.pwr_on_amtc0, counter, len) == 0;
}

// The public test of a cached session key: present, from this counter value.
bool cached_for_counter(const KeyLibraryContext_struct& ctx, const uint8_t* counter,
                        uint32_t len) noexcept {
  return ctx.hmac_session_key != nullptr && counter_matches(ctx, counter, len);
}

// Session key = HMAC-SHA-256 of the counter under key_len bytes of key. On
// success the counter is recorded; on failure the slot is emptied and the
// counter record kept.
KeyLibraryErrorCode make_session_key(ContextRecord& rec, const KeyOrigin& origin,
                                     const uint8_t* key, std::size_t key_len,
                                     const uint8_t* counter, uint32_t len) noexcept {
  const KeyLibraryErrorCode rc = fill_cached_slot(
      rec, kSessionKeySlot, rec.session, origin,
      [&](uint8_t* staged) { return hmac_sha256(key, key_len, counter, len, staged); });
  if (rc != KeyLibrary_OK) return rc;
  rec.pub.pwr_on_amtc0_len = len;
  std::memcpy(rec.pub.pwr_on_amtc0, counter, len);
  return KeyLibrary_OK;
}

}  // namespace

bool counter_len_valid(uint32_t len) noexcept {
  return len >= 1 && len <= KEY_LIBRARY_PWR_ON_AMTC0_MAX_LEN;
}

KeyLibraryErrorCode derive_hmac_session(ContextRecord& rec, const uint8_t* counter, uint32_t len,
                                        bool force) noexcept {
  KeyLibraryContext_struct& ctx = rec.pub;
  const KeyOrigin origin = key_origin(KeyMaker::hmac_session);
  if (!force && cached_for_counter(ctx, counter, len) && matches(rec.session, origin)) {
    return KeyLibrary_OK;
  }
  return make_session_key(rec, origin, ctx.hmac_root_key, KEY_LIBRARY_SYMMETRIC_KEY_LEN, counter,
                          len);
}

KeyLibraryErrorCode derive_ecdh_session(ContextRecord& rec, const uint8_t* peer,
                                        const uint8_t* counter, uint32_t len, bool force) noexcept {
  KeyLibraryContext_struct& ctx = rec.pub;
  const KeyOrigin origin = key_origin(KeyMaker::ecdh_session, 0, peer);
  if (!force && cached_for_counter(ctx, counter, len) && peer_slot_matches(ctx, peer) &&
      matches(rec.session, origin)) {
    return KeyLibrary_OK;
  }
  // The peer key slot takes the new peer key before the private key is
  // fetched, and keeps it whatever follows; until the session key itself is
  // computed, a failure keeps the previous session key.
  if (!store_peer(ctx, peer)) return KeyLibrary_MEMORY;
  WipedBytes<ECC_P256_BYTES> private_key;
  const KeyLibraryErrorCode rc = fetch_stored_key(ctx, kEcdhKeyName, ECC_P256_BYTES, private_key.b);
  if (rc != KeyLibrary_OK) return rc;
  WipedBytes<ECC_P256_BYTES> secret;
  if (ecdh_shared_secret(ctx.ecdh_pub_key, private_key.b, secret.b) != 1) return KeyLibrary_CRYPTO;
  return make_session_key(rec, origin, secret.b, ECC_P256_BYTES, counter, len);
}

}  // namespace velquora::driver
