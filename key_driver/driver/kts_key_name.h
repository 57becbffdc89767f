// Key names of the KTS slots: "ecdsa_prv_slot_<n>" and "ecdh_prv_slot_<n>",
// the slot number written as a signed 32-bit decimal (so slot 4294967295
// is "-1"). The key driver looks keys up under these names and the tool
// stores them under the same ones.
#ifndef VELQUORA_KTS_KEY_NAME_H
#define VELQUORA_KTS_KEY_NAME_H

#include <cstdint>
#include <cstdio>

namespace velquora {

struct KtsKeyName {
  char text[32];  // "ecdsa_prv_slot_-2147483648" and its terminator fit
};

namespace kts_detail {
inline KtsKeyName format_slot_key_name(const char* format, uint32_t slot_id) noexcept {
  KtsKeyName name{};
  std::snprintf(name.text, sizeof name.text, format,
                static_cast<int>(static_cast<int32_t>(slot_id)));
  return name;
}
}  // namespace kts_detail

// The key name of the KTS ECDSA private key of `slot_id`.
inline KtsKeyName kts_ecdsa_key_name(uint32_t slot_id) noexcept {
  return kts_detail::format_slot_key_name("ecdsa_prv_slot_%i", slot_id);
}

// The key name of the KTS ECDH private key of `slot_id`.
inline KtsKeyName kts_ecdh_key_name(uint32_t slot_id) noexcept {
  return kts_detail::format_slot_key_name("ecdh_prv_slot_%i", slot_id);
}

}  // namespace velquora

#endif  // VELQUORA_KTS_KEY_NAME_H
