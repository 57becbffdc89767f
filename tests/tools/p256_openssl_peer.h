// OpenSSL as the independent peer of the vqkey tests: P-256 keys, ECDSA,
// ECDH and HMAC-SHA-256 computed without the library.
#ifndef VELQUORA_TESTS_P256_OPENSSL_PEER_H
#define VELQUORA_TESTS_P256_OPENSSL_PEER_H

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace openssl_peer {

using Bytes = std::vector<uint8_t>;

struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const noexcept { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const noexcept { EC_POINT_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const noexcept { ECDSA_SIG_free(s); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const noexcept { OSSL_PARAM_BLD_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

inline Group p256() {
  Group g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  require(g != nullptr, "group");
  return g;
}

// d·G as X || Y (64 bytes).
inline Bytes public_from_private(const Bytes& d) {
  Group g = p256();
  Bn scalar(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
  Point q(EC_POINT_new(g.get()));
  require(
      scalar && q && EC_POINT_mul(g.get(), q.get(), scalar.get(), nullptr, nullptr, nullptr) == 1,
      "d*G");
  uint8_t out[65];
  require(EC_POINT_point2oct(g.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, out, sizeof out,
                             nullptr) == sizeof out,
          "point2oct");
  return Bytes(out + 1, out + 65);
}

// A fresh private key in [1, n-1].
inline Bytes random_private_key() {
  Group g = p256();
  Bn d(BN_new());
  require(d && BN_priv_rand_range(d.get(), EC_GROUP_get0_order(g.get())) == 1, "rand");
  if (BN_is_zero(d.get())) BN_one(d.get());
  Bytes out(32);
  require(BN_bn2binpad(d.get(), out.data(), 32) == 32, "bn2bin");
  return out;
}

// X of d·Q for Q given as X || Y.
inline Bytes ecdh(const Bytes& d, const Bytes& peer_xy) {
  Group g = p256();
  Bytes oct(1, 0x04);
  oct.insert(oct.end(), peer_xy.begin(), peer_xy.end());
  Point q(EC_POINT_new(g.get()));
  Point r(EC_POINT_new(g.get()));
  Bn scalar(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
  Bn x(BN_new());
  require(q && r && scalar && x &&
              EC_POINT_oct2point(g.get(), q.get(), oct.data(), oct.size(), nullptr) == 1 &&
              EC_POINT_mul(g.get(), r.get(), nullptr, q.get(), scalar.get(), nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(g.get(), r.get(), x.get(), nullptr, nullptr) == 1,
          "ecdh");
  Bytes out(32);
  require(BN_bn2binpad(x.get(), out.data(), 32) == 32, "bn2bin");
  return out;
}

// An EVP key from X || Y, and d when given.
inline Pkey make_pkey(const Bytes& public_xy, const Bytes* d) {
  Bytes oct(1, 0x04);
  oct.insert(oct.end(), public_xy.begin(), public_xy.end());
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  Bn priv(d ? BN_bin2bn(d->data(), static_cast<int>(d->size()), nullptr) : nullptr);
  require(bld &&
              OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                              0) == 1 &&
              OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct.data(),
                                               oct.size()) == 1 &&
              (!d || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1),
          "params");
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  require(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                                params.get()) == 1,
          "fromdata");
  return Pkey(key);
}

// ECDSA over SHA-256 of `msg`, checked against r || s.
inline bool verify(const Bytes& public_xy, const Bytes& msg, const Bytes& rs) {
  if (rs.size() != 64) return false;
  Pkey key = make_pkey(public_xy, nullptr);
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
  require(sig && r && s && ECDSA_SIG_set0(sig.get(), r, s) == 1, "sig");
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  require(der_len > 0, "der");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  const int rc =
      md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1
          ? EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len), msg.data(),
                             msg.size())
          : -1;
  OPENSSL_free(der);
  return rc == 1;
}

// r || s of an ECDSA signature over SHA-256 of `msg`.
inline Bytes sign(const Bytes& d, const Bytes& msg) {
  Pkey key = make_pkey(public_from_private(d), &d);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  std::size_t len = 0;
  require(md && EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_DigestSign(md.get(), nullptr, &len, msg.data(), msg.size()) == 1,
          "sign init");
  Bytes der(len);
  require(EVP_DigestSign(md.get(), der.data(), &len, msg.data(), msg.size()) == 1, "sign");
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  require(sig != nullptr, "d2i");
  Bytes rs(64);
  require(BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32) == 32 &&
              BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32) == 32,
          "rs");
  return rs;
}

inline Bytes hmac_sha256(const Bytes& key, const Bytes& msg) {
  uint8_t out[32];
  unsigned int len = 0;
  require(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out,
               &len) != nullptr &&
              len == 32,
          "hmac");
  return Bytes(out, out + 32);
}

}  // namespace openssl_peer

#endif  // VELQUORA_TESTS_P256_OPENSSL_PEER_H
