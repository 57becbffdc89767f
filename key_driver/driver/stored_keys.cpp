#include "key_driver/driver/stored_keys.h"

#include "base/key_names.h"
#include "velquora_key_management_utils.h"

namespace velquora::driver {

namespace {

constexpr StoredKeyRole kCskRole{kSessionKeySlot, kClientSessionKeyName,
                                 KEY_LIBRARY_SYMMETRIC_KEY_LEN, 0};

// A stored key of the required length fills its slot exactly.
constexpr bool fills_slot(const StoredKeyRole& role) {
  return role.key_offset + role.key_len == role.slot.len;
}
static_assert(fills_slot(kSrkRole) && fills_slot(kCrkRole) && fills_slot(kCskRole) &&
              fills_slot(kEcdsaSigningRole) && fills_slot(kEcdsaVerificationRole));

}  // namespace

KeyLibraryErrorCode fetch_stored_key(const KeyLibraryContext_struct& ctx, const char* key_name,
                                     uint32_t key_len, uint8_t* key) noexcept {
  uint32_t len = key_len;
  if (get_key(ctx.uid, key_name, key, &len) != 0) return KeyLibrary_KEY_NOT_FOUND;
  if (len != key_len) return KeyLibrary_INVALID_KEY;
  return KeyLibrary_OK;
}

KeyLibraryErrorCode load_stored_key(KeyLibraryContext_struct& ctx, const StoredKeyRole& role,
                                    bool force) noexcept {
  if (!force && ctx.*role.slot.member != nullptr) return KeyLibrary_OK;
  if (ctx.uid == nullptr) return KeyLibrary_BAD_PARAMETER;
  return fill_slot(ctx, role.slot, [&](uint8_t* staged) {
    const KeyLibraryErrorCode rc =
        fetch_stored_key(ctx, role.key_name, role.key_len, staged + role.key_offset);
    if (rc == KeyLibrary_OK && role.key_offset != 0) staged[0] = kUncompressedPointPrefix;
    return rc;
  });
}

KeyLibraryErrorCode load_client_session_key(ContextRecord& rec, bool force) noexcept {
  const bool had_key = rec.pub.hmac_session_key != nullptr;
  const KeyLibraryErrorCode rc = load_stored_key(rec.pub, kCskRole, force);
  if (force || !had_key) rec.session = KeyOrigin{};
  return rc;
}

}  // namespace velquora::driver
