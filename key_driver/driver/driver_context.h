// The key driver's context record: the caller-visible context followed by
// the state only the library reads, the records of how its cached keys were
// made. Also the context word in the caller's buffer, the context's slots,
// and the one way a slot is filled.
#ifndef VELQUORA_DRIVER_CONTEXT_H
#define VELQUORA_DRIVER_CONTEXT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/key_check.h"
#include "base/wiped_bytes.h"
#include "ecc/p256_point.h"
#include "key_driver/driver/key_slot.h"
#include "velquora_key_driver.h"

namespace velquora::driver {

static_assert(KEY_LIBRARY_RAW_PUBLIC_KEY_LEN == ecc::kRawPublicKeyBytes,
              "the interface's raw public key is the curve's X || Y");
static_assert(KEY_LIBRARY_PUBLIC_KEY_SLOT_LEN == ECC_P256_UNCOMPRESSED_BYTES,
              "a public key slot holds 04 || X || Y");

// Which operation made a cached key; `none` for no key, or one the caches do
// not know (a raw key from the caller, a key read from the store).
enum class KeyMaker : uint8_t { none, hmac_session, ecdh_session, kts_hmac, kts_ecdsa };

// How a cached key was made: by which operation, for which KTS slot and from
// which peer key (X || Y). Fields its operation does not use are zero.
//
// The public context records inputs too (pwr_on_amtc0, ecdh_pub_key,
// kts_slot), but shares them: both session derivations write the counter,
// the ECDH session key and the KTS HMAC key the peer key slot, and kts_slot
// belongs to the KTS HMAC key although the KTS ECDSA key is compared with it.
// A derivation that fails part way also leaves the peer key slot naming a key
// that was never made. So each cached key keeps a record of its own, and a
// call reuses the key only when the public fields and that record both match.
struct KeyOrigin {
  KeyMaker maker;
  uint32_t kts_slot;
  uint8_t peer[ecc::kRawPublicKeyBytes];
};

// The origin of the key a call with these inputs makes; `peer` may be null.
KeyOrigin key_origin(KeyMaker maker, uint32_t kts_slot = 0, const uint8_t* peer = nullptr) noexcept;

// The cache rule of the library's own records, one for every cached key:
// the key in the slot is the one the call would make.
bool matches(const KeyOrigin& cached, const KeyOrigin& call) noexcept;

// The record that key_lib_open allocates. Callers never allocate contexts, so
// the fields behind the public context change nothing they see.
struct ContextRecord {
  KeyLibraryContext_struct pub;
  KeyOrigin session;    // of hmac_session_key
  KeyOrigin kts_hmac;   // of kts_hmac_signing_key
  KeyOrigin kts_ecdsa;  // of kts_ecdsa_signing_key
};
static_assert(offsetof(ContextRecord, pub) == 0, "the public context starts the record");

// The context word is the first pointer-sized word of the caller's buffer.
// The buffer may have any alignment, so the word is copied, never cast.
inline KeyLibraryContext context_from(const uint8_t* context_buf) noexcept {
  KeyLibraryContext ctx;
  std::memcpy(&ctx, context_buf, sizeof ctx);
  return ctx;
}

// Whether `context_buf` holds a context: a buffer that was never opened (all
// zero) holds a null word.
inline bool opened(const uint8_t* context_buf) noexcept {
  return context_buf != nullptr && context_from(context_buf) != nullptr;
}

inline ContextRecord& record_from(const uint8_t* context_buf) noexcept {
  return *reinterpret_cast<ContextRecord*>(context_from(context_buf));
}

// A key slot of the context and its fixed length.
struct SlotField {
  uint8_t* KeyLibraryContext_struct::*member;
  std::size_t len;
};

constexpr SlotField symmetric_slot(uint8_t* KeyLibraryContext_struct::*member) noexcept {
  return {member, KEY_LIBRARY_SYMMETRIC_KEY_LEN};
}
constexpr SlotField public_key_slot(uint8_t* KeyLibraryContext_struct::*member) noexcept {
  return {member, KEY_LIBRARY_PUBLIC_KEY_SLOT_LEN};
}

using PublicContext = KeyLibraryContext_struct;
inline constexpr SlotField kRootKeySlot = symmetric_slot(&PublicContext::hmac_root_key);
inline constexpr SlotField kSessionKeySlot = symmetric_slot(&PublicContext::hmac_session_key);
inline constexpr SlotField kEcdsaSigningKeySlot = symmetric_slot(&PublicContext::ecdsa_signing_key);
inline constexpr SlotField kEcdsaVerificationKeySlot =
    public_key_slot(&PublicContext::ecdsa_verification_key);
inline constexpr SlotField kPeerKeySlot = public_key_slot(&PublicContext::ecdh_pub_key);
inline constexpr SlotField kKtsHmacKeySlot = symmetric_slot(&PublicContext::kts_hmac_signing_key);
inline constexpr SlotField kKtsEcdsaKeySlot = symmetric_slot(&PublicContext::kts_ecdsa_signing_key);

// Byte 0 of a public key slot.
inline constexpr uint8_t kUncompressedPointPrefix = 0x04;

// Allocates a record for `uid` and writes its address into the buffer, which
// is left alone on failure.
KeyLibraryErrorCode open_context(const char* uid, uint8_t* context_buf) noexcept;
// Wipes and empties every slot and resets every record; the uid stays.
void clear_context(ContextRecord& rec) noexcept;
// Wipes and empties every slot, then releases the uid copy and the record.
void close_context(ContextRecord& rec) noexcept;

// Installs the first 32 bytes of a raw key from the caller.
KeyLibraryErrorCode install_raw_key(uint8_t*& slot, const char* key, uint32_t key_len) noexcept;
// As install_raw_key, for the session key, which then is no derived key.
KeyLibraryErrorCode install_raw_session_key(ContextRecord& rec, const char* key,
                                            uint32_t key_len) noexcept;

// True when the peer key slot holds 0x04 || peer.
bool peer_slot_matches(const KeyLibraryContext_struct& ctx, const uint8_t* peer) noexcept;
// Puts 0x04 || peer into the peer key slot.
bool store_peer(KeyLibraryContext_struct& ctx, const uint8_t* peer) noexcept;

// Fills a slot the one way every filler uses: the slot's buffer is reserved
// first (a failed allocation leaves the slot as it was), `produce` writes the
// key into wiped scratch, and only a whole key reaches the slot. When
// `produce` fails the slot ends wiped and empty, so that a failed call,
// forced or not, leaves no earlier key behind.
template <typename Produce>  // KeyLibraryErrorCode(uint8_t* staged): writes slot.len bytes
KeyLibraryErrorCode fill_slot(KeyLibraryContext_struct& ctx, const SlotField& slot,
                              Produce&& produce) noexcept {
  VELQUORA_CHECK(slot.len <= KEY_LIBRARY_PUBLIC_KEY_SLOT_LEN);
  uint8_t*& bytes = ctx.*slot.member;
  if (!slot_ensure(bytes, slot.len)) return KeyLibrary_MEMORY;
  WipedBytes<KEY_LIBRARY_PUBLIC_KEY_SLOT_LEN> staged;
  const KeyLibraryErrorCode rc = produce(staged.b);
  if (rc != KeyLibrary_OK) {
    slot_clear(bytes, slot.len);
    return rc;
  }
  return slot_commit(bytes, staged.b, slot.len) ? KeyLibrary_OK : KeyLibrary_MEMORY;
}

// As fill_slot, for a cached key and its record: the record takes
// `made_from` when the key is committed, and forgets the slot's key when the
// fill fails.
template <typename Produce>
KeyLibraryErrorCode fill_cached_slot(ContextRecord& rec, const SlotField& slot, KeyOrigin& record,
                                     const KeyOrigin& made_from, Produce&& produce) noexcept {
  const KeyLibraryErrorCode rc = fill_slot(rec.pub, slot, produce);
  record = rc == KeyLibrary_OK ? made_from : KeyOrigin{};
  return rc;
}

}  // namespace velquora::driver

#endif  // VELQUORA_DRIVER_CONTEXT_H
