// HMAC-SHA-256: the engine against published vectors and an independent
// implementation (OpenSSL), and the context operations' result codes.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/hex.h"
#include "support/hmac_peer.h"
#include "velquora_key_driver.h"

namespace {

using testctx::OpenContext;
using testhex::hex;
using testhex::unhex;

// Builds hex text, not bytes: repeat("0b", 20) is 40 digits, which unhex turns into 20 bytes. A
// count of 0 gives an empty string.
std::string repeat(const char* byte_hex, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byte_hex;
  return s;
}

// Takes the characters without a terminating NUL, so "Hi There" becomes 8 bytes.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// One published case. The key stays in hex until a test needs it, while the message is held as the
// bytes to be fed.
struct Vector {
  const char* name;
  std::string key_hex;
  std::vector<uint8_t> msg;
  const char* tag_hex;  // may be truncated, as in RFC 4231 case 5
};

// RFC 4231, section 4.
const std::vector<Vector>& rfc4231() {
  // Built on the first call and kept until the process ends, so callers may hold references to the
  // vectors.
  static const std::vector<Vector> v = {
      {"case 1", repeat("0b", 20), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", "4a656665", bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", repeat("aa", 20), unhex(repeat("dd", 50)),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", "0102030405060708090a0b0c0d0e0f10111213141516171819", unhex(repeat("cd", 50)),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5", repeat("0c", 20), bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"case 6", repeat("aa", 131), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", repeat("aa", 131),
       bytes("This is a test using a larger than block-size key and a larger than block-size data. "
             "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  return v;
}

// RFC 4868, section 2.7.2.1: HMAC-SHA-256 with 32-byte keys, the length that
// a context's key slots hold.
const std::vector<Vector>& rfc4868() {
  // Each key must decode to 32 bytes, because fill_slot copies that many whatever the vector's
  // size.
  static const std::vector<Vector> v = {
      {"AUTH256-1", repeat("0b", 32), bytes("Hi There"),
       "198a607eb44bfbc69903a0f1cf2bbdc5ba0aa3f3d9ae3c1c7a3b1696a0b68cf7"},
      {"AUTH256-2", "4a6566654a6566654a6566654a6566654a6566654a6566654a6566654a656665",
       bytes("what do ya want for nothing?"),
       "167f928588c5cc2eef8e3093caa0e87c9ff566a14794aa61648d81621a2a40c6"},
      {"AUTH256-3", repeat("aa", 32), unhex(repeat("dd", 50)),
       "cdcb1220d1ecccea91e53aba3092f962e549fe6ce9ed7fdc43191fbde45c30b0"},
      {"AUTH256-4", "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
       unhex(repeat("cd", 50)), "372efcf9b40b35c2115b1346903d2ef42fced46f0846e7257bb156d3d7b30d3f"},
  };
  return v;
}

TEST(Sha256Hmac, MatchesRfc4231) {
  for (const auto& c : rfc4231()) {
    SCOPED_TRACE(c.name);
    const auto key = unhex(c.key_hex);
    uint8_t tag[32];
    // The key lengths run from 4 to 131 bytes, on both sides of SHA-256's 64-byte block, so keys
    // that are padded and keys that are hashed first are both covered.
    ASSERT_EQ(KeyLibrary_OK, _sha256_hmac(key.data(), int(key.size()), c.msg.data(),
                                          int(c.msg.size()), tag));
    const std::string want = c.tag_hex;
    // Compares only as many bytes as were published: case 5 has 32 hex digits, so the first 16
    // bytes of the tag count.
    EXPECT_EQ(want, hex(tag, want.size() / 2));
  }
}

TEST(Sha256Hmac, PieceBoundariesNeverShow) {
  const auto key = unhex(repeat("5c", 32));
  // Lengths at and next to multiples of the 32-byte piece, then longer runs: 4101 is 128 full
  // pieces and one of 5 bytes.
  for (int len : {0, 1, 31, 32, 33, 63, 64, 65, 95, 96, 97, 1000, 4096 + 5}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> msg(static_cast<std::size_t>(len));
    for (int i = 0; i < len; ++i) msg[std::size_t(i)] = static_cast<uint8_t>(i * 31 + 7);
    uint8_t tag[32];
    static const uint8_t kNone = 0;
    // An empty vector's data() may be null, which would trip the engine's assertion, so length 0
    // borrows the address of kNone.
    ASSERT_EQ(KeyLibrary_OK,
              _sha256_hmac(key.data(), 32, msg.empty() ? &kNone : msg.data(), len, tag));
    EXPECT_EQ(hex(hmacpeer::hmac_sha256(key, msg)), hex(tag, 32));
  }
}

TEST(Sha256Hmac, ZeroOrNegativeLengthIsTheEmptyMessage) {
  const auto key = unhex(repeat("01", 32));
  const auto empty = hex(hmacpeer::hmac_sha256(key, {}));
  // Real bytes stand behind the pointer, so a length wrongly taken as positive would show up as a
  // different tag. INT_MIN is included because negating it overflows an int.
  const uint8_t msg[4] = {1, 2, 3, 4};
  for (int len : {0, -1, INT_MIN}) {
    SCOPED_TRACE(len);
    uint8_t tag[32];
    ASSERT_EQ(KeyLibrary_OK, _sha256_hmac(key.data(), 32, msg, len, tag));
    EXPECT_EQ(empty, hex(tag, 32));
  }
}

TEST(Sha256Hmac, KeyOfAnyLengthIncludingEmpty) {
  const std::vector<uint8_t> msg = bytes("message");
  // 64 and 65 straddle the block size: a 64-byte key is used as it is, a 65-byte key is hashed
  // first.
  for (int key_len : {0, 1, 32, 64, 65, 200}) {
    SCOPED_TRACE(key_len);
    // The spare byte gives key length 0 a non-null pointer. The peer gets only the first key_len
    // bytes, so reading the spare one would change the tag.
    std::vector<uint8_t> key(static_cast<std::size_t>(key_len) + 1, 0x36);
    uint8_t tag[32];
    ASSERT_EQ(KeyLibrary_OK, _sha256_hmac(key.data(), key_len, msg.data(), int(msg.size()), tag));
    EXPECT_EQ(hex(hmacpeer::hmac_sha256({key.begin(), key.begin() + key_len}, msg)), hex(tag, 32));
  }
}

TEST(Sha256Hmac, NegativeKeyLengthIsRefused) {
  const uint8_t key[32] = {};
  const uint8_t msg[1] = {};
  uint8_t tag[32];
  // Unlike a negative message length, which counts as an empty message, a negative key length is
  // an error.
  EXPECT_EQ(KeyLibrary_BAD_PARAMETER, _sha256_hmac(key, -1, msg, 1, tag));
}

TEST(Sha256HmacDeathTest, NullPointersStopTheProcessInEveryBuild) {
  const uint8_t key[32] = {};
  const uint8_t msg[1] = {};
  uint8_t tag[32];
  // Matched against the child's stderr. It spells out the function name and the asserted
  // condition, so renaming a parameter or reordering the checks breaks this test.
  const char* const kAssert =
      "_sha256_hmac: Assertion `key != NULL && msg_buf != NULL && digest != NULL' failed";
  // EXPECT_DEATH runs the call in a child process, so the abort doesn't end the test run. The
  // second call shows that length 0 doesn't excuse a null message.
  EXPECT_DEATH(_sha256_hmac(nullptr, 32, msg, 1, tag), kAssert);
  EXPECT_DEATH(_sha256_hmac(key, 32, nullptr, 0, tag), kAssert);
  EXPECT_DEATH(_sha256_hmac(key, 32, msg, 1, nullptr), kAssert);
}

// The three tag operations and the two verifications, each on its own slot.
using GenFn = KeyLibraryErrorCode (*)(const uint8_t*, const uint8_t*, uint32_t, uint8_t*);
using VerifyFn = KeyLibraryErrorCode (*)(const uint8_t*, const uint8_t*, uint32_t, const uint8_t*,
                                         bool*);
using Slot = uint8_t* KeyLibraryContext_struct::*;

// Pairs an operation with the context field it must take its key from. The member pointer lets one
// test body fill the right slot for whichever operation it is given.
struct GenOp {
  const char* name;
  GenFn gen;
  Slot slot;
};
// The tests that loop over this table pick up a new row without further changes.
const GenOp kGenOps[] = {
    {"gen_root_sha256_hmac", gen_root_sha256_hmac, &KeyLibraryContext_struct::hmac_root_key},
    {"gen_session_sha256_hmac", gen_session_sha256_hmac,
     &KeyLibraryContext_struct::hmac_session_key},
    {"gen_kts_sha256_hmac", gen_kts_sha256_hmac, &KeyLibraryContext_struct::kts_hmac_signing_key},
};

struct VerifyOp {
  const char* name;
  VerifyFn verify;
  Slot slot;
};
// Root and session only; the KTS slot appears in the table of tag operations but has no row here.
const VerifyOp kVerifyOps[] = {
    {"verify_root_sha256_hmac", verify_root_sha256_hmac, &KeyLibraryContext_struct::hmac_root_key},
    {"verify_session_sha256_hmac", verify_session_sha256_hmac,
     &KeyLibraryContext_struct::hmac_session_key},
};

// Puts a key into any slot of a test context: the KTS HMAC slot has no raw
// setter, so the tests fill slots the way the library does.
void fill_slot(OpenContext& ctx, Slot slot, const std::vector<uint8_t>& key) {
  // A reference to the pointer itself, so the allocation below lands in the context's record and
  // not in a local copy.
  uint8_t*& s = ctx.record()->*slot;
  // A slot may be filled once per context: overwriting a pointer already there would lose its
  // block.
  ASSERT_EQ(nullptr, s);
  s = static_cast<uint8_t*>(std::malloc(32));
  ASSERT_NE(nullptr, s);
  // The key must hold at least 32 bytes; a shorter one would be read past its end, and a longer
  // one would be cut.
  std::memcpy(s, key.data(), 32);
}

TEST(ContextHmac, TagsMatchRfc4868UnderEverySlot) {
  for (const auto& op : kGenOps) {
    for (const auto& c : rfc4868()) {
      SCOPED_TRACE(std::string(op.name) + " " + c.name);
      // A fresh context for every pair, since fill_slot insists on an empty slot. Only the slot
      // under test is filled, so an operation that looked in another one would report
      // KEY_NOT_FOUND.
      OpenContext ctx;
      fill_slot(ctx, op.slot, unhex(c.key_hex));
      uint8_t tag[32];
      ASSERT_EQ(KeyLibrary_OK, op.gen(ctx.buf(), c.msg.data(), uint32_t(c.msg.size()), tag));
      EXPECT_EQ(c.tag_hex, hex(tag, 32));
    }
  }
}

TEST(ContextHmac, RawKeySettersFeedTheirOperations) {
  // AUTH256-2. Both setters get this same key, so one published tag serves both operations.
  const auto& c = rfc4868()[1];
  const auto key = unhex(c.key_hex);
  OpenContext ctx;
  ASSERT_EQ(KeyLibrary_OK,
            set_hmac_root_signing_key(ctx.buf(), reinterpret_cast<const char*>(key.data()), 32));
  ASSERT_EQ(KeyLibrary_OK,
            set_hmac_session_key(ctx.buf(), reinterpret_cast<const char*>(key.data()), 32));
  for (GenFn gen : {gen_root_sha256_hmac, gen_session_sha256_hmac}) {
    uint8_t tag[32];
    ASSERT_EQ(KeyLibrary_OK, gen(ctx.buf(), c.msg.data(), uint32_t(c.msg.size()), tag));
    EXPECT_EQ(c.tag_hex, hex(tag, 32));
  }
}

TEST(ContextHmac, EmptyMessageWithABufferIsValid) {
  const auto key = unhex(repeat("42", 32));
  OpenContext ctx;
  fill_slot(ctx, &KeyLibraryContext_struct::hmac_root_key, key);
  // The 0xff must not enter the tag: the expected value is that of an empty message.
  const uint8_t msg[1] = {0xff};
  uint8_t tag[32];
  ASSERT_EQ(KeyLibrary_OK, gen_root_sha256_hmac(ctx.buf(), msg, 0, tag));
  EXPECT_EQ(hex(hmacpeer::hmac_sha256(key, {})), hex(tag, 32));
}

TEST(ContextHmac, GenResultCodes) {
  const uint8_t msg[4] = {1, 2, 3, 4};
  for (const auto& op : kGenOps) {
    SCOPED_TRACE(op.name);
    // Two contexts, because some rows need a key present and others need its slot empty.
    OpenContext empty, filled;
    fill_slot(filled, op.slot, unhex(repeat("11", 32)));
    struct Case {
      const char* name;
      uint8_t* buf;
      const uint8_t* msg;
      uint32_t len;
      // A flag and not a pointer, as the digest buffer is created anew for each row, after the
      // table.
      bool null_digest;
      KeyLibraryErrorCode want;
    };
    // The rows named "beats" carry two faults at once and fix the order of the checks: arguments
    // first, then the slot. The two oversized lengths come with a 4-byte message, so an operation
    // that started reading would run past its end. With a 32-bit int the smaller of them is
    // 2147483648.
    const Case cases[] = {
        {"null context", nullptr, msg, 4, false, KeyLibrary_BAD_PARAMETER},
        {"null message", filled.buf(), nullptr, 4, false, KeyLibrary_BAD_PARAMETER},
        {"null message, length 0", filled.buf(), nullptr, 0, false, KeyLibrary_BAD_PARAMETER},
        {"null digest", filled.buf(), msg, 4, true, KeyLibrary_BAD_PARAMETER},
        {"null message beats empty slot", empty.buf(), nullptr, 4, false, KeyLibrary_BAD_PARAMETER},
        {"null digest beats empty slot", empty.buf(), msg, 4, true, KeyLibrary_BAD_PARAMETER},
        {"empty slot", empty.buf(), msg, 4, false, KeyLibrary_KEY_NOT_FOUND},
        // Longer than the engine's signed length can carry: refused before
        // any byte is read.
        {"length above INT_MAX", filled.buf(), msg, uint32_t(INT_MAX) + 1u, false,
         KeyLibrary_BAD_PARAMETER},
        {"length UINT32_MAX", filled.buf(), msg, UINT32_MAX, false, KeyLibrary_BAD_PARAMETER},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::array<uint8_t, 32> digest;
      // Refilled for each row, so a byte other than 0xee afterwards was written by that row's
      // call. An error has to leave the caller's buffer as it was.
      digest.fill(0xee);
      EXPECT_EQ(c.want, op.gen(c.buf, c.msg, c.len, c.null_digest ? nullptr : digest.data()));
      for (uint8_t b : digest) EXPECT_EQ(0xee, b);
    }
  }
}

TEST(ContextHmac, VerifyResultCodes) {
  const uint8_t msg[4] = {1, 2, 3, 4};
  const uint8_t sig[32] = {};
  for (const auto& op : kVerifyOps) {
    SCOPED_TRACE(op.name);
    OpenContext empty, filled;
    fill_slot(filled, op.slot, unhex(repeat("22", 32)));
    struct Case {
      const char* name;
      uint8_t* buf;
      const uint8_t* msg;
      const uint8_t* sig;
      bool null_verified;
      KeyLibraryErrorCode want;
    };
    const Case cases[] = {
        {"null context", nullptr, msg, sig, false, KeyLibrary_BAD_PARAMETER},
        {"null message", filled.buf(), nullptr, sig, false, KeyLibrary_BAD_PARAMETER},
        {"null sig", filled.buf(), msg, nullptr, false, KeyLibrary_BAD_PARAMETER},
        {"null verified", filled.buf(), msg, sig, true, KeyLibrary_BAD_PARAMETER},
        {"null verified beats empty slot", empty.buf(), msg, sig, true, KeyLibrary_BAD_PARAMETER},
        {"empty slot", empty.buf(), msg, sig, false, KeyLibrary_KEY_NOT_FOUND},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A byte other than 0 or 1 shows that the flag was never written.
      uint8_t flag_storage = 0x7f;
      bool* verified = reinterpret_cast<bool*>(&flag_storage);
      EXPECT_EQ(c.want, op.verify(c.buf, c.msg, 4, c.sig, c.null_verified ? nullptr : verified));
      EXPECT_EQ(0x7f, flag_storage);
    }
    // Kept out of the table because the loop passes a fixed length of 4. The slot is filled, so
    // the length is the only thing wrong.
    bool verified = true;
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER,
              op.verify(filled.buf(), msg, uint32_t(INT_MAX) + 1u, sig, &verified));
  }
}

TEST(ContextHmac, VerifyAcceptsTheTagAndRejectsEveryChangedByte) {
  for (const auto& op : kVerifyOps) {
    for (const auto& c : rfc4868()) {
      SCOPED_TRACE(std::string(op.name) + " " + c.name);
      OpenContext ctx;
      fill_slot(ctx, op.slot, unhex(c.key_hex));
      auto tag = unhex(c.tag_hex);  // the published tag, not one we made
      bool verified = false;
      ASSERT_EQ(KeyLibrary_OK,
                op.verify(ctx.buf(), c.msg.data(), uint32_t(c.msg.size()), tag.data(), &verified));
      EXPECT_TRUE(verified);
      for (std::size_t i = 0; i < tag.size(); ++i) {
        SCOPED_TRACE(i);
        // Flips the top bit of one byte, and the same XOR below restores it: 0x19 becomes 0x99 and
        // then 0x19 again. So exactly one byte is wrong in each round, and a comparison that
        // skipped any position would be caught.
        tag[i] ^= 0x80;
        // The previous call left this false; without the reset a verification that wrote nothing
        // would still pass.
        verified = true;
        // A wrong tag is a normal outcome: the call returns OK and gives its verdict through the
        // flag.
        ASSERT_EQ(KeyLibrary_OK, op.verify(ctx.buf(), c.msg.data(), uint32_t(c.msg.size()),
                                           tag.data(), &verified));
        EXPECT_FALSE(verified);
        tag[i] ^= 0x80;
      }
    }
  }
}

TEST(ContextHmac, RootTagDoesNotVerifyUnderAnotherSessionKey) {
  OpenContext ctx;
  const auto root = unhex(repeat("01", 32));
  const auto session = unhex(repeat("02", 32));
  ASSERT_EQ(KeyLibrary_OK,
            set_hmac_root_signing_key(ctx.buf(), reinterpret_cast<const char*>(root.data()), 32));
  ASSERT_EQ(KeyLibrary_OK,
            set_hmac_session_key(ctx.buf(), reinterpret_cast<const char*>(session.data()), 32));
  // sizeof takes in the terminating NUL, so the message is 8 bytes in all three calls.
  const uint8_t msg[] = "counter";
  uint8_t tag[32];
  ASSERT_EQ(KeyLibrary_OK, gen_root_sha256_hmac(ctx.buf(), msg, sizeof msg, tag));
  bool verified = false;
  // Proves the tag good under its own key first, so the rejection that follows can only come from
  // the different session key.
  ASSERT_EQ(KeyLibrary_OK, verify_root_sha256_hmac(ctx.buf(), msg, sizeof msg, tag, &verified));
  EXPECT_TRUE(verified);
  verified = true;
  ASSERT_EQ(KeyLibrary_OK, verify_session_sha256_hmac(ctx.buf(), msg, sizeof msg, tag, &verified));
  EXPECT_FALSE(verified);
}

}  // namespace
