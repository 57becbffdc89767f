// Opening, clearing and closing contexts, raw keys from the caller, the
// shared peer key slot and the records of cached keys.
#include "key_driver/driver/driver_context.h"

#include <cstdlib>
#include <cstring>

namespace velquora::driver {

namespace {

// Both clear_context and close_context walk this list, so a slot left out would lose its pointer
// with the key neither wiped nor freed.
constexpr SlotField kEverySlot[] = {
    kRootKeySlot, kSessionKeySlot, kEcdsaSigningKeySlot, kEcdsaVerificationKeySlot,
    kPeerKeySlot, kKtsHmacKeySlot, kKtsEcdsaKeySlot,
};

void clear_slots(KeyLibraryContext_struct& ctx) noexcept {
  for (const SlotField& slot : kEverySlot) slot_clear(ctx.*slot.member, slot.len);
}

}  // namespace

// Value-initialising leaves the peer bytes zero when `peer` is null, so matches can compare all 64
// of them for every maker.
KeyOrigin key_origin(KeyMaker maker, uint32_t kts_slot, const uint8_t* peer) noexcept {
  KeyOrigin origin{};
  origin.maker = maker;
  origin.kts_slot = kts_slot;
  if (peer != nullptr) std::memcpy(origin.peer, peer, sizeof origin.peer);
  return origin;
}

// Compares field by field because the struct can have padding after the one-byte maker, which a
// memcmp of the whole would include.
bool matches(const KeyOrigin& cached, const KeyOrigin& call) noexcept {
  return cached.maker == call.maker && cached.kts_slot == call.kts_slot &&
         std::memcmp(cached.peer, call.peer, sizeof cached.peer) == 0;
}

KeyLibraryErrorCode open_context(const char* uid, uint8_t* context_buf) noexcept {
  // Zeroed memory makes every slot start null, which slot_ensure and slot_clear read as empty, and
  // every origin start as KeyMaker::none.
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
  std::memcpy(context_buf, &ctx, sizeof ctx);
  return KeyLibrary_OK;
}

void clear_context(ContextRecord& rec) noexcept {
  // Must precede the reset below, which nulls the slot pointers and would otherwise leak the
  // unwiped buffers.
  clear_slots(rec.pub);
  uint8_t* const uid = rec.pub.uid;
  rec = ContextRecord{};
  rec.pub.uid = uid;
}

void close_context(ContextRecord& rec) noexcept {
  clear_slots(rec.pub);
  std::free(rec.pub.uid);
  rec.pub.uid = nullptr;
  std::free(&rec);
}

KeyLibraryErrorCode install_raw_key(uint8_t*& slot, const char* key, uint32_t key_len) noexcept {
  // A 31-byte key is refused with the slot unchanged; a 40-byte key is accepted and its last 8
  // bytes are ignored.
  if (key_len < KEY_LIBRARY_SYMMETRIC_KEY_LEN) return KeyLibrary_INVALID_KEY;
  return slot_commit(slot, reinterpret_cast<const uint8_t*>(key), KEY_LIBRARY_SYMMETRIC_KEY_LEN)
             ? KeyLibrary_OK
             : KeyLibrary_MEMORY;
}

KeyLibraryErrorCode install_raw_session_key(ContextRecord& rec, const char* key,
                                            uint32_t key_len) noexcept {
  const KeyLibraryErrorCode rc = install_raw_key(rec.pub.hmac_session_key, key, key_len);
  // With maker none, no derived origin matches, so a later derivation won't take the raw key for
  // its own. On failure the old key and its record stay paired.
  if (rc == KeyLibrary_OK) rec.session = KeyOrigin{};
  return rc;
}

bool peer_slot_matches(const KeyLibraryContext_struct& ctx, const uint8_t* peer) noexcept {
  return ctx.ecdh_pub_key != nullptr &&
         std::memcmp(ctx.ecdh_pub_key + 1, peer, ecc::kRawPublicKeyBytes) == 0;
}

bool store_peer(KeyLibraryContext_struct& ctx, const uint8_t* peer) noexcept {
  // Built whole first, so a failed allocation leaves the previous peer key intact.
  WipedBytes<KEY_LIBRARY_PUBLIC_KEY_SLOT_LEN> staged;
  staged.b[0] = kUncompressedPointPrefix;
  std::memcpy(staged.b + 1, peer, ecc::kRawPublicKeyBytes);
  return slot_commit(ctx.ecdh_pub_key, staged.b, KEY_LIBRARY_PUBLIC_KEY_SLOT_LEN);
}

}  // namespace velquora::driver
