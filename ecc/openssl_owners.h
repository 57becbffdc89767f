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

// Releases an object of type T with the function Free.
template <typename T, void (*Free)(T*)>
struct Release {
  void operator()(T* object) const noexcept { Free(object); }
};

namespace detail {
// OPENSSL_free is a macro; this is a function to name in Release.
inline void openssl_free(unsigned char* bytes) noexcept { OPENSSL_free(bytes); }
}  // namespace detail

using PublicBn = std::unique_ptr<BIGNUM, Release<BIGNUM, BN_free>>;
// For every BIGNUM that may hold a private key, nonce, blinding value or a
// coordinate of a shared point.
using SecretBn = std::unique_ptr<BIGNUM, Release<BIGNUM, BN_clear_free>>;
// Releasing the context clears every temporary it handed out.
using BnCtx = std::unique_ptr<BN_CTX, Release<BN_CTX, BN_CTX_free>>;
// A point may be a shared secret's: its coordinates are cleared.
using Point = std::unique_ptr<EC_POINT, Release<EC_POINT, EC_POINT_clear_free>>;
using Group = std::unique_ptr<EC_GROUP, Release<EC_GROUP, EC_GROUP_free>>;
// Precomputed Montgomery values for one public modulus (the curve's p or n).
using MontCtx = std::unique_ptr<BN_MONT_CTX, Release<BN_MONT_CTX, BN_MONT_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Release<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Release<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Release<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Release<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Release<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Release<OSSL_PARAM, OSSL_PARAM_free>>;
// Buffers OpenSSL allocated for the caller (an i2d_ encoding, for one).
using OpensslBytes = std::unique_ptr<unsigned char, Release<unsigned char, detail::openssl_free>>;

}  // namespace velquora::openssl

#endif  // VELQUORA_OPENSSL_OWNERS_H
