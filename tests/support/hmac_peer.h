// HMAC-SHA-256 in one pass from OpenSSL: the independent value that the
// library's tags and derived keys are checked against.
#ifndef VELQUORA_TESTS_HMAC_PEER_H
#define VELQUORA_TESTS_HMAC_PEER_H

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <vector>

namespace hmacpeer {

inline std::vector<uint8_t> hmac_sha256(const std::vector<uint8_t>& key,
                                        const std::vector<uint8_t>& msg) {
  static const uint8_t kNone = 0;  // OpenSSL wants a pointer even for no bytes
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  HMAC(EVP_sha256(), key.empty() ? &kNone : key.data(), static_cast<int>(key.size()),
       msg.empty() ? &kNone : msg.data(), msg.size(), out, &out_len);
  return {out, out + out_len};
}

}  // namespace hmacpeer

#endif  // VELQUORA_TESTS_HMAC_PEER_H
