// OpenSSL's high-level interface as an independent P-256 peer for tests:
// key pairs, ECDH secrets, signatures and their verification, all with the
// library's byte forms (32-byte scalars, X || Y public keys, r || s).
#ifndef VELQUORA_TESTS_P256_PEER_H
#define VELQUORA_TESTS_P256_PEER_H

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace p256peer {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

struct KeyPair {
  Bytes priv;  // 32 bytes
  Bytes pub;   // 64 bytes, X || Y
};

inline Pkey from_raw(const Bytes* priv, const Bytes& pub_xy) {
  Bytes point(1, 0x04);
  point.insert(point.end(), pub_xy.begin(), pub_xy.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  require(bld != nullptr, "OSSL_PARAM_BLD_new");
  BIGNUM* d = nullptr;
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  if (priv != nullptr) {
    d = BN_bin2bn(priv->data(), int(priv->size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  const bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                  EVP_PKEY_fromdata(ctx, &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                                    params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  BN_clear_free(d);
  OSSL_PARAM_BLD_free(bld);
  require(ok, "EVP_PKEY_fromdata");
  return Pkey(pkey);
}

inline KeyPair generate() {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  require(pkey != nullptr, "EVP_PKEY_Q_keygen");
  KeyPair kp{Bytes(32), Bytes(64)};
  BIGNUM* d = nullptr;
  require(EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1, "priv");
  BN_bn2binpad(d, kp.priv.data(), 32);
  BN_clear_free(d);
  uint8_t point[65];
  size_t len = 0;
  require(EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                          &len) == 1 &&
              len == 65 && point[0] == 0x04,
          "pub");
  kp.pub.assign(point + 1, point + 65);
  return kp;
}

// X coordinate of priv * peer_pub.
inline Bytes ecdh(const KeyPair& own, const Bytes& peer_pub) {
  Pkey mine = from_raw(&own.priv, own.pub);
  Pkey peer = from_raw(nullptr, peer_pub);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine.get(), nullptr);
  Bytes secret(32);
  size_t len = secret.size();
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
                  EVP_PKEY_derive(ctx, secret.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  require(ok, "EVP_PKEY_derive");
  return secret;
}

inline Bytes sha256(const uint8_t* msg, std::size_t len) {
  Bytes d(32);
  SHA256(msg, len, d.data());
  return d;
}

// Verifies r || s over a 32-byte digest with the public key X || Y.
inline bool verify(const Bytes& pub, const Bytes& digest, const uint8_t* sig) {
  Pkey key = from_raw(nullptr, pub);
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  const bool ok = der_len > 0 && ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der, std::size_t(der_len), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// Signs a 32-byte digest; returns r || s.
inline Bytes sign(const KeyPair& kp, const Bytes& digest) {
  Pkey key = from_raw(&kp.priv, kp.pub);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  unsigned char der[80];
  size_t der_len = sizeof der;
  const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                  EVP_PKEY_sign(ctx, der, &der_len, digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  require(ok, "EVP_PKEY_sign");
  const unsigned char* p = der;
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, long(der_len));
  require(s != nullptr, "d2i_ECDSA_SIG");
  Bytes out(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(s), out.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(s), out.data() + 32, 32);
  ECDSA_SIG_free(s);
  return out;
}

}  // namespace p256peer

#endif  // VELQUORA_TESTS_P256_PEER_H
