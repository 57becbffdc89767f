// Session key derivation with its cache (repeated calls with the same
// inputs) against forced recomputation, each forced derivation against the
// primitives it is made of, and a context key loader against the lookup it
// wraps. All in the driver's store of four records.
#include <benchmark/benchmark.h>
#include <mbedtls/md.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "bench_context.h"
#include "bench_support.h"
#include "ecc.h"
#include "velquora_key_driver.h"
#include "velquora_key_management_utils.h"

namespace {

const uint8_t kCounter[6] = {0x00, 0x00, 0x01, 0x2c, 0x7f, 0x03};
// The four letters and the values 5 to 32 fill exactly 32 bytes with no terminating zero, so the
// length is always passed explicitly rather than found with strlen.
const char kRootKey[32] = {'r', 'o', 'o', 't', 5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                           17,  18,  19,  20,  21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Holds what both sides of a pair work on. Its methods return true on success and turn the
// differing success codes of the calls beneath them (KeyLibrary_OK, 0 or 1) into that one
// convention.
struct SessionState {
  bench::DriverContext ctx;
  // Skips the leading format byte of the uncompressed point, leaving the 64 coordinate bytes that
  // derive_ecdh_session_key is given; ecdh_steps puts the byte back.
  const uint8_t* peer = bench::pair_b().pub_uncompressed + 1;

  SessionState() {
    bench::enter_driver_store();
    // The root key has to be in the context before a session key is derived from it, and || keeps
    // that order: if setting it fails, the derivation is not attempted. The derivation uses the
    // same counter as the timed calls, so their inputs have been seen once already.
    if (set_hmac_root_signing_key(ctx.buf(), kRootKey, 32) != KeyLibrary_OK ||
        derive_hmac_session_key(ctx.buf(), kCounter, sizeof kCounter, false) != KeyLibrary_OK) {
      bench::die("derive_hmac_session_key");
    }
  }
  bool hmac_derivation(bool force) {
    return derive_hmac_session_key(ctx.buf(), kCounter, sizeof kCounter, force) == KeyLibrary_OK;
  }
  bool ecdh_derivation(bool force) {
    return derive_ecdh_session_key(ctx.buf(), peer, kCounter, sizeof kCounter, force) ==
           KeyLibrary_OK;
  }
  bool load_root_key() {
    return set_srk_as_hmac_root_signing_key(ctx.buf(), true) == KeyLibrary_OK;
  }

  // The steps of the derivations and the loader, done directly.
  bool counter_hmac(const uint8_t* key) {
    // SHA-256 gives a 32-byte MAC, which fills this buffer exactly. The key must also point to 32
    // readable bytes.
    uint8_t out[32];
    const bool ok = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, 32, kCounter,
                                    sizeof kCounter, out) == 0;
    benchmark::DoNotOptimize(out);
    return ok;
  }
  bool lookup(const char* key_name, uint8_t* key) {
    // Passed by address with the capacity of the caller's buffer, so key must have room for 32
    // bytes.
    uint32_t len = 32;
    return get_key(reinterpret_cast<const unsigned char*>(bench::kBenchUid), key_name, key, &len) ==
           0;
  }
  bool ecdh_steps() {
    uint8_t priv[32];
    uint8_t secret[32];
    // 0x04 marks an uncompressed point. With the 64 bytes copied in behind it, the point is 1 + 64
    // = 65 bytes long.
    uint8_t peer65[65] = {0x04};
    std::memcpy(peer65 + 1, peer, 64);
    // The && chain keeps the steps in order: priv is used only once the lookup has filled it, and
    // secret only once the exchange has returned 1. The 32-byte shared secret is then the HMAC key
    // directly.
    return lookup("ecdh_prv", priv) && ecdh_shared_secret(peer65, priv, secret) == 1 &&
           counter_hmac(secret);
  }
};

void session_row(const char* operation, const char* label, const char* id, double goal, int batch,
                 std::function<bool(SessionState&)> ours,
                 std::function<bool(SessionState&)> floor) {
  // The lambda copies ours, floor and batch, because the parameters end when session_row returns.
  bench::add_pair({"Session keys, loaders (4-record store)", operation, label, goal, 0, id}, [=] {
    // Each run of this lambda builds a fresh state, and both closures hold it through the shared
    // pointer. The two sides therefore use one context, which lives as long as either closure.
    auto s = std::make_shared<SessionState>();
    return bench::Pair{
        [s, ours] { return ours(*s); }, [s, floor] { return floor(*s); }, {}, {}, batch};
  });
}

// Initialising this constant runs the lambda, which registers the rows without a call from main;
// the value itself carries no information.
const bool registered = [] {
  session_row(
      "derive_hmac_session_key, same inputs", "forced recomputation",
      "session/derive_hmac_session_key/cached_vs_forced", 0, 256,
      [](SessionState& s) { return s.hmac_derivation(false); },
      [](SessionState& s) { return s.hmac_derivation(true); });
  // The right side uses kRootKey itself, the same key the constructor put in the context, so both
  // sides compute over the same key and counter.
  session_row(
      "derive_hmac_session_key, forced", "mbedTLS one pass",
      "session/derive_hmac_session_key/forced_vs_hmac", 1.05, 16,
      [](SessionState& s) { return s.hmac_derivation(true); },
      [](SessionState& s) { return s.counter_hmac(reinterpret_cast<const uint8_t*>(kRootKey)); });
  session_row(
      "derive_ecdh_session_key, same inputs", "forced recomputation",
      "session/derive_ecdh_session_key/cached_vs_forced", 0, 16,
      [](SessionState& s) { return s.ecdh_derivation(false); },
      [](SessionState& s) { return s.ecdh_derivation(true); });
  session_row(
      "derive_ecdh_session_key, forced", "get_key + ecdh_shared_secret + HMAC",
      "session/derive_ecdh_session_key/forced_vs_steps", 1.05, 1,
      [](SessionState& s) { return s.ecdh_derivation(true); },
      [](SessionState& s) { return s.ecdh_steps(); });
  session_row(
      "set_srk_as_hmac_root_signing_key, forced", "get_key",
      "session/set_srk_as_hmac_root_signing_key/vs_get_key", 1.05, 1,
      [](SessionState& s) { return s.load_root_key(); },
      [](SessionState& s) {
        uint8_t key[32];
        return s.lookup("srk", key);
      });
  return true;
}();

}  // namespace
