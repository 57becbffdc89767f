/*
 * Gives the tests an independent OpenSSL implementation of P-256 to compare results with, plus the
 * byte-string helpers they build inputs from. Numbers travel as big-endian byte strings, normally
 * 32 bytes each; bn and bytes32 convert them to and from BIGNUMs, point_from and encode do the
 * same for curve points, and the peer functions work between these conversions. A failure that a
 * test should not meet throws through fail, while a point that OpenSSL refuses to decode is
 * reported by peer_decode and peer_multiply as an empty result. The curve group is created once
 * and shared.
 */
#include "ecc/test_support.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "ecc/vectors.h"

namespace ecc_test {
namespace {

// The length of a P-256 coordinate or scalar, and also of a SHA-256 digest and an ECDH secret.
constexpr std::size_t kLen = 32;

// Being noreturn, it can end a function that must return a value, as in first_x.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("OpenSSL peer: " + what + " failed");
}

// The peer's values are test keys and secrets: cleared when released, as the
// library clears its own.
using Bn = velquora::openssl::SecretBn;
using velquora::openssl::BnCtx;
using velquora::openssl::Group;
using velquora::openssl::OpensslBytes;
using velquora::openssl::ParamBld;
using velquora::openssl::Params;
using velquora::openssl::PkeyCtx;
using velquora::openssl::Point;
using Sig = velquora::openssl::EcdsaSig;

// Reads b as an unsigned big-endian number of any length. Leading zeros are not kept; bytes32 puts
// them back.
Bn bn(const Bytes& b) {
  Bn v(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
  if (!v) fail("BN_bin2bn");
  return v;
}
Bn bn_new() {
  Bn v(BN_new());
  if (!v) fail("BN_new");
  return v;
}
// Pads on the left, so 5 becomes 31 zero bytes and 05, and throws when the value needs more than
// 32 bytes. The sign is not written, so a caller must rule out negative values first, as sub32
// does.
Bytes bytes32(const BIGNUM* v) {
  Bytes out(kLen);
  if (BN_bn2binpad(v, out.data(), kLen) < 0) fail("BN_bn2binpad (value above 32 bytes)");
  return out;
}
BnCtx ctx_new() {
  BnCtx c(BN_CTX_new());
  if (!c) fail("BN_CTX_new");
  return c;
}

// The group lives until the process ends and callers only borrow it; the same holds for the order
// below, which belongs to the group.
const EC_GROUP* group() {
  static const Group g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!g) fail("EC_GROUP_new_by_curve_name");
  return g.get();
}
const BIGNUM* order() { return EC_GROUP_get0_order(group()); }

// Returns null when OpenSSL rejects the encoding, for instance a point off the curve, so that
// callers can tell bad input from a failed allocation, which throws.
Point point_from(const Bytes& encoded, BN_CTX* ctx) {
  Point p(EC_POINT_new(group()));
  if (!p) fail("EC_POINT_new");
  if (!EC_POINT_oct2point(group(), p.get(), encoded.data(), encoded.size(), ctx)) return nullptr;
  return p;
}
// A tag byte and X make 33 bytes; with Y it is 65. The point at infinity encodes to a single byte
// and so fails the length check, which is why peer_multiply tests for it beforehand.
Bytes encode(const EC_POINT* p, bool compressed, BN_CTX* ctx) {
  const auto form = compressed ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED;
  Bytes out(compressed ? 33 : 65);
  if (EC_POINT_point2oct(group(), p, form, out.data(), out.size(), ctx) != out.size()) {
    fail("EC_POINT_point2oct");
  }
  return out;
}

// BN_rand_range can return 0, which has no inverse mod n; drawing again leaves the range [1, n-1].
Bn random_scalar() {
  Bn v = bn_new();
  do {
    if (!BN_rand_range(v.get(), order())) fail("BN_rand_range");
  } while (BN_is_zero(v.get()));
  return v;
}

// Builds a key from the collected parameters; selection says whether they describe a public key or
// a pair. Returns null when OpenSSL refuses them, so the caller has to check.
Pkey pkey_from_params(OSSL_PARAM_BLD* bld, int selection) {
  Params params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

// Tries start, start + 1 and so on, and returns the first X that has, or lacks, a point on the
// curve. Setting the coordinates succeeds only if the curve equation has a square root for that X.
// About half of all values have one, so 1000 tries are ample; running out throws.
Bytes first_x(unsigned start, bool with_point) {
  const BnCtx ctx = ctx_new();
  const Point p(EC_POINT_new(group()));
  const Bn x = bn_new();
  for (unsigned v = start; v < start + 1000; ++v) {
    if (!BN_set_word(x.get(), v)) fail("BN_set_word");
    const bool found =
        EC_POINT_set_compressed_coordinates(group(), p.get(), x.get(), 0, ctx.get()) == 1;
    if (found == with_point) return bytes32(x.get());
  }
  fail("searching an X");
}

}  // namespace

// Accepts both letter cases and no separators; an odd length or any other character throws. The
// text "a5" gives 10 << 4 | 5, which is 165.
Bytes unhex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return out;
}

std::string hex(const uint8_t* data, std::size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out(a.size() + b.size());
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(a.size()));
  return out;
}

// Puts the tag byte of a point encoding in front, so 0x02 + X is a compressed key of 33 bytes when
// X has 32.
Bytes operator+(uint8_t tag, const Bytes& rest) {
  Bytes out(1 + rest.size());
  out[0] = tag;
  std::copy(rest.begin(), rest.end(), out.begin() + 1);
  return out;
}

// A fixed pattern, starting a5 b8 9f, to fill output buffers with: a test calls this again to show
// that nothing was written. Since 29 is odd, no value repeats within 256 bytes, so shifted data
// shows as well.
Bytes sentinel(std::size_t len) {
  Bytes out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(0xa5 ^ (i * 29));
  return out;
}

Bytes sha256(std::string_view message) {
  Bytes out(kLen);
  unsigned int len = 0;
  if (!EVP_Digest(message.data(), message.size(), out.data(), &len, EVP_sha256(), nullptr) ||
      len != kLen) {
    fail("EVP_Digest");
  }
  return out;
}

Bytes random_bytes(std::size_t len) {
  Bytes out(len);
  if (RAND_bytes(out.data(), static_cast<int>(len)) != 1) fail("RAND_bytes");
  return out;
}

// A plain integer sum with no reduction, so that a test can build values such as X + p. A sum of
// 2^256 or more throws in bytes32.
Bytes add32(const Bytes& a, const Bytes& b) {
  const Bn sum = bn_new();
  if (!BN_add(sum.get(), bn(a).get(), bn(b).get())) fail("BN_add");
  return bytes32(sum.get());
}

// Needs a >= b. A negative difference must be caught here, since bytes32 would write its magnitude
// without the sign.
Bytes sub32(const Bytes& a, const Bytes& b) {
  const Bn diff = bn_new();
  if (!BN_sub(diff.get(), bn(a).get(), bn(b).get()) || BN_is_negative(diff.get())) fail("BN_sub");
  return bytes32(diff.get());
}

// The result lies in [0, n-1]: n itself gives 0 and n + 1 gives 1.
Bytes mod_n(const Bytes& a) {
  const BnCtx ctx = ctx_new();
  const Bn v = bn_new();
  if (!BN_nnmod(v.get(), bn(a).get(), order(), ctx.get())) fail("BN_nnmod");
  return bytes32(v.get());
}

// Computes (a * b + c) mod n; 2, 3 and 4 give 10. The inputs need not be reduced beforehand.
Bytes mul_add_mod_n(const Bytes& a, const Bytes& b, const Bytes& c) {
  const BnCtx ctx = ctx_new();
  const Bn v = bn_new();
  if (!BN_mod_mul(v.get(), bn(a).get(), bn(b).get(), order(), ctx.get()) ||
      !BN_mod_add(v.get(), v.get(), bn(c).get(), order(), ctx.get())) {
    fail("BN_mod_mul");
  }
  return bytes32(v.get());
}

PeerKey peer_generate() {
  PeerKey k;
  k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k.pkey) fail("EVP_PKEY_Q_keygen");
  BIGNUM* d = nullptr;
  if (!EVP_PKEY_get_bn_param(k.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d)) fail("reading d");
  // OpenSSL allocated d because the pointer passed in was null. It gets an owner before bytes32,
  // which may throw.
  const Bn owned(d);
  k.priv = bytes32(d);
  k.pub_uncompressed.resize(65);
  std::size_t len = 0;
  if (!EVP_PKEY_get_octet_string_param(k.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                       k.pub_uncompressed.data(), 65, &len) ||
      len != 65) {
    fail("reading the public key");
  }
  k.pub_compressed = peer_recode(k.pub_uncompressed, true);
  return k;
}

// Multiplies point by d, or the base point when point is empty. The result is empty if the point
// is rejected or the product is the point at infinity, as for d = 0 or d = n. The scalar's range
// is not checked otherwise.
Bytes peer_multiply(const Bytes& d, const Bytes& point, bool compressed) {
  const BnCtx ctx = ctx_new();
  const Point product(EC_POINT_new(group()));
  if (!product) fail("EC_POINT_new");
  if (point.empty()) {
    // The third argument of EC_POINT_mul is the scalar for the base point; the fourth and fifth
    // are another point and its scalar. Each branch fills one of these and leaves the other null.
    if (!EC_POINT_mul(group(), product.get(), bn(d).get(), nullptr, nullptr, ctx.get())) return {};
  } else {
    const Point p = point_from(point, ctx.get());
    if (!p || !EC_POINT_mul(group(), product.get(), nullptr, p.get(), bn(d).get(), ctx.get())) {
      return {};
    }
  }
  if (EC_POINT_is_at_infinity(group(), product.get())) return {};
  return encode(product.get(), compressed, ctx.get());
}

Bytes peer_decode(const Bytes& point, bool compressed) {
  const BnCtx ctx = ctx_new();
  const Point p = point_from(point, ctx.get());
  if (!p) return {};
  return encode(p.get(), compressed, ctx.get());
}

// Like peer_decode, but for points that must be valid: a rejected one throws instead of giving an
// empty result.
Bytes peer_recode(const Bytes& point, bool compressed) {
  Bytes recoded = peer_decode(point, compressed);
  if (recoded.empty()) fail("EC_POINT_oct2point");
  return recoded;
}

bool peer_x_has_point(const Bytes& x) {
  const BnCtx ctx = ctx_new();
  const Point p(EC_POINT_new(group()));
  return EC_POINT_set_compressed_coordinates(group(), p.get(), bn(x).get(), 0, ctx.get()) == 1;
}

Bytes base_point(bool compressed) {
  const Bytes g = 0x04 + concat(unhex(kGx), unhex(kGy));
  return compressed ? peer_recode(g, true) : g;
}

// An encoding that OpenSSL refuses gives a null key; only a failure to collect the parameters
// throws.
Pkey peer_public_key(const Bytes& encoded) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(),
                                        encoded.size())) {
    fail("OSSL_PARAM_BLD");
  }
  return pkey_from_params(bld.get(), EVP_PKEY_PUBLIC_KEY);
}

Pkey peer_private_key(const Bytes& d) {
  const Bytes pub = peer_public_of(d, false);
  // The builder keeps pointers to this number and to pub until pkey_from_params converts them, so
  // both must stay alive as locals up to that call.
  const Bn dn = bn(d);
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (pub.empty() || !bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                        pub.size()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, dn.get())) {
    fail("OSSL_PARAM_BLD");
  }
  return pkey_from_params(bld.get(), EVP_PKEY_KEYPAIR);
}

// Takes the signature as r || s, 32 bytes each, and rebuilds it in DER, the form EVP_PKEY_verify
// expects. The hash is used as given. A wrong signature and an error during verification both
// return false.
bool peer_verify(EVP_PKEY* key, const Bytes& hash, const Bytes& signature_rs) {
  Sig sig(ECDSA_SIG_new());
  Bn r = bn(Bytes(signature_rs.begin(), signature_rs.begin() + kLen));
  Bn s = bn(Bytes(signature_rs.begin() + kLen, signature_rs.end()));
  if (!sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) fail("ECDSA_SIG_set0");
  // ECDSA_SIG_set0 has taken over both numbers, so they are released here to avoid freeing them
  // twice. Releasing them before the check would leak them if the call failed.
  r.release();
  s.release();
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) fail("i2d_ECDSA_SIG");
  const OpensslBytes owned(der);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) fail("EVP_PKEY_verify_init");
  return EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_len), hash.data(),
                         hash.size()) == 1;
}

Bytes peer_sign(EVP_PKEY* key, const Bytes& hash) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // Enough for P-256: each integer takes at most 33 bytes plus a 2-byte header, and the sequence
  // adds 2 more, 72 in all. EVP_PKEY_sign then sets len to the real size.
  Bytes der(80);
  std::size_t len = der.size();
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), der.data(), &len, hash.data(), hash.size()) != 1) {
    fail("EVP_PKEY_sign");
  }
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = der.data();
  const Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) fail("d2i_ECDSA_SIG");
  return concat(bytes32(ECDSA_SIG_get0_r(sig.get())), bytes32(ECDSA_SIG_get0_s(sig.get())));
}

// own must hold a private key, peer only a public one. The secret is the X coordinate of the
// shared point, with no hash applied.
Bytes peer_derive(EVP_PKEY* own, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  Bytes secret(kLen);
  std::size_t len = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != kLen) {
    fail("EVP_PKEY_derive");
  }
  return secret;
}

// Makes a hash and signature that verify under point without its private key. It picks u1 and u2,
// computes R = u1·G + u2·Q, and sets r = R.x mod n, s = r / u2 and e = u1 · s. A verifier computes
// e / s = u1 and r / s = u2 and so arrives at R again. The hash e is a result of this and cannot
// be chosen.
Forged peer_forge_signature(const Bytes& point) {
  const BnCtx ctx = ctx_new();
  const Point q = point_from(point, ctx.get());
  const Point big_r(EC_POINT_new(group()));
  if (!q || !big_r) fail("EC_POINT_oct2point");
  const Bn u1 = random_scalar();
  const Bn u2 = random_scalar();
  const Bn x = bn_new();
  const Bn r = bn_new();
  const Bn s = bn_new();
  const Bn e = bn_new();
  if (!EC_POINT_mul(group(), big_r.get(), u1.get(), q.get(), u2.get(), ctx.get()) ||
      !EC_POINT_get_affine_coordinates(group(), big_r.get(), x.get(), nullptr, ctx.get()) ||
      !BN_nnmod(r.get(), x.get(), order(), ctx.get()) ||
      !BN_mod_inverse(s.get(), u2.get(), order(), ctx.get()) ||
      !BN_mod_mul(s.get(), s.get(), r.get(), order(), ctx.get()) ||
      !BN_mod_mul(e.get(), u1.get(), s.get(), order(), ctx.get())) {
    fail("forging a signature");
  }
  return {bytes32(e.get()), concat(bytes32(r.get()), bytes32(s.get()))};
}

// Builds a valid signature from very small numbers: hash 0, s = 1 and r = x, the first X from 1
// upwards with a point R. The key is Q = R / r. A verifier gets u1 = 0 and u2 = r, and r·Q is R,
// whose X is r. This exercises values made up mostly of leading zeros.
SmallSignature peer_small_signature() {
  const BnCtx ctx = ctx_new();
  const Bytes x = first_x_with_point(1);
  const Point big_r = point_from(0x02 + x, ctx.get());
  const Point q(EC_POINT_new(group()));
  const Bn r = bn(x);
  const Bn r_inverse = bn_new();
  if (!big_r || !q || !BN_mod_inverse(r_inverse.get(), r.get(), order(), ctx.get()) ||
      !EC_POINT_mul(group(), q.get(), nullptr, big_r.get(), r_inverse.get(), ctx.get())) {
    fail("making the small signature");
  }
  Bytes one(kLen);
  one.back() = 1;
  return {encode(q.get(), false, ctx.get()), Bytes(kLen), x, one};
}

// The search includes start itself and uses no randomness, so each run gets the same X.
Bytes first_x_with_point(unsigned start) { return first_x(start, true); }
Bytes first_x_without_point(unsigned start) { return first_x(start, false); }

}  // namespace ecc_test
