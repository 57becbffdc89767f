// Scratch bytes that may hold key material: decoded keys, secrets, nonces,
// staging. Wiped with a write the compiler cannot drop when they go out of
// scope.
#ifndef VELQUORA_WIPED_BYTES_H
#define VELQUORA_WIPED_BYTES_H

#include <mbedtls/platform_util.h>

#include <cstddef>
#include <cstdint>

namespace velquora {

template <std::size_t N>
struct WipedBytes {
  uint8_t b[N] = {};
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { mbedtls_platform_zeroize(b, N); }
};

}  // namespace velquora

#endif  // VELQUORA_WIPED_BYTES_H
