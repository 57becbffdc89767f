// The P-256 peer of the key driver tests, in the driver's byte forms
// (32-byte scalars, X || Y public keys, r || s signatures), on top of the
// OpenSSL peer of the P-256 tests.
#ifndef VELQUORA_TESTS_P256_PEER_H
#define VELQUORA_TESTS_P256_PEER_H

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "ecc/test_support.h"

namespace p256peer {

using Bytes = std::vector<uint8_t>;

struct KeyPair {
  Bytes priv;  // 32 bytes
  Bytes pub;   // 64 bytes, X || Y
  std::shared_ptr<EVP_PKEY> pkey;
};

inline KeyPair generate() {
  ecc_test::PeerKey k = ecc_test::peer_generate();
  return {k.priv, Bytes(k.pub_uncompressed.begin() + 1, k.pub_uncompressed.end()),
          std::shared_ptr<EVP_PKEY>(std::move(k.pkey))};
}

inline ecc_test::Pkey public_key(const Bytes& xy) {
  return ecc_test::peer_public_key(ecc_test::concat(Bytes{0x04}, xy));
}

// X coordinate of own.priv * peer_pub.
inline Bytes ecdh(const KeyPair& own, const Bytes& peer_pub) {
  return ecc_test::peer_derive(own.pkey.get(), public_key(peer_pub).get());
}

inline Bytes sha256(const uint8_t* msg, std::size_t len) {
  return ecc_test::sha256(std::string_view(reinterpret_cast<const char*>(msg), len));
}

inline bool verify(const Bytes& pub, const Bytes& digest, const uint8_t* sig) {
  return ecc_test::peer_verify(public_key(pub).get(), digest, Bytes(sig, sig + 64));
}

inline Bytes sign(const KeyPair& kp, const Bytes& digest) {
  return ecc_test::peer_sign(kp.pkey.get(), digest);
}

}  // namespace p256peer

#endif  // VELQUORA_TESTS_P256_PEER_H
