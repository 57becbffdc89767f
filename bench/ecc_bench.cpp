// Speed of the four P-256 functions next to the same operations done
// directly with OpenSSL's EVP interface, in one run.
//
// OpenSSL is measured two ways:
//   evp_*             its best case: keys are EVP_PKEY objects made once and
//                     each operation context is prepared once, outside the
//                     timed loop, as a program holding its keys in OpenSSL
//                     form would do;
//   evp_*_from_bytes  the same work as our functions: keys come in, and
//                     results go out, in the same byte forms on every call.
// Our functions take bytes, so each call decodes and validates its key and
// draws from the random device as it must.
//
// Run in a Release build, e.g. (one command line)
//   build/release/bench/ecc_bench --benchmark_repetitions=6
//       --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
// After the table, the ratio of each of our functions to both OpenSSL
// counterparts is printed (median times when repetitions are asked for).
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ecc.h"

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ecc_bench: %s failed\n", what);
  std::exit(1);
}

struct KeyPair {
  Pkey pkey;
  uint8_t priv[ECC_P256_BYTES];
  uint8_t pub_uncompressed[ECC_P256_UNCOMPRESSED_BYTES];
  uint8_t pub_compressed[ECC_P256_COMPRESSED_BYTES];
};

KeyPair make_pair() {
  KeyPair k{};
  k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k.pkey) die("EVP_PKEY_Q_keygen");
  BIGNUM* d = nullptr;
  size_t len = 0;
  if (!EVP_PKEY_get_bn_param(k.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) ||
      BN_bn2binpad(d, k.priv, sizeof k.priv) < 0) {
    die("reading the private key");
  }
  BN_clear_free(d);
  if (!EVP_PKEY_get_octet_string_param(k.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, k.pub_uncompressed,
                                       sizeof k.pub_uncompressed, &len) ||
      len != sizeof k.pub_uncompressed) {
    die("reading the public key");
  }
  k.pub_compressed[0] = static_cast<uint8_t>(0x02 | (k.pub_uncompressed[64] & 1));
  std::memcpy(k.pub_compressed + 1, k.pub_uncompressed + 1, ECC_P256_BYTES);
  return k;
}

struct Inputs {
  KeyPair a = make_pair();
  KeyPair b = make_pair();
  uint8_t hash[ECC_P256_BYTES];
  uint8_t signature[ECC_P256_SIGNATURE_BYTES];
  uint8_t der[80];
  size_t der_len = sizeof der;

  Inputs() {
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
  static const Inputs in;
  return in;
}

// ---- Ours ------------------------------------------------------------------

void ours_ecdsa_sign(benchmark::State& state) {
  const Inputs& in = inputs();
  uint8_t sig[ECC_P256_SIGNATURE_BYTES];
  for (auto _ : state) {
    if (ecdsa_sign(in.a.priv, in.hash, sig) != 1) state.SkipWithError("ecdsa_sign failed");
    benchmark::DoNotOptimize(sig);
  }
}

void verify_with(benchmark::State& state, const uint8_t* key) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    if (ecdsa_verify(key, in.hash, in.signature) != 1) state.SkipWithError("ecdsa_verify failed");
  }
}
void ours_ecdsa_verify_uncompressed(benchmark::State& state) {
  verify_with(state, inputs().a.pub_uncompressed);
}
void ours_ecdsa_verify_compressed(benchmark::State& state) {
  verify_with(state, inputs().a.pub_compressed);
}

void ecdh_with(benchmark::State& state, const uint8_t* peer) {
  const Inputs& in = inputs();
  uint8_t secret[ECC_P256_BYTES];
  for (auto _ : state) {
    if (ecdh_shared_secret(peer, in.a.priv, secret) != 1) {
      state.SkipWithError("ecdh_shared_secret failed");
    }
    benchmark::DoNotOptimize(secret);
  }
}
void ours_ecdh_uncompressed(benchmark::State& state) {
  ecdh_with(state, inputs().b.pub_uncompressed);
}
void ours_ecdh_compressed(benchmark::State& state) { ecdh_with(state, inputs().b.pub_compressed); }

void ours_ecc_make_key(benchmark::State& state) {
  uint8_t pub[ECC_P256_COMPRESSED_BYTES];
  uint8_t priv[ECC_P256_BYTES];
  for (auto _ : state) {
    if (ecc_make_key(pub, priv) != 1) state.SkipWithError("ecc_make_key failed");
    benchmark::DoNotOptimize(pub);
    benchmark::DoNotOptimize(priv);
  }
}

// ---- OpenSSL direct ----------------------------------------------------------

void evp_sign(benchmark::State& state) {
  const Inputs& in = inputs();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, in.a.pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) die("EVP_PKEY_sign_init");
  uint8_t der[80];
  for (auto _ : state) {
    size_t len = sizeof der;
    if (EVP_PKEY_sign(ctx.get(), der, &len, in.hash, sizeof in.hash) != 1) {
      state.SkipWithError("EVP_PKEY_sign failed");
    }
    benchmark::DoNotOptimize(der);
  }
}

void evp_verify(benchmark::State& state) {
  const Inputs& in = inputs();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, in.a.pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) die("EVP_PKEY_verify_init");
  for (auto _ : state) {
    if (EVP_PKEY_verify(ctx.get(), in.der, in.der_len, in.hash, sizeof in.hash) != 1) {
      state.SkipWithError("EVP_PKEY_verify failed");
    }
  }
}

void evp_derive(benchmark::State& state) {
  const Inputs& in = inputs();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, in.a.pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), in.b.pkey.get()) != 1) {
    die("EVP_PKEY_derive_init");
  }
  uint8_t secret[ECC_P256_BYTES];
  for (auto _ : state) {
    size_t len = sizeof secret;
    if (EVP_PKEY_derive(ctx.get(), secret, &len) != 1) {
      state.SkipWithError("EVP_PKEY_derive failed");
    }
    benchmark::DoNotOptimize(secret);
  }
}

void evp_keygen(benchmark::State& state) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") != 1) {
    die("EVP_PKEY_keygen_init");
  }
  for (auto _ : state) {
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) != 1) state.SkipWithError("EVP_PKEY_keygen failed");
    EVP_PKEY_free(key);
  }
}

// ---- OpenSSL direct, from and to the byte forms ------------------------------

struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const noexcept { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const noexcept { ECDSA_SIG_free(s); }
};

// An EVP key from a public key in either form and, when given, a private key.
Pkey key_from_bytes(const uint8_t* pub, size_t pub_len, const uint8_t* priv) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  std::unique_ptr<BIGNUM, BnFree> d(priv ? BN_bin2bn(priv, ECC_P256_BYTES, nullptr) : nullptr);
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) ||
      (pub &&
       !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len)) ||
      (priv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

void evp_sign_from_bytes(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    const Pkey key = key_from_bytes(nullptr, 0, in.a.priv);
    PkeyCtx ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
    uint8_t der[80];
    size_t len = sizeof der;
    uint8_t sig[ECC_P256_SIGNATURE_BYTES];
    const unsigned char* p = der;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), der, &len, in.hash, sizeof in.hash) != 1) {
      state.SkipWithError("EVP_PKEY_sign failed");
      break;
    }
    const std::unique_ptr<ECDSA_SIG, SigFree> parsed(d2i_ECDSA_SIG(nullptr, &p, long(len)));
    if (!parsed || BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), sig, ECC_P256_BYTES) < 0 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), sig + ECC_P256_BYTES, ECC_P256_BYTES) < 0) {
      state.SkipWithError("d2i_ECDSA_SIG failed");
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
}

void evp_verify_from_bytes(benchmark::State& state, const uint8_t* pub, size_t pub_len) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    const Pkey key = key_from_bytes(pub, pub_len, nullptr);
    PkeyCtx ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(in.signature, ECC_P256_BYTES, nullptr);
    BIGNUM* s = BN_bin2bn(in.signature + ECC_P256_BYTES, ECC_P256_BYTES, nullptr);
    if (!sig || !ECDSA_SIG_set0(sig.get(), r, s)) {
      BN_free(r);
      BN_free(s);
      state.SkipWithError("ECDSA_SIG_set0 failed");
      break;
    }
    uint8_t der[80];
    unsigned char* p = der;
    const int der_len = i2d_ECDSA_SIG(sig.get(), &p);
    if (!ctx || der_len <= 0 || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_verify(ctx.get(), der, size_t(der_len), in.hash, sizeof in.hash) != 1) {
      state.SkipWithError("EVP_PKEY_verify failed");
      break;
    }
  }
}
void evp_verify_from_bytes_uncompressed(benchmark::State& state) {
  evp_verify_from_bytes(state, inputs().a.pub_uncompressed, ECC_P256_UNCOMPRESSED_BYTES);
}
void evp_verify_from_bytes_compressed(benchmark::State& state) {
  evp_verify_from_bytes(state, inputs().a.pub_compressed, ECC_P256_COMPRESSED_BYTES);
}

void evp_derive_from_bytes(benchmark::State& state, const uint8_t* peer, size_t peer_len) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    const Pkey own = key_from_bytes(nullptr, 0, in.a.priv);
    const Pkey other = key_from_bytes(peer, peer_len, nullptr);
    PkeyCtx ctx(own ? EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr) : nullptr);
    uint8_t secret[ECC_P256_BYTES];
    size_t len = sizeof secret;
    if (!ctx || !other || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret, &len) != 1) {
      state.SkipWithError("EVP_PKEY_derive failed");
      break;
    }
    benchmark::DoNotOptimize(secret);
  }
}
void evp_derive_from_bytes_uncompressed(benchmark::State& state) {
  evp_derive_from_bytes(state, inputs().b.pub_uncompressed, ECC_P256_UNCOMPRESSED_BYTES);
}
void evp_derive_from_bytes_compressed(benchmark::State& state) {
  evp_derive_from_bytes(state, inputs().b.pub_compressed, ECC_P256_COMPRESSED_BYTES);
}

void evp_keygen_to_bytes(benchmark::State& state) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") != 1) {
    die("EVP_PKEY_keygen_init");
  }
  for (auto _ : state) {
    EVP_PKEY* made = nullptr;
    const int ok = EVP_PKEY_keygen(ctx.get(), &made);
    const Pkey key(made);
    BIGNUM* d = nullptr;
    uint8_t priv[ECC_P256_BYTES];
    uint8_t pub[ECC_P256_UNCOMPRESSED_BYTES];
    size_t len = 0;
    if (ok != 1 || !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) ||
        BN_bn2binpad(d, priv, sizeof priv) < 0 ||
        !EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub,
                                         &len)) {
      BN_clear_free(d);
      state.SkipWithError("EVP_PKEY_keygen failed");
      break;
    }
    BN_clear_free(d);
    pub[0] = static_cast<uint8_t>(0x02 | (pub[64] & 1));  // compressed form: tag, X
    benchmark::DoNotOptimize(priv);
    benchmark::DoNotOptimize(pub);
  }
}

// The one cost our functions add by design: a draw opens, reads and closes
// the random device.
void random_device_draw(benchmark::State& state) {
  uint8_t buf[ECC_P256_BYTES];
  for (auto _ : state) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) {
      state.SkipWithError("reading /dev/urandom failed");
    }
    if (fd >= 0) ::close(fd);
    benchmark::DoNotOptimize(buf);
  }
}

BENCHMARK(ours_ecdsa_sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(evp_sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(evp_sign_from_bytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(ours_ecdsa_verify_uncompressed)->Unit(benchmark::kMicrosecond);
BENCHMARK(ours_ecdsa_verify_compressed)->Unit(benchmark::kMicrosecond);
BENCHMARK(evp_verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(evp_verify_from_bytes_uncompressed)->Unit(benchmark::kMicrosecond);
BENCHMARK(evp_verify_from_bytes_compressed)->Unit(benchmark::kMicrosecond);
BENCHMARK(ours_ecdh_uncompressed)->Unit(benchmark::kMicrosecond);
BENCHMARK(ours_ecdh_compressed)->Unit(benchmark::kMicrosecond);
BENCHMARK(evp_derive)->Unit(benchmark::kMicrosecond);
BENCHMARK(evp_derive_from_bytes_uncompressed)->Unit(benchmark::kMicrosecond);
BENCHMARK(evp_derive_from_bytes_compressed)->Unit(benchmark::kMicrosecond);
BENCHMARK(ours_ecc_make_key)->Unit(benchmark::kMicrosecond);
BENCHMARK(evp_keygen)->Unit(benchmark::kMicrosecond);
BENCHMARK(evp_keygen_to_bytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(random_device_draw)->Unit(benchmark::kMicrosecond);

// Prints the console table as usual and keeps, per benchmark, its real time
// per iteration: the median when repetitions were run, else the mean.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      Times& t = times_[run.run_name.function_name];
      const double us = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") t.median = us;
      } else {
        t.sum += us;
        ++t.count;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    static const struct {
      const char* ours;
      const char* prepared;
      const char* from_bytes;
    } kPairs[] = {
        {"ours_ecdsa_sign", "evp_sign", "evp_sign_from_bytes"},
        {"ours_ecdsa_verify_uncompressed", "evp_verify", "evp_verify_from_bytes_uncompressed"},
        {"ours_ecdsa_verify_compressed", "evp_verify", "evp_verify_from_bytes_compressed"},
        {"ours_ecdh_uncompressed", "evp_derive", "evp_derive_from_bytes_uncompressed"},
        {"ours_ecdh_compressed", "evp_derive", "evp_derive_from_bytes_compressed"},
        {"ours_ecc_make_key", "evp_keygen", "evp_keygen_to_bytes"},
    };
    std::printf("\nour time / OpenSSL EVP time (goal: at most 1.25)\n");
    std::printf("  %-31s %9s  %21s  %21s\n", "", "ours", "EVP, keys prepared",
                "EVP, from bytes");
    for (const auto& p : kPairs) {
      const double ours = time_of(p.ours);
      const double prepared = time_of(p.prepared);
      const double from_bytes = time_of(p.from_bytes);
      if (ours <= 0 || prepared <= 0 || from_bytes <= 0) continue;
      std::printf("  %-31s %6.1f us  %6.1f us  ratio %4.2f  %6.1f us  ratio %4.2f\n", p.ours, ours,
                  prepared, ours / prepared, from_bytes, ours / from_bytes);
    }
  }

 private:
  struct Times {
    double median = 0;
    double sum = 0;
    int count = 0;
  };
  double time_of(const std::string& name) const {
    const auto it = times_.find(name);
    if (it == times_.end()) return 0;
    if (it->second.median > 0) return it->second.median;
    return it->second.count > 0 ? it->second.sum / it->second.count : 0;
  }
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
