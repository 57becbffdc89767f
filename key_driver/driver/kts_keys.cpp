#include "key_driver/driver/kts_keys.h"

#include "base/key_names.h"
#include "ecc.h"
#include "key_driver/driver/stored_keys.h"

namespace velquora::driver {

static_assert(ECC_P256_BYTES == KEY_LIBRARY_SYMMETRIC_KEY_LEN,
              "a KTS slot holds a P-256 scalar or secret");

KeyLibraryErrorCode load_kts_ecdsa_key(ContextRecord& rec, uint32_t slot_id, bool force) noexcept {
  KeyLibraryContext_struct& ctx = rec.pub;
  const KeyOrigin origin = key_origin(KeyMaker::kts_ecdsa, slot_id);
  // Reused only when kts_slot and the key's own record both name slot_id:
  // kts_slot is the KTS HMAC key's and may name another slot than this key
  // came from, and the record alone would keep the key while kts_slot names
  // another slot, where a re-keyed or deleted record must be read again.
  if (!force && ctx.kts_ecdsa_signing_key != nullptr && ctx.kts_slot == slot_id &&
      matches(rec.kts_ecdsa, origin)) {
    return KeyLibrary_OK;
  }
  const KtsKeyName name = kts_ecdsa_key_name(slot_id);
  return fill_cached_slot(rec, kKtsEcdsaKeySlot, rec.kts_ecdsa, origin, [&](uint8_t* staged) {
    return fetch_stored_key(ctx, name.text, ECC_P256_BYTES, staged);
  });
}

KeyLibraryErrorCode derive_kts_hmac_key(ContextRecord& rec, uint32_t slot_id, const uint8_t* peer,
                                        bool force) noexcept {
  KeyLibraryContext_struct& ctx = rec.pub;
  const KeyOrigin origin = key_origin(KeyMaker::kts_hmac, slot_id, peer);
  if (!force && ctx.kts_hmac_signing_key != nullptr && ctx.kts_slot == slot_id &&
      peer_slot_matches(ctx, peer) && matches(rec.kts_hmac, origin)) {
    return KeyLibrary_OK;
  }
  // As for the ECDH session key, the peer key slot keeps the new peer key
  // whatever follows, and a failure before the ECDH itself keeps the key.
  if (!store_peer(ctx, peer)) return KeyLibrary_MEMORY;
  // A context without a uid has nothing to look up.
  if (ctx.uid == nullptr) return KeyLibrary_KEY_NOT_FOUND;
  const KtsKeyName name = kts_ecdh_key_name(slot_id);
  WipedBytes<ECC_P256_BYTES> private_key;
  const KeyLibraryErrorCode rc = fetch_stored_key(ctx, name.text, ECC_P256_BYTES, private_key.b);
  if (rc != KeyLibrary_OK) return rc;
  // The KTS HMAC key is the shared secret itself.
  const KeyLibraryErrorCode filled =
      fill_cached_slot(rec, kKtsHmacKeySlot, rec.kts_hmac, origin, [&](uint8_t* staged) {
        return ecdh_shared_secret(ctx.ecdh_pub_key, private_key.b, staged) == 1 ? KeyLibrary_OK
                                                                                : KeyLibrary_CRYPTO;
      });
  if (filled == KeyLibrary_OK) ctx.kts_slot = slot_id;
  return filled;
}

}  // namespace velquora::driver
