// The key names of the store's vocabulary: the records the key driver loads
// under fixed names, the names of the KTS slot keys, and the rules that pair
// a private key's name with its public record. The driver, the store, the
// tool and the PKCS#11 module all take their names from here.
#ifndef VELQUORA_KEY_NAMES_H
#define VELQUORA_KEY_NAMES_H

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace velquora {

// The root keys (HMAC), the session key (HMAC), the ECDSA signing key and
// its verification key (X || Y in the public key file), and the ECDH key of
// the session key derivation.
inline constexpr char kSrkName[] = "srk";
inline constexpr char kCrkName[] = "crk";
inline constexpr char kClientSessionKeyName[] = "tmp_client_session_key";
inline constexpr char kEcdsaSigningKeyName[] = "ecdsa_prv";
inline constexpr char kEcdsaVerificationKeyName[] = "ECDSA_DS_PuK";
inline constexpr char kEcdhKeyName[] = "ecdh_prv";

// A private key file record whose name begins with one of these holds a
// P-256 scalar: "ecdsa_prv..." ones sign, "ecdh_prv..." ones derive (the
// KTS slot keys below among them).
inline constexpr std::string_view kEcdsaKeyPrefix = kEcdsaSigningKeyName;
inline constexpr std::string_view kEcdhKeyPrefix = kEcdhKeyName;

inline bool is_ecdsa_key_name(std::string_view name) noexcept {
  return name.starts_with(kEcdsaKeyPrefix);
}
inline bool is_ec_key_name(std::string_view name) noexcept {
  return is_ecdsa_key_name(name) || name.starts_with(kEcdhKeyPrefix);
}

// The name of the public record that goes with the private key `name`:
// "ECDSA_DS_PuK" for "ecdsa_prv", where the driver's verification looks;
// empty for a name without such a pair.
inline std::string_view paired_public_key_name(std::string_view name) noexcept {
  return name == kEcdsaSigningKeyName ? std::string_view(kEcdsaVerificationKeyName)
                                      : std::string_view();
}

// ---- KTS slot keys -------------------------------------------------------------

// Key names of the KTS slots: "ecdsa_prv_slot_<n>" and "ecdh_prv_slot_<n>",
// the slot number written as a signed 32-bit decimal (so slot 4294967295
// is "-1"). The key driver looks keys up under these names and the tool
// stores them under the same ones.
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

#endif  // VELQUORA_KEY_NAMES_H
