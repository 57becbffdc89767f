// OpenSSL as the independent peer of the vqkey tests, in the tool's byte
// forms (32-byte scalars, X || Y public keys, r || s signatures over SHA-256
// of a message), on top of the shared OpenSSL peer of the P-256 tests.
#ifndef VELQUORA_TESTS_P256_OPENSSL_PEER_H
#define VELQUORA_TESTS_P256_OPENSSL_PEER_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "ecc/test_support.h"
#include "support/hmac_peer.h"

namespace openssl_peer {

using Bytes = std::vector<uint8_t>;

inline Bytes public_from_private(const Bytes& d) {
  const Bytes point = ecc_test::peer_public_of(d, false);  // 04 || X || Y
  return Bytes(point.begin() + 1, point.end());
}

inline Bytes random_private_key() { return ecc_test::peer_generate().priv; }

inline ecc_test::Pkey public_key(const Bytes& xy) {
  return ecc_test::peer_public_key(ecc_test::concat(Bytes{0x04}, xy));
}

// X coordinate of d * peer.
inline Bytes ecdh(const Bytes& d, const Bytes& peer_xy) {
  return ecc_test::peer_derive(ecc_test::peer_private_key(d).get(), public_key(peer_xy).get());
}

inline Bytes digest_of(const Bytes& msg) {
  return ecc_test::sha256(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
}

// ECDSA over SHA-256 of `msg`, checked against r || s.
inline bool verify(const Bytes& public_xy, const Bytes& msg, const Bytes& rs) {
  if (rs.size() != 64) return false;
  return ecc_test::peer_verify(public_key(public_xy).get(), digest_of(msg), rs);
}

// r || s of an ECDSA signature over SHA-256 of `msg`.
inline Bytes sign(const Bytes& d, const Bytes& msg) {
  return ecc_test::peer_sign(ecc_test::peer_private_key(d).get(), digest_of(msg));
}

using hmacpeer::hmac_sha256;

}  // namespace openssl_peer

#endif  // VELQUORA_TESTS_P256_OPENSSL_PEER_H
