// Comparison of secret-dependent bytes (tags, keys) in time that depends only
// on their length, never on where they differ. Used by the key driver and by
// the tool, so that both compare the same way.
#ifndef VELQUORA_CONSTANT_TIME_H
#define VELQUORA_CONSTANT_TIME_H

#include <cstddef>
#include <cstdint>

namespace velquora {

inline bool equal_in_constant_time(const uint8_t* a, const uint8_t* b, std::size_t n) noexcept {
  volatile uint8_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace velquora

#endif  // VELQUORA_CONSTANT_TIME_H
