// The four P-256 functions next to the same operations done directly with
// OpenSSL's EVP interface and with mbedTLS's ECP modules, and the key
// driver's signature operations next to the primitives they wrap.
//
// OpenSSL is measured two ways:
//   EVP, keys prepared  its best case: keys are EVP_PKEY objects made once and
//                       each operation context is prepared once, outside the
//                       timed loop, as a program holding its keys in OpenSSL
//                       form would do;
//   EVP, from bytes     the same work as our functions: keys come in, and
//                       results go out, in the same byte forms on every call.
// mbedTLS is measured with its group and keys loaded once; signatures,
// secrets and keys go in and out as bytes. Our functions take bytes, so each
// call decodes and validates its key and draws from the random device as it
// must.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/sha256.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_context.h"
#include "bench_support.h"
#include "ecc.h"
#include "ecc/openssl_owners.h"
#include "velquora_key_driver.h"

namespace {

using velquora::openssl::EcdsaSig;
using velquora::openssl::ParamBld;
using velquora::openssl::Params;
using velquora::openssl::Pkey;
using velquora::openssl::PkeyCtx;
using velquora::openssl::PublicBn;
using velquora::openssl::SecretBn;

using bench::die;

// An EVP key from a public key in either form and, when given, a private key.
Pkey key_from_bytes(const uint8_t* pub, size_t pub_len, const uint8_t* priv) {
  // The builder keeps references to the values pushed into it until OSSL_PARAM_BLD_to_param runs,
  // so `pub` and `d` must stay alive up to that call.
  ParamBld bld(OSSL_PARAM_BLD_new());
  SecretBn d(priv ? BN_bin2bn(priv, ECC_P256_BYTES, nullptr) : nullptr);
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) ||
      (pub &&
       !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len)) ||
      (priv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))) {
    return nullptr;
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // A private key selects the key-pair form even when no public key was pushed. The signing and
  // deriving paths rely on this: they import the bare scalar, the same input our functions get.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

// A benchmark key pair in its byte forms and as an EVP key.
struct KeyPair {
  // The same key as the byte arrays below, so that each side of a comparison works with identical
  // key values.
  Pkey pkey;
  uint8_t priv[ECC_P256_BYTES];
  uint8_t pub_uncompressed[ECC_P256_UNCOMPRESSED_BYTES];
  uint8_t pub_compressed[ECC_P256_COMPRESSED_BYTES];
};

KeyPair make_pair(const bench::P256Pair& bytes) {
  KeyPair k{};
  std::memcpy(k.priv, bytes.priv, sizeof k.priv);
  std::memcpy(k.pub_uncompressed, bytes.pub_uncompressed, sizeof k.pub_uncompressed);
  std::memcpy(k.pub_compressed, bytes.pub_compressed, sizeof k.pub_compressed);
  k.pkey = key_from_bytes(k.pub_uncompressed, sizeof k.pub_uncompressed, k.priv);
  // Stopping here means later code can use `pkey` without testing it for null.
  if (!k.pkey) die("making an EVP key");
  return k;
}

// Keys, hash and signatures common to the P-256 rows. The members `a` and `b` are initialised
// before the constructor body runs, which signs with `a`. The hash is signed twice, once by our
// function into r || s and once by OpenSSL into DER, so each verifier gets the form it takes
// without a conversion in the timed loop.
struct Inputs {
  KeyPair a = make_pair(bench::pair_a());
  KeyPair b = make_pair(bench::pair_b());
  uint8_t hash[ECC_P256_BYTES];
  uint8_t signature[ECC_P256_SIGNATURE_BYTES];
  // A P-256 signature in DER takes at most 72 bytes: a 2-byte header and two integers of 2 + 33
  // bytes. `der_len` goes in as the room available and comes out as the length written.
  uint8_t der[80];
  size_t der_len = sizeof der;

  Inputs() {
    // A fixed pattern, the same in each run: bytes 0, 1 and 31 are 0xa5, 0xa2 and 0x7c. i * 7
    // reaches 217 at most, so nothing is lost in the cast.
    for (size_t i = 0; i < sizeof hash; ++i) hash[i] = static_cast<uint8_t>(0xa5 ^ (i * 7));
    if (ecdsa_sign(a.priv, hash, signature) != 1) die("ecdsa_sign");
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, a.pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), der, &der_len, hash, sizeof hash) != 1) {
      die("EVP_PKEY_sign");
    }
  }
};

const Inputs& inputs() {
  // Made once, at the first call, and constant afterwards; pointers into it stay valid for the
  // rest of the benchmarks.
  static const Inputs in;
  return in;
}

// ---- Ours ------------------------------------------------------------------

bool ours_sign() {
  uint8_t sig[ECC_P256_SIGNATURE_BYTES];
  const bool ok = ecdsa_sign(inputs().a.priv, inputs().hash, sig) == 1;
  // Makes the compiler treat the buffer as used, so that the work producing it cannot be dropped.
  benchmark::DoNotOptimize(sig);
  return ok;
}

bool ours_verify(const uint8_t* key) {
  // No key length is passed: the 65-byte and 33-byte forms must be told apart from the bytes
  // themselves, and decoding them is part of the time measured.
  return ecdsa_verify(key, inputs().hash, inputs().signature) == 1;
}

bool ours_ecdh(const uint8_t* peer) {
  uint8_t secret[ECC_P256_BYTES];
  const bool ok = ecdh_shared_secret(peer, inputs().a.priv, secret) == 1;
  benchmark::DoNotOptimize(secret);
  return ok;
}

bool ours_make_key() {
  uint8_t pub[ECC_P256_COMPRESSED_BYTES];
  uint8_t priv[ECC_P256_BYTES];
  const bool ok = ecc_make_key(pub, priv) == 1;
  benchmark::DoNotOptimize(pub);
  benchmark::DoNotOptimize(priv);
  return ok;
}

// ---- OpenSSL direct, keys and operation contexts prepared once -----------------

struct Evp {
  PkeyCtx sign{EVP_PKEY_CTX_new_from_pkey(nullptr, inputs().a.pkey.get(), nullptr)};
  PkeyCtx verify{EVP_PKEY_CTX_new_from_pkey(nullptr, inputs().a.pkey.get(), nullptr)};
  PkeyCtx derive{EVP_PKEY_CTX_new_from_pkey(nullptr, inputs().a.pkey.get(), nullptr)};
  PkeyCtx keygen{EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)};

  // Does everything that can be done ahead of the timed calls. Each context is tested before it is
  // initialised, and the || chain stops at the first failure. Setting the peer belongs here as
  // well: OpenSSL validates the peer key in that call, so do_derive is timed without this check.
  Evp() {
    if (!sign || EVP_PKEY_sign_init(sign.get()) != 1 || !verify ||
        EVP_PKEY_verify_init(verify.get()) != 1 || !derive ||
        EVP_PKEY_derive_init(derive.get()) != 1 ||
        EVP_PKEY_derive_set_peer(derive.get(), inputs().b.pkey.get()) != 1 || !keygen ||
        EVP_PKEY_keygen_init(keygen.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(keygen.get(), "P-256") != 1) {
      die("preparing the EVP contexts");
    }
  }
  bool do_sign() {
    uint8_t der[80];
    // Reset on each call, because EVP_PKEY_sign reads it as the buffer size and overwrites it with
    // the signature's length.
    size_t len = sizeof der;
    const bool ok = EVP_PKEY_sign(sign.get(), der, &len, inputs().hash, sizeof inputs().hash) == 1;
    benchmark::DoNotOptimize(der);
    return ok;
  }
  bool do_verify() {
    // Checks the DER signature OpenSSL itself made, so no conversion is timed.
    return EVP_PKEY_verify(verify.get(), inputs().der, inputs().der_len, inputs().hash,
                           sizeof inputs().hash) == 1;
  }
  bool do_derive() {
    uint8_t secret[ECC_P256_BYTES];
    size_t len = sizeof secret;
    const bool ok = EVP_PKEY_derive(derive.get(), secret, &len) == 1;
    benchmark::DoNotOptimize(secret);
    return ok;
  }
  bool do_keygen() {
    EVP_PKEY* made = nullptr;
    const bool ok = EVP_PKEY_keygen(keygen.get(), &made) == 1;
    // Takes over the new key so that it is freed on return; the release is therefore part of the
    // time measured.
    const Pkey key(made);
    return ok;
  }
};

// ---- OpenSSL direct, from and to the byte forms --------------------------------

bool evp_sign_from_bytes() {
  const Inputs& in = inputs();
  const Pkey key = key_from_bytes(nullptr, 0, in.a.priv);
  // A failed import gives a null context, which the test below turns into a false result before
  // anything uses it.
  PkeyCtx ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
  uint8_t der[80];
  size_t len = sizeof der;
  uint8_t sig[ECC_P256_SIGNATURE_BYTES];
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy and `der` stays at the
  // start.
  const unsigned char* p = der;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), der, &len, in.hash, sizeof in.hash) != 1) {
    return false;
  }
  const EcdsaSig parsed(d2i_ECDSA_SIG(nullptr, &p, long(len)));
  // DER integers vary in length: a leading zero byte is dropped, and one is added when the top bit
  // is set. Padding each to 32 bytes restores the fixed 64-byte r || s our function returns. The
  // two numbers still belong to `parsed` and are not freed here.
  if (!parsed || BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), sig, ECC_P256_BYTES) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), sig + ECC_P256_BYTES, ECC_P256_BYTES) < 0) {
    return false;
  }
  benchmark::DoNotOptimize(sig);
  return true;
}

bool evp_verify_from_bytes(const uint8_t* pub, size_t pub_len) {
  const Inputs& in = inputs();
  const Pkey key = key_from_bytes(pub, pub_len, nullptr);
  PkeyCtx ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
  EcdsaSig sig(ECDSA_SIG_new());
  PublicBn r(BN_bin2bn(in.signature, ECC_P256_BYTES, nullptr));
  PublicBn s(BN_bin2bn(in.signature + ECC_P256_BYTES, ECC_P256_BYTES, nullptr));
  // ECDSA_SIG_set0 takes ownership only when it succeeds. On failure, a null r or s included, the
  // two owners still free their numbers; on success they must let go, or each number would be
  // freed twice.
  if (!sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) return false;
  // The signature owns both numbers now.
  (void)r.release();
  (void)s.release();
  uint8_t der[80];
  unsigned char* p = der;
  // EVP verifies DER only, so the raw signature is encoded on each call. The encoder does not know
  // the buffer's size and relies on the 80 bytes exceeding the 72-byte maximum; it advances `p`,
  // while `der` keeps the start.
  const int der_len = i2d_ECDSA_SIG(sig.get(), &p);
  return ctx && der_len > 0 && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der, size_t(der_len), in.hash, sizeof in.hash) == 1;
}

bool evp_derive_from_bytes(const uint8_t* peer, size_t peer_len) {
  const Pkey own = key_from_bytes(nullptr, 0, inputs().a.priv);
  // For a 33-byte key the import also has to recover Y from X and the tag, which costs a modular
  // square root on each call.
  const Pkey other = key_from_bytes(peer, peer_len, nullptr);
  PkeyCtx ctx(own ? EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr) : nullptr);
  uint8_t secret[ECC_P256_BYTES];
  size_t len = sizeof secret;
  // Unlike in Evp, the peer is set, and therefore validated, within each timed call.
  const bool ok = ctx && other && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx.get(), other.get()) == 1 &&
                  EVP_PKEY_derive(ctx.get(), secret, &len) == 1;
  benchmark::DoNotOptimize(secret);
  return ok;
}

// Works on a key generation context that is already prepared, so what is timed is the generation
// and the export to bytes. The prepared context can be used for any number of keys.
bool evp_keygen_to_bytes(EVP_PKEY_CTX* ctx) {
  EVP_PKEY* made = nullptr;
  const int ok = EVP_PKEY_keygen(ctx, &made);
  const Pkey key(made);
  BIGNUM* d = nullptr;
  uint8_t priv[ECC_P256_BYTES];
  uint8_t pub[ECC_P256_UNCOMPRESSED_BYTES];
  size_t len = 0;
  // The chain stops at the first failure, so no key is read unless one was made; `d` then stays
  // null, which BN_clear_free accepts. It clears the number before freeing it, as it is the
  // private scalar.
  const bool done =
      ok == 1 && EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) &&
      BN_bn2binpad(d, priv, sizeof priv) >= 0 &&
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
  BN_clear_free(d);
  // X already sits in bytes 1 to 32, so replacing the 0x04 tag is enough to make the first 33
  // bytes the compressed form. An odd last byte of Y gives 0x03, an even one 0x02.
  pub[0] = static_cast<uint8_t>(0x02 | (pub[64] & 1));  // compressed form: tag, X
  benchmark::DoNotOptimize(priv);
  benchmark::DoNotOptimize(pub);
  return done;
}

// ---- mbedTLS direct, group and keys loaded once --------------------------------

class Mbed {
 public:
  Mbed() {
    // Each member is initialised before the first call that can fail, as mbedTLS requires of an
    // object before it is used or freed.
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_ecp_group_init(&grp_);
    mbedtls_mpi_init(&d_);
    mbedtls_ecp_point_init(&q_);
    mbedtls_ecp_point_init(&peer_);
    mbedtls_mpi_init(&r_);
    mbedtls_mpi_init(&s_);
    const Inputs& in = inputs();
    // The generator keeps a pointer to `entropy_` for later reseeding, so both must live in the
    // same object for as long as it is used.
    if (mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) != 0 ||
        mbedtls_ecp_group_load(&grp_, MBEDTLS_ECP_DP_SECP256R1) != 0 ||
        mbedtls_mpi_read_binary(&d_, in.a.priv, ECC_P256_BYTES) != 0 ||
        mbedtls_ecp_point_read_binary(&grp_, &q_, in.a.pub_uncompressed,
                                      ECC_P256_UNCOMPRESSED_BYTES) != 0 ||
        mbedtls_ecp_point_read_binary(&grp_, &peer_, in.b.pub_uncompressed,
                                      ECC_P256_UNCOMPRESSED_BYTES) != 0) {
      die("setting up mbedTLS");
    }
  }
  ~Mbed() {
    mbedtls_mpi_free(&s_);
    mbedtls_mpi_free(&r_);
    mbedtls_ecp_point_free(&peer_);
    mbedtls_ecp_point_free(&q_);
    mbedtls_mpi_free(&d_);
    mbedtls_ecp_group_free(&grp_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }
  // A member-wise copy would share the heap storage behind the numbers and points, which both
  // destructors would free, and its generator would still point to the first object's entropy
  // source.
  Mbed(const Mbed&) = delete;
  Mbed& operator=(const Mbed&) = delete;

  bool sign() {
    uint8_t sig[ECC_P256_SIGNATURE_BYTES];
    // `r_` and `s_` are members, so their storage can be reused from call to call. sign, verify
    // and ecdh all overwrite them, which means one object must not be used from two threads at
    // once. Writing them out pads each to 32 bytes.
    const bool ok = mbedtls_ecdsa_sign(&grp_, &r_, &s_, &d_, inputs().hash, ECC_P256_BYTES,
                                       mbedtls_ctr_drbg_random, &drbg_) == 0 &&
                    mbedtls_mpi_write_binary(&r_, sig, ECC_P256_BYTES) == 0 &&
                    mbedtls_mpi_write_binary(&s_, sig + ECC_P256_BYTES, ECC_P256_BYTES) == 0;
    benchmark::DoNotOptimize(sig);
    return ok;
  }
  bool verify() {
    const uint8_t* sig = inputs().signature;
    // Loads the library's raw signature on each call, so reading it from bytes is timed, while the
    // public key `q_` was decoded once in the constructor.
    return mbedtls_mpi_read_binary(&r_, sig, ECC_P256_BYTES) == 0 &&
           mbedtls_mpi_read_binary(&s_, sig + ECC_P256_BYTES, ECC_P256_BYTES) == 0 &&
           mbedtls_ecdsa_verify(&grp_, inputs().hash, ECC_P256_BYTES, &q_, &r_, &s_) == 0;
  }
  bool ecdh() {
    uint8_t secret[ECC_P256_BYTES];
    // The shared secret is the X coordinate of the resulting point; `r_` merely holds it until it
    // is written out as 32 bytes.
    const bool ok = mbedtls_ecdh_compute_shared(&grp_, &r_, &peer_, &d_, mbedtls_ctr_drbg_random,
                                                &drbg_) == 0 &&
                    mbedtls_mpi_write_binary(&r_, secret, ECC_P256_BYTES) == 0;
    benchmark::DoNotOptimize(secret);
    return ok;
  }
  bool keygen() {
    uint8_t priv[ECC_P256_BYTES];
    uint8_t pub[ECC_P256_COMPRESSED_BYTES];
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    // Both are initialised before the chain below, so the two frees after it are valid whichever
    // step fails. Being locals, they leave the loaded keys `d_` and `q_` untouched.
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&q);
    std::size_t len = 0;
    const bool ok = mbedtls_ecp_gen_keypair(&grp_, &d, &q, mbedtls_ctr_drbg_random, &drbg_) == 0 &&
                    mbedtls_mpi_write_binary(&d, priv, ECC_P256_BYTES) == 0 &&
                    mbedtls_ecp_point_write_binary(&grp_, &q, MBEDTLS_ECP_PF_COMPRESSED, &len, pub,
                                                   ECC_P256_COMPRESSED_BYTES) == 0;
    mbedtls_ecp_point_free(&q);
    mbedtls_mpi_free(&d);
    benchmark::DoNotOptimize(priv);
    benchmark::DoNotOptimize(pub);
    return ok;
  }

 private:
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_ecp_group grp_;
  mbedtls_mpi d_;
  mbedtls_ecp_point q_;
  mbedtls_ecp_point peer_;
  mbedtls_mpi r_;
  mbedtls_mpi s_;
};

// ---- The key driver's signature operations -----------------------------------------

// The message the driver operations sign and verify.
constexpr std::size_t kMessageLen = bench::kSignedMessageLen;
constexpr const uint8_t* kMessage = bench::kSignedMessage;

// A context holding the benchmark uid's ECDSA key pair, loaded from the
// driver's store, and a signature of the message made with it.
struct SigningContext {
  bench::DriverContext ctx;
  uint8_t signature[ECC_P256_SIGNATURE_BYTES];
  SigningContext() {
    // The context is already open at this point, being a member. The directory must change before
    // the two key calls, because they look for the key files in the current directory.
    bench::enter_driver_store();
    if (set_ecdsa_signing_key(ctx.buf(), false) != KeyLibrary_OK ||
        set_ecdsa_verification_key(ctx.buf(), false) != KeyLibrary_OK ||
        generate_ecdsa_signature(ctx.buf(), kMessage, kMessageLen, signature) != KeyLibrary_OK) {
      die("loading the ECDSA keys");
    }
  }
  bool sign() {
    uint8_t sig[ECC_P256_SIGNATURE_BYTES];
    const bool ok =
        generate_ecdsa_signature(ctx.buf(), kMessage, kMessageLen, sig) == KeyLibrary_OK;
    benchmark::DoNotOptimize(sig);
    return ok;
  }
  bool verify() {
    // Two separate answers: the return code says whether the call ran, `verified` whether the
    // signature matched. A row counts as working only when both are good.
    bool verified = false;
    return verify_ecdsa_signature(ctx.buf(), kMessage, kMessageLen, signature, &verified) ==
               KeyLibrary_OK &&
           verified;
  }
  // What the two wrap: SHA-256 of the message, then the P-256 function,
  // called directly with the same keys.
  bool sign_directly() {
    uint8_t digest[32];
    uint8_t sig[ECC_P256_SIGNATURE_BYTES];
    // The last argument, 0, selects SHA-256; 1 would select SHA-224.
    mbedtls_sha256_ret(kMessage, kMessageLen, digest, 0);
    const bool ok = ecdsa_sign(inputs().a.priv, digest, sig) == 1;
    benchmark::DoNotOptimize(sig);
    return ok;
  }
  bool verify_directly() {
    uint8_t digest[32];
    mbedtls_sha256_ret(kMessage, kMessageLen, digest, 0);
    // This accepts a signature made through the driver only because the driver's store is written
    // from the same pair_a that inputs() copies. Changing one without the other would make the
    // floor fail.
    return ecdsa_verify(inputs().a.pub_uncompressed, digest, signature) == 1;
  }
};

// ---- Registration -------------------------------------------------------------------

using Op = std::function<bool()>;

// A row whose floor needs state of its own, made per run by `floor_state`.
template <typename State, typename OursFn, typename FloorFn>
void row(const char* operation, const char* label, const char* id, double goal, OursFn ours,
         FloorFn floor) {
  // The 0 after `goal` is the message length, so these rows show no MB/s. The outer lambda is the
  // factory, called at the start of each run, so State is constructed outside the timed loop.
  bench::add_pair({"P-256", operation, label, goal, 0, id}, [ours, floor] {
    // Shared, because both callables work on the same state and std::function requires what it
    // holds to be copyable, which the State types need not be. The state goes away with the pair.
    auto s = std::make_shared<State>();
    // The empty hooks let time_batch use its plain path, with a batch of one call.
    return bench::Pair{[s, ours] { return ours(*s); }, [s, floor] { return floor(*s); }, {}, {}, 1};
  });
}

// Stands in where the floor keeps nothing between calls and does all its work from bytes.
struct NoState {};

// Exists for its initialiser, which registers the rows before main() runs. Nothing may call
// inputs() directly in here, or keys would be generated even for runs that use none of them.
const bool registered = [] {
  // The keys are made on first use, when a benchmark runs.
  const auto pub65 = [] { return inputs().a.pub_uncompressed; };
  const auto pub33 = [] { return inputs().a.pub_compressed; };
  const auto peer65 = [] { return inputs().b.pub_uncompressed; };
  const auto peer33 = [] { return inputs().b.pub_compressed; };
  // Adapts an operation without state to the signature row() expects: the generic parameter
  // accepts whichever State the floor uses and ignores it.
  const auto ours = [](Op op) { return [op](auto&) { return op(); }; };

  row<Evp>("ecdsa_sign", "OpenSSL EVP, keys prepared", "p256/ecdsa_sign/vs_evp", 0, ours(ours_sign),
           [](Evp& e) { return e.do_sign(); });
  row<NoState>("ecdsa_sign", "OpenSSL EVP, from bytes", "p256/ecdsa_sign/vs_evp_from_bytes", 0,
               ours(ours_sign), [](NoState&) { return evp_sign_from_bytes(); });
  row<Mbed>("ecdsa_sign", "mbedTLS, keys prepared", "p256/ecdsa_sign/vs_mbedtls", 0,
            ours(ours_sign), [](Mbed& m) { return m.sign(); });

  const Op verify65 = [pub65] { return ours_verify(pub65()); };
  const Op verify33 = [pub33] { return ours_verify(pub33()); };
  row<Evp>("ecdsa_verify (65-byte key)", "OpenSSL EVP, keys prepared", "p256/ecdsa_verify/vs_evp",
           0, ours(verify65), [](Evp& e) { return e.do_verify(); });
  row<NoState>("ecdsa_verify (65-byte key)", "OpenSSL EVP, from bytes",
               "p256/ecdsa_verify/vs_evp_from_bytes", 0, ours(verify65), [pub65](NoState&) {
                 return evp_verify_from_bytes(pub65(), ECC_P256_UNCOMPRESSED_BYTES);
               });
  row<Mbed>("ecdsa_verify (65-byte key)", "mbedTLS, keys prepared", "p256/ecdsa_verify/vs_mbedtls",
            0, ours(verify65), [](Mbed& m) { return m.verify(); });
  // The compressed key is compared only with the from-bytes floor. With keys prepared, decoding
  // lies outside the loop, and the floor would time the same work as in the 65-byte row.
  row<NoState>(
      "ecdsa_verify (33-byte key)", "OpenSSL EVP, from bytes",
      "p256/ecdsa_verify_compressed/vs_evp_from_bytes", 0, ours(verify33),
      [pub33](NoState&) { return evp_verify_from_bytes(pub33(), ECC_P256_COMPRESSED_BYTES); });

  const Op ecdh65 = [peer65] { return ours_ecdh(peer65()); };
  const Op ecdh33 = [peer33] { return ours_ecdh(peer33()); };
  row<Evp>("ecdh_shared_secret (65-byte key)", "OpenSSL EVP, keys prepared",
           "p256/ecdh_shared_secret/vs_evp", 0, ours(ecdh65), [](Evp& e) { return e.do_derive(); });
  row<NoState>("ecdh_shared_secret (65-byte key)", "OpenSSL EVP, from bytes",
               "p256/ecdh_shared_secret/vs_evp_from_bytes", 0, ours(ecdh65), [peer65](NoState&) {
                 return evp_derive_from_bytes(peer65(), ECC_P256_UNCOMPRESSED_BYTES);
               });
  row<Mbed>("ecdh_shared_secret (65-byte key)", "mbedTLS, keys prepared",
            "p256/ecdh_shared_secret/vs_mbedtls", 0, ours(ecdh65),
            [](Mbed& m) { return m.ecdh(); });
  row<NoState>(
      "ecdh_shared_secret (33-byte key)", "OpenSSL EVP, from bytes",
      "p256/ecdh_shared_secret_compressed/vs_evp_from_bytes", 0, ours(ecdh33),
      [peer33](NoState&) { return evp_derive_from_bytes(peer33(), ECC_P256_COMPRESSED_BYTES); });

  row<Evp>("ecc_make_key", "OpenSSL EVP, keys prepared", "p256/ecc_make_key/vs_evp", 0,
           ours(ours_make_key), [](Evp& e) { return e.do_keygen(); });
  // Same prepared context as the row above, but the floor also exports the key to bytes, as
  // ecc_make_key does; the difference between the two floors is the cost of that export.
  row<Evp>("ecc_make_key", "OpenSSL EVP, to bytes", "p256/ecc_make_key/vs_evp_to_bytes", 0,
           ours(ours_make_key), [](Evp& e) { return evp_keygen_to_bytes(e.keygen.get()); });
  row<Mbed>("ecc_make_key", "mbedTLS, group prepared", "p256/ecc_make_key/vs_mbedtls", 0,
            ours(ours_make_key), [](Mbed& m) { return m.keygen(); });

  // Both sides come from one SigningContext and use the same key and message, so the ratio shows
  // what the driver adds around the primitive. The goal of 1.05 allows 5 percent: a direct call of
  // 40 microseconds leaves the driver 42.
  row<SigningContext>(
      "generate_ecdsa_signature, 64 B", "SHA-256 + ecdsa_sign",
      "p256/generate_ecdsa_signature/vs_primitive", 1.05,
      [](SigningContext& c) { return c.sign(); },
      [](SigningContext& c) { return c.sign_directly(); });
  row<SigningContext>(
      "verify_ecdsa_signature, 64 B", "SHA-256 + ecdsa_verify",
      "p256/verify_ecdsa_signature/vs_primitive", 1.05,
      [](SigningContext& c) { return c.verify(); },
      [](SigningContext& c) { return c.verify_directly(); });
  return true;
}();

}  // namespace
