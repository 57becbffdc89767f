// How _sha256_hmac drives the message-digest engine and reports its
// failures. This executable defines the engine's entry points itself; ELF
// symbol interposition routes the library's calls to them, and they forward
// to the real ones unless a test asks them to fail.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/hmac_peer.h"
#include "velquora_key_driver.h"

namespace {

// The engine calls that can be made to fail. Init and free return void and have no failure to
// report, so they are only counted.
enum class Step { none, setup, starts, update, finish };

// What the replaced entry points are told to do and what they saw. The C signatures leave no room
// for a test's own state, so it is shared through one global.
struct Engine {
  Step fail_at = Step::none;
  int fail_code = 0;
  // The count includes the failing call: 2 lets the first piece through and fails the second. 0
  // matches no call.
  int fail_on_update = 0;  // which update call fails, counting from 1
  int inits = 0;
  int frees = 0;
  std::vector<std::size_t> update_lengths;
  // Filled in step with update_lengths, one entry in each per call. The pointers are only
  // compared, not read through.
  std::vector<const unsigned char*> update_inputs;
};
Engine engine;

// RTLD_NEXT starts the search after this executable, so it finds the library's definition; calling
// the function by its plain name here would recurse. Fn must match the real signature exactly, as
// dlsym returns an untyped address.
template <typename Fn>
Fn real(const char* name) {
  void* sym = dlsym(RTLD_NEXT, name);
  if (sym == nullptr) std::abort();
  return reinterpret_cast<Fn>(sym);
}

}  // namespace

extern "C" {

void mbedtls_md_init(mbedtls_md_context_t* ctx) {
  ++engine.inits;
  real<void (*)(mbedtls_md_context_t*)>("mbedtls_md_init")(ctx);
}

void mbedtls_md_free(mbedtls_md_context_t* ctx) {
  ++engine.frees;
  real<void (*)(mbedtls_md_context_t*)>("mbedtls_md_free")(ctx);
}

int mbedtls_md_setup(mbedtls_md_context_t* ctx, const mbedtls_md_info_t* info, int hmac) {
  // Returns before the real setup runs, so the caller is left with a context that is initialised
  // but not set up, and still has to free it.
  if (engine.fail_at == Step::setup) return engine.fail_code;
  return real<int (*)(mbedtls_md_context_t*, const mbedtls_md_info_t*, int)>("mbedtls_md_setup")(
      ctx, info, hmac);
}

int mbedtls_md_hmac_starts(mbedtls_md_context_t* ctx, const unsigned char* key, size_t keylen) {
  if (engine.fail_at == Step::starts) return engine.fail_code;
  return real<int (*)(mbedtls_md_context_t*, const unsigned char*, size_t)>(
      "mbedtls_md_hmac_starts")(ctx, key, keylen);
}

int mbedtls_md_hmac_update(mbedtls_md_context_t* ctx, const unsigned char* input, size_t ilen) {
  // Recorded before the failure check, so a failing piece appears in the lists too and the size
  // equals the number of the current call.
  engine.update_lengths.push_back(ilen);
  engine.update_inputs.push_back(input);
  if (engine.fail_at == Step::update &&
      static_cast<int>(engine.update_lengths.size()) == engine.fail_on_update) {
    return engine.fail_code;
  }
  return real<int (*)(mbedtls_md_context_t*, const unsigned char*, size_t)>(
      "mbedtls_md_hmac_update")(ctx, input, ilen);
}

int mbedtls_md_hmac_finish(mbedtls_md_context_t* ctx, unsigned char* output) {
  if (engine.fail_at == Step::finish) return engine.fail_code;
  return real<int (*)(mbedtls_md_context_t*, unsigned char*)>("mbedtls_md_hmac_finish")(ctx,
                                                                                       output);
}

}  // extern "C"

namespace {

class HmacEngine : public ::testing::Test {
 protected:
  // Clearing both before and after keeps a requested failure from leaking into whatever test runs
  // next in this process.
  void SetUp() override { engine = Engine{}; }
  void TearDown() override { engine = Engine{}; }
};

TEST_F(HmacEngine, FeedsTheMessageIn32BytePiecesStraightFromTheCallersBuffer) {
  const std::vector<uint8_t> key(32, 0x0b);
  struct Case {
    int len;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {0, {}}, {1, {1}}, {31, {31}}, {32, {32}}, {33, {32, 1}}, {64, {32, 32}},
      {65, {32, 32, 1}}, {100, {32, 32, 32, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    engine = Engine{};
    // One spare byte keeps data() non-null for length 0, because _sha256_hmac asserts on a null
    // message.
    std::vector<uint8_t> msg(static_cast<std::size_t>(c.len) + 1);
    // Neighbouring bytes differ (1, 8, 15 and so on), so a piece that was skipped, repeated or fed
    // out of order would change the tag.
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + 1);
    uint8_t tag[32];
    ASSERT_EQ(KeyLibrary_OK, _sha256_hmac(key.data(), 32, msg.data(), c.len, tag));
    // The tag is that of one pass over the whole message.
    const std::vector<uint8_t> whole(msg.begin(), msg.begin() + c.len);
    EXPECT_EQ(hmacpeer::hmac_sha256(key, whole), std::vector<uint8_t>(tag, tag + 32));
    // Length 100 gives 32, 32, 32 and 4. Length 0 gives an empty list: update isn't called at all.
    EXPECT_EQ(c.pieces, engine.update_lengths);
    // Piece i is read from the caller's message at offset 32 * i: no copy.
    ASSERT_EQ(engine.update_lengths.size(), engine.update_inputs.size());
    for (std::size_t i = 0; i < engine.update_inputs.size(); ++i) {
      EXPECT_EQ(msg.data() + 32 * i, engine.update_inputs[i]) << "piece " << i;
    }
    EXPECT_EQ(1, engine.inits);
    EXPECT_EQ(1, engine.frees);
  }
}

TEST_F(HmacEngine, EachFailingStepPrintsItsLineAndReleasesTheEngine) {
  struct Case {
    Step step;
    int code;
    const char* line;
  };
  // The codes also pin the print format: -0x10 is padded to four hex digits as -0x0010, while
  // -0x12345 keeps all five.
  const Case cases[] = {
      {Step::setup, MBEDTLS_ERR_MD_ALLOC_FAILED, "  ! mbedtls_md_setup() returned -0x5180\n"},
      {Step::setup, -0x10, "  ! mbedtls_md_setup() returned -0x0010\n"},
      {Step::starts, MBEDTLS_ERR_MD_BAD_INPUT_DATA,
       "  ! mbedtls_md_hmac_starts() returned -0x5100\n"},
      {Step::update, MBEDTLS_ERR_MD_HW_ACCEL_FAILED,
       "  ! mbedtls_md_hmac_update() returned -0x5280\n"},
      {Step::finish, -0x12345, "  ! mbedtls_md_hmac_finish() returned -0x12345\n"},
  };
  const uint8_t key[32] = {2};
  const uint8_t msg[70] = {3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    engine = Engine{};
    engine.fail_at = c.step;
    engine.fail_code = c.code;
    // Only the update case looks at this; there the very first piece fails.
    engine.fail_on_update = 1;
    uint8_t tag[32];
    testing::internal::CaptureStdout();
    const KeyLibraryErrorCode rc = _sha256_hmac(key, 32, msg, sizeof msg, tag);
    // Ends the capture, so it comes before the checks, whose own output must not be swallowed.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(KeyLibrary_CRYPTO, rc);
    EXPECT_EQ(c.line, out);
    EXPECT_EQ(1, engine.inits);
    // Free is due once whichever step failed, even when setup did and there was nothing to feed.
    EXPECT_EQ(1, engine.frees);
  }
}

TEST_F(HmacEngine, FailedPieceStopsTheFeed) {
  engine.fail_at = Step::update;
  engine.fail_code = -0x5100;
  engine.fail_on_update = 2;
  const uint8_t key[32] = {};
  const uint8_t msg[128] = {};
  uint8_t tag[32];
  testing::internal::CaptureStdout();
  EXPECT_EQ(KeyLibrary_CRYPTO, _sha256_hmac(key, 32, msg, sizeof msg, tag));
  EXPECT_EQ("  ! mbedtls_md_hmac_update() returned -0x5100\n",
            testing::internal::GetCapturedStdout());
  // 128 bytes make four pieces. The second one fails, so the third and fourth must not be offered.
  EXPECT_EQ((std::vector<std::size_t>{32, 32}), engine.update_lengths);
  EXPECT_EQ(1, engine.frees);
}

TEST_F(HmacEngine, ContextOperationsPassEngineFailuresOnAndKeepTheirKey) {
  testctx::OpenContext ctx;
  const char key[32] = {5};
  // The key goes in while the engine still forwards normally; the failure is switched on
  // afterwards.
  ASSERT_EQ(KeyLibrary_OK, set_hmac_root_signing_key(ctx.buf(), key, 32));
  const uint8_t msg[8] = {};
  engine.fail_at = Step::finish;
  engine.fail_code = -0x5100;

  uint8_t tag[32];
  testing::internal::CaptureStdout();
  EXPECT_EQ(KeyLibrary_CRYPTO, gen_root_sha256_hmac(ctx.buf(), msg, sizeof msg, tag));
  uint8_t flag_storage = 0x7f;
  EXPECT_EQ(KeyLibrary_CRYPTO, verify_root_sha256_hmac(ctx.buf(), msg, sizeof msg, tag,
                                                       reinterpret_cast<bool*>(&flag_storage)));
  // One line from each call: verifying recomputes the tag and so meets the same failing step.
  EXPECT_EQ(
      "  ! mbedtls_md_hmac_finish() returned -0x5100\n"
      "  ! mbedtls_md_hmac_finish() returned -0x5100\n",
      testing::internal::GetCapturedStdout());
  EXPECT_EQ(0x7f, flag_storage);  // not written on failure

  // With the engine working again, the same context must make a tag without its key being set a
  // second time.
  engine.fail_at = Step::none;
  ASSERT_NE(nullptr, ctx.record()->hmac_root_key);
  EXPECT_EQ(0, std::memcmp(key, ctx.record()->hmac_root_key, 32));
  EXPECT_EQ(KeyLibrary_OK, gen_root_sha256_hmac(ctx.buf(), msg, sizeof msg, tag));
}

}  // namespace
