// Owners of OpenSSL objects: one std::unique_ptr type a kind, each released
// with its kind's free function on every path. The P-256 functions, their
// tests and the benchmarks all hold OpenSSL objects through these.
#ifndef VELQUORA_OPENSSL_OWNERS_H
#define VELQUORA_OPENSSL_OWNERS_H

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <memory>

namespace velquora::openssl {

struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
// For every BIGNUM that may hold a private key, nonce, blinding value or a
// coordinate of a shared point.
struct BnClearFree {
  void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
struct BnCtxFree {
  // Releasing the context clears every temporary it handed out.
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
// A point may be a shared secret's: its coordinates are cleared.
struct PointClearFree {
  void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const noexcept { EC_GROUP_free(g); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* s) const noexcept { ECDSA_SIG_free(s); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const noexcept { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
// Buffers OpenSSL allocated for the caller (an i2d_ encoding, for one).
struct OpensslFree {
  void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};

using PublicBn = std::unique_ptr<BIGNUM, BnFree>;
using SecretBn = std::unique_ptr<BIGNUM, BnClearFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Point = std::unique_ptr<EC_POINT, PointClearFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;
using OpensslBytes = std::unique_ptr<unsigned char, OpensslFree>;

}  // namespace velquora::openssl

#endif  // VELQUORA_OPENSSL_OWNERS_H
