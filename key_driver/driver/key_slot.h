// Key slot helpers of the key driver.
//
// A slot is a pointer field of the context that is either empty (null) or
// owns a heap buffer of the slot's fixed length holding one whole key. These
// helpers do all slot work: nothing else allocates or frees key memory.
#ifndef VELQUORA_KEY_SLOT_H
#define VELQUORA_KEY_SLOT_H

#include <mbedtls/platform_util.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace velquora {

// Makes sure the slot owns a buffer of len bytes; a filled slot keeps its
// buffer (its key is overwritten by the caller). False when allocation fails,
// with the slot left as it was.
inline bool slot_ensure(uint8_t*& slot, std::size_t len) noexcept {
  if (slot == nullptr) slot = static_cast<uint8_t*>(std::calloc(1, len));
  return slot != nullptr;
}

// Puts one whole key of len bytes into the slot, over any key it held. False
// when allocation fails, with the slot left as it was.
inline bool slot_commit(uint8_t*& slot, const uint8_t* key, std::size_t len) noexcept {
  if (!slot_ensure(slot, len)) return false;
  std::memcpy(slot, key, len);
  return true;
}

// Wipes the slot's buffer over its full length, releases it and empties the
// slot. An empty slot is left alone.
inline void slot_clear(uint8_t*& slot, std::size_t len) noexcept {
  if (slot != nullptr) {
    mbedtls_platform_zeroize(slot, len);
    std::free(slot);
    slot = nullptr;
  }
}

}  // namespace velquora

#endif  // VELQUORA_KEY_SLOT_H
