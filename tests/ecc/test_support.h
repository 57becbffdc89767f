// Helpers of the P-256 tests: byte strings, and OpenSSL as an independent
// peer that makes keys, signs, verifies, derives and does the arithmetic the
// expected values need.
#ifndef VELQUORA_TESTS_ECC_TEST_SUPPORT_H
#define VELQUORA_TESTS_ECC_TEST_SUPPORT_H

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ecc/openssl_owners.h"

namespace ecc_test {

using Bytes = std::vector<uint8_t>;

Bytes unhex(std::string_view text);
std::string hex(const uint8_t* data, std::size_t len);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
Bytes concat(const Bytes& a, const Bytes& b);
Bytes operator+(uint8_t tag, const Bytes& rest);
// A buffer of len bytes of a fixed pattern, to see whether a function wrote.
Bytes sentinel(std::size_t len);

Bytes sha256(std::string_view message);
Bytes random_bytes(std::size_t len);

// 32-byte big-endian arithmetic done by OpenSSL's BIGNUM.
Bytes add32(const Bytes& a, const Bytes& b);  // the sum must fit in 32 bytes
Bytes sub32(const Bytes& a, const Bytes& b);  // a >= b
Bytes mod_n(const Bytes& a);
Bytes mul_add_mod_n(const Bytes& a, const Bytes& b, const Bytes& c);  // a*b + c mod n

using velquora::openssl::Pkey;

// A key pair made by OpenSSL, with its byte forms.
struct PeerKey {
  Pkey pkey;
  Bytes priv;              // 32 bytes
  Bytes pub_uncompressed;  // 65 bytes, 04 X Y
  Bytes pub_compressed;    // 33 bytes
};
PeerKey peer_generate();

// OpenSSL's encodings of d*P, P given in any SEC 1 form (the base point
// when empty). Empty results when OpenSSL rejects an input.
Bytes peer_multiply(const Bytes& d, const Bytes& point, bool compressed);
inline Bytes peer_public_of(const Bytes& d, bool compressed) {
  return peer_multiply(d, {}, compressed);
}
// OpenSSL's own conversion of a SEC 1 point to the other form.
Bytes peer_recode(const Bytes& point, bool compressed);
// The same, empty when OpenSSL rejects the point (not on the curve, a
// coordinate not below p, an unknown first byte).
Bytes peer_decode(const Bytes& point, bool compressed);
// Whether OpenSSL finds a point on the curve with this X (in 32 bytes).
bool peer_x_has_point(const Bytes& x);
Bytes base_point(bool compressed);

// EVP keys from byte forms (OpenSSL decodes and checks them).
Pkey peer_public_key(const Bytes& encoded);
Pkey peer_private_key(const Bytes& d);

bool peer_verify(EVP_PKEY* key, const Bytes& hash, const Bytes& signature_rs);
Bytes peer_sign(EVP_PKEY* key, const Bytes& hash);  // r || s
Bytes peer_derive(EVP_PKEY* own, EVP_PKEY* peer);

// A public key that was never made from a private key, with a hash and a
// signature valid for it: for chosen u1, u2, R = u1*G + u2*Q,
// r = X(R) mod n, s = r/u2, e = u1*s.
struct Forged {
  Bytes hash;
  Bytes signature;
};
Forged peer_forge_signature(const Bytes& point);

// A key Q, the all-zero hash and a signature (r, 1) valid for them, r being
// below 2^224 so that r + n still fits in 32 bytes: R is a point of small X
// and Q = R / r.
struct SmallSignature {
  Bytes key_uncompressed;
  Bytes hash;
  Bytes r;
  Bytes s;
};
SmallSignature peer_small_signature();

// The smallest X >= start for which the curve has (or lacks) a point.
Bytes first_x_with_point(unsigned start);
Bytes first_x_without_point(unsigned start);

}  // namespace ecc_test

#endif  // VELQUORA_TESTS_ECC_TEST_SUPPORT_H
