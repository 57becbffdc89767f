// HMAC-SHA-256 under a context's session key, against one pass of mbedTLS's
// HMAC (the engine the library drives, so the floor) and OpenSSL's HMAC (a
// peer), over the same bytes.
#include <benchmark/benchmark.h>
#include <mbedtls/md.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_context.h"
#include "bench_support.h"
#include "velquora_key_driver.h"

namespace {

// Lengths are narrowed to uint32_t when passed to the library, so a size added here must stay
// below 4 GiB.
constexpr std::size_t kSizes[] = {32, 1024, 64 * 1024, 1024 * 1024};
const uint8_t kKey[32] = {0x4b, 0x65, 0x79, 0x21, 7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                          19,   20,   21,   22,   23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};

// Byte i is i * 31 + 7 modulo 256, giving 7, 38, 69 and so on, so every state of the same size
// holds the same message.
std::vector<uint8_t> message(std::size_t n) {
  std::vector<uint8_t> msg(n);
  for (std::size_t i = 0; i < n; ++i) msg[i] = static_cast<uint8_t>(i * 31 + 7);
  return msg;
}

// The message, the tag buffer and a context holding the session key.
struct HmacState {
  std::vector<uint8_t> msg;
  bench::DriverContext ctx;
  uint8_t tag[32] = {};
  uint8_t expected[32] = {};

  explicit HmacState(std::size_t n) : msg(message(n)) {
    // The key has to be in the context before a tag can be made. Setting it here means ours() and
    // verify() don't repeat that step, while the two peers below take the key on each call.
    if (set_hmac_session_key(ctx.buf(), reinterpret_cast<const char*>(kKey), 32) != KeyLibrary_OK ||
        gen_session_sha256_hmac(ctx.buf(), msg.data(), uint32_t(n), expected) != KeyLibrary_OK) {
      bench::die("making a session tag");
    }
  }
  bool ours() {
    const bool ok =
        gen_session_sha256_hmac(ctx.buf(), msg.data(), uint32_t(msg.size()), tag) == KeyLibrary_OK;
    // Nothing reads the tag afterwards, so this keeps the compiler from treating the work that
    // fills it as dead.
    benchmark::DoNotOptimize(tag);
    return ok;
  }
  bool verify() {
    bool verified = false;
    // A call that succeeds but leaves the flag false counts as a failure, so both results are
    // needed.
    return verify_session_sha256_hmac(ctx.buf(), msg.data(), uint32_t(msg.size()), expected,
                                      &verified) == KeyLibrary_OK &&
           verified;
  }
  // One pass: set-up, key, the whole message in one update, finish, release.
  bool mbedtls_one_pass() {
    const bool ok = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), kKey, sizeof kKey,
                                    msg.data(), msg.size(), tag) == 0;
    benchmark::DoNotOptimize(tag);
    return ok;
  }
  bool openssl() {
    unsigned int len = sizeof tag;
    const bool ok =
        HMAC(EVP_sha256(), kKey, sizeof kKey, msg.data(), msg.size(), tag, &len) != nullptr;
    benchmark::DoNotOptimize(tag);
    return ok;
  }
};

// Enough calls per timed batch that the clock's own cost does not count.
int batch_for(std::size_t n) { return n <= 1024 ? 16 : 1; }

// Division drops the remainder: 65536 gives "64 KiB", but 1536 would give "1 KiB". Sizes should be
// whole multiples of their unit.
std::string size_name(std::size_t n) {
  if (n >= 1024 * 1024) return std::to_string(n / (1024 * 1024)) + " MiB";
  if (n >= 1024) return std::to_string(n / 1024) + " KiB";
  return std::to_string(n) + " B";
}

// The initialiser runs as part of static initialization, so the pairs are registered before main()
// starts the benchmarks. The bool exists only to give the lambda something to initialise.
const bool registered = [] {
  const char* section = "HMAC-SHA-256";
  for (const std::size_t n : kSizes) {
    const std::string arg = std::to_string(n);
    const std::string op = "gen_session_sha256_hmac " + size_name(n);
    bench::add_pair({section, op, "mbedTLS one pass", 1.10, n, "hmac/" + arg + "/vs_mbedtls"}, [n] {
      // Both lambdas hold the same state, which lives until the last of them is gone. They also
      // write the same tag buffer, so the two sides must not run at the same time.
      auto s = std::make_shared<HmacState>(n);
      return bench::Pair{
          [s] { return s->ours(); }, [s] { return s->mbedtls_one_pass(); }, {}, {}, batch_for(n)};
    });
    bench::add_pair({section, op, "OpenSSL HMAC()", 0, n, "hmac/" + arg + "/vs_openssl"}, [n] {
      auto s = std::make_shared<HmacState>(n);
      return bench::Pair{
          [s] { return s->ours(); }, [s] { return s->openssl(); }, {}, {}, batch_for(n)};
    });
  }
  bench::add_pair(
      {section, "verify_session_sha256_hmac 1 KiB", "mbedTLS one pass", 1.10, 1024,
       "hmac/1024/verify_vs_mbedtls"},
      [] {
        // The floor here makes a tag without comparing it, so the comparison inside verify()
        // counts towards our side.
        auto s = std::make_shared<HmacState>(1024);
        return bench::Pair{
            [s] { return s->verify(); }, [s] { return s->mbedtls_one_pass(); }, {}, {}, 16};
      });
  return true;
}();

}  // namespace
