// Contexts: opening, the context word in the caller's buffer, clearing,
// closing and installing raw HMAC keys.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "support/context.h"
#include "support/hex.h"
#include "velquora_key_driver.h"

namespace {

using testctx::OpenContext;
using testhex::hex;

// Checks a context's life through the public calls, then looks inside the record behind it.
// Opening stores a pointer in the first bytes of the caller's buffer. The tests copy that pointer
// out to read the uid, the key slots and the recorded counter state directly, so a result code and
// the state it leaves are checked together. The calls run in the order open, install a key, make a
// tag, then clear or close. Clearing keeps the context usable, while closing ends it and the
// buffer must be opened again. Tests that open a plain local buffer also close it themselves.
const char kUid[] = "00112233445566778899aabbccddeeff";
const uint8_t kMsg[] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};

// The expectation is non-fatal, so a failed call is reported and the function still returns. The
// zeroed array then gives callers a defined value to compare.
std::array<uint8_t, 32> tag_of(uint8_t* buf) {
  std::array<uint8_t, 32> tag{};
  EXPECT_EQ(KeyLibrary_OK, gen_root_sha256_hmac(buf, kMsg, sizeof kMsg, tag.data()));
  return tag;
}

TEST(KeyLibOpen, RejectsBadArgumentsAndLeavesTheBufferAlone) {
  struct Case {
    const char* name;
    const char* uid;
    bool null_buffer;
  };
  const Case cases[] = {
      {"null uid", nullptr, false},
      {"empty uid", "", false},
      {"null buffer", kUid, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, sizeof(void*)> buf;
    // The pattern makes a stray write visible. In the null buffer case this array is not passed at
    // all, so its check holds trivially there.
    buf.fill(0xa5);
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER,
              key_lib_open(c.uid, nullptr, nullptr, c.null_buffer ? nullptr : buf.data()));
    for (uint8_t b : buf) EXPECT_EQ(0xa5, b);
  }
}

TEST(KeyLibOpen, FreshContextIsEmptyAndKeepsItsOwnUidCopy) {
  // A writable array rather than a literal, because the text is changed after opening to tell a
  // copy from a kept pointer.
  char uid[] = "x";  // one character is enough
  OpenContext ctx(uid);
  ASSERT_EQ(KeyLibrary_OK, ctx.open_result());
  uid[0] = 'y';  // the context holds a copy, not the caller's text
  const KeyLibraryContext rec = ctx.record();
  ASSERT_NE(nullptr, rec->uid);
  EXPECT_STREQ("x", reinterpret_cast<const char*>(rec->uid));
  EXPECT_EQ(0u, rec->pwr_on_amtc0_len);
  EXPECT_EQ(0u, rec->kts_slot);
  for (uint8_t b : rec->pwr_on_amtc0) EXPECT_EQ(0, b);
  // An empty slot is a null pointer, not a buffer of zeros, so a key that happens to be all zero
  // still counts as installed.
  for (uint8_t* slot : {rec->hmac_root_key, rec->hmac_session_key, rec->ecdsa_signing_key,
                        rec->ecdsa_verification_key, rec->ecdh_pub_key, rec->kts_hmac_signing_key,
                        rec->kts_ecdsa_signing_key}) {
    EXPECT_EQ(nullptr, slot);
  }
  uint8_t tag[32];
  // An open context without a key gives KEY_NOT_FOUND. BAD_PARAMETER is the answer when there is
  // no context at all.
  EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, gen_root_sha256_hmac(ctx.buf(), kMsg, sizeof kMsg, tag));
}

TEST(KeyLibOpen, UnusedDeviceInfoAndUserDataChangeNothing) {
  const uint8_t user_data[] = {1, 2, 3};
  uint8_t buf_a[sizeof(void*)];
  uint8_t buf_b[sizeof(void*)];
  ASSERT_EQ(KeyLibrary_OK, key_lib_open(kUid, nullptr, nullptr, buf_a));
  ASSERT_EQ(KeyLibrary_OK, key_lib_open(kUid, "{\"model\":\"x\"}", user_data, buf_b));
  const uint8_t key[32] = {7};
  for (uint8_t* buf : {buf_a, buf_b}) {
    ASSERT_EQ(KeyLibrary_OK,
              set_hmac_root_signing_key(buf, reinterpret_cast<const char*>(key), sizeof key));
  }
  // Both contexts hold the same key and tag the same message, so the tags differ only if the
  // device info or user data entered the computation. The temporary arrays live until the end of
  // the full expression, which keeps the data pointers valid inside hex.
  EXPECT_EQ(hex(tag_of(buf_a).data(), 32), hex(tag_of(buf_b).data(), 32));
  EXPECT_EQ(KeyLibrary_OK, key_lib_close(buf_a));
  EXPECT_EQ(KeyLibrary_OK, key_lib_close(buf_b));
}

TEST(ContextWord, IsTheFirstPointerWordAtAnyAlignment) {
  // Consecutive offsets over one pointer size reach every alignment, wherever the vector's storage
  // starts.
  for (std::size_t offset = 0; offset < sizeof(void*); ++offset) {
    SCOPED_TRACE(offset);
    // Guard bytes lie on both sides of the word. With 8-byte pointers and offset 3 the storage has
    // 15 bytes: guards at 0 to 2, the word at 3 to 10 and guards at 11 to 14.
    std::vector<uint8_t> storage(offset + sizeof(void*) + 4, 0x5a);
    uint8_t* buf = storage.data() + offset;
    ASSERT_EQ(KeyLibrary_OK, key_lib_open(kUid, nullptr, nullptr, buf));
    // Only the word is written: the bytes around it are the caller's.
    for (std::size_t i = 0; i < offset; ++i) EXPECT_EQ(0x5a, storage[i]);
    for (std::size_t i = offset + sizeof(void*); i < storage.size(); ++i) EXPECT_EQ(0x5a, storage[i]);
    KeyLibraryContext rec;
    // The word may be misaligned, so it is copied out bytewise; reading it through a cast pointer
    // would be undefined behaviour. The copy points at the live record, so the key installed below
    // shows through it, but it must not be used after the close.
    std::memcpy(&rec, buf, sizeof rec);
    EXPECT_STREQ(kUid, reinterpret_cast<const char*>(rec->uid));
    const uint8_t key[32] = {1, 2, 3};
    EXPECT_EQ(KeyLibrary_OK,
              set_hmac_root_signing_key(buf, reinterpret_cast<const char*>(key), sizeof key));
    EXPECT_NE(nullptr, rec->hmac_root_key);
    EXPECT_EQ(KeyLibrary_OK, key_lib_close(buf));
  }
}

TEST(KeyLibCloseAndClear, NullBufferResults) {
  // Closing accepts null as nothing to do, while clearing needs a context and refuses it.
  EXPECT_EQ(KeyLibrary_OK, key_lib_close(nullptr));
  EXPECT_EQ(KeyLibrary_BAD_PARAMETER, key_lib_clear_keys(nullptr));
}

// A buffer that was never opened (all zero) holds no context: every
// function that needs one says so, and closing it has nothing to do.
TEST(NeverOpenedBuffer, IsABadParameterAndClosingItDoesNothing) {
  // The 8 spare bytes leave room for a whole word at offset 1 with zero bytes around it, all
  // compared at the end.
  uint8_t zero[sizeof(void*) + 8] = {};
  const uint8_t* buf = zero + 1;  // any alignment
  const uint8_t msg[4] = {1, 2, 3, 4};
  uint8_t out[64] = {};
  const uint8_t peer[KEY_LIBRARY_RAW_PUBLIC_KEY_LEN] = {};
  const uint8_t counter[1] = {7};
  bool verified = true;
  struct Case {
    const char* name;
    std::function<KeyLibraryErrorCode()> call;
  };
  // The lambdas capture the locals above by reference, so those must outlive this table. The
  // raw-key setters get a 1-byte key, which an open context would refuse with INVALID_KEY;
  // expecting BAD_PARAMETER shows that the context is checked before the key length.
  const Case cases[] = {
      {"key_lib_clear_keys", [&] { return key_lib_clear_keys(buf); }},
      {"set_hmac_root_signing_key", [&] { return set_hmac_root_signing_key(buf, "k", 1); }},
      {"set_hmac_session_key", [&] { return set_hmac_session_key(buf, "k", 1); }},
      {"gen_root_sha256_hmac", [&] { return gen_root_sha256_hmac(buf, msg, 4, out); }},
      {"gen_session_sha256_hmac", [&] { return gen_session_sha256_hmac(buf, msg, 4, out); }},
      {"gen_kts_sha256_hmac", [&] { return gen_kts_sha256_hmac(buf, msg, 4, out); }},
      {"verify_root_sha256_hmac",
       [&] { return verify_root_sha256_hmac(buf, msg, 4, out, &verified); }},
      {"verify_session_sha256_hmac",
       [&] { return verify_session_sha256_hmac(buf, msg, 4, out, &verified); }},
      {"set_srk_as_hmac_root_signing_key", [&] { return set_srk_as_hmac_root_signing_key(buf, true); }},
      {"set_crk_as_hmac_root_signing_key", [&] { return set_crk_as_hmac_root_signing_key(buf, true); }},
      {"set_csk_as_hmac_session_signing_key",
       [&] { return set_csk_as_hmac_session_signing_key(buf, true); }},
      {"set_ecdsa_signing_key", [&] { return set_ecdsa_signing_key(buf, true); }},
      {"set_ecdsa_verification_key", [&] { return set_ecdsa_verification_key(buf, true); }},
      {"generate_ecdsa_signature", [&] { return generate_ecdsa_signature(buf, msg, 4, out); }},
      {"generate_kts_ecdsa_signature",
       [&] { return generate_kts_ecdsa_signature(buf, msg, 4, out); }},
      {"verify_ecdsa_signature", [&] { return verify_ecdsa_signature(buf, msg, 4, out, &verified); }},
      {"derive_hmac_session_key", [&] { return derive_hmac_session_key(buf, counter, 1, true); }},
      {"derive_ecdh_session_key",
       [&] { return derive_ecdh_session_key(buf, peer, counter, 1, true); }},
      {"set_kts_ecdsa_signing_key", [&] { return set_kts_ecdsa_signing_key(buf, 1, true); }},
      {"set_kts_hmac_signing_key", [&] { return set_kts_hmac_signing_key(buf, 1, peer, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER, c.call());
  }
  EXPECT_EQ(KeyLibrary_OK, key_lib_close(zero + 1));
  // Covers the calls in the table as well as the close: none of them may write to the caller's
  // buffer.
  for (const uint8_t byte : zero) EXPECT_EQ(0, byte);
}

TEST(KeyLibClearKeys, EmptiesEverySlotAndResetsStateButKeepsTheUid) {
  OpenContext ctx;
  ASSERT_EQ(KeyLibrary_OK, ctx.open_result());
  // Clearing a fresh context changes nothing.
  EXPECT_EQ(KeyLibrary_OK, key_lib_clear_keys(ctx.buf()));
  KeyLibraryContext rec = ctx.record();
  // The address is kept as well as the text, so that clearing is seen to leave the same uid buffer
  // in place rather than make a new copy.
  uint8_t* const uid = rec->uid;
  EXPECT_STREQ(kUid, reinterpret_cast<const char*>(uid));

  const uint8_t key[32] = {9};
  ASSERT_EQ(KeyLibrary_OK,
            set_hmac_root_signing_key(ctx.buf(), reinterpret_cast<const char*>(key), 32));
  ASSERT_EQ(KeyLibrary_OK, set_hmac_session_key(ctx.buf(), reinterpret_cast<const char*>(key), 32));
  // State that later operations record; set directly so clearing is seen to reset it.
  rec->pwr_on_amtc0_len = 3;
  rec->pwr_on_amtc0[0] = 0x11;
  rec->kts_slot = 7;

  EXPECT_EQ(KeyLibrary_OK, key_lib_clear_keys(ctx.buf()));
  EXPECT_EQ(uid, rec->uid);
  EXPECT_STREQ(kUid, reinterpret_cast<const char*>(rec->uid));
  EXPECT_EQ(nullptr, rec->hmac_root_key);
  EXPECT_EQ(nullptr, rec->hmac_session_key);
  EXPECT_EQ(0u, rec->pwr_on_amtc0_len);
  EXPECT_EQ(0, rec->pwr_on_amtc0[0]);
  EXPECT_EQ(0u, rec->kts_slot);
  uint8_t tag[32];
  EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, gen_root_sha256_hmac(ctx.buf(), kMsg, sizeof kMsg, tag));
  EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, gen_session_sha256_hmac(ctx.buf(), kMsg, sizeof kMsg, tag));
  // The context stays usable.
  EXPECT_EQ(KeyLibrary_OK,
            set_hmac_root_signing_key(ctx.buf(), reinterpret_cast<const char*>(key), 32));
  EXPECT_EQ(KeyLibrary_OK, gen_root_sha256_hmac(ctx.buf(), kMsg, sizeof kMsg, tag));
}

TEST(KeyLibClose, BufferCanBeOpenedAgain) {
  uint8_t buf[sizeof(void*)];
  ASSERT_EQ(KeyLibrary_OK, key_lib_open(kUid, nullptr, nullptr, buf));
  const uint8_t key[32] = {4};
  ASSERT_EQ(KeyLibrary_OK, set_hmac_root_signing_key(buf, reinterpret_cast<const char*>(key), 32));
  ASSERT_EQ(KeyLibrary_OK, key_lib_close(buf));
  // The buffer is not zeroed between close and open, so opening must work whatever the word holds.
  ASSERT_EQ(KeyLibrary_OK, key_lib_open("another uid", nullptr, nullptr, buf));
  KeyLibraryContext rec;
  std::memcpy(&rec, buf, sizeof rec);
  EXPECT_STREQ("another uid", reinterpret_cast<const char*>(rec->uid));
  EXPECT_EQ(nullptr, rec->hmac_root_key);
  EXPECT_EQ(KeyLibrary_OK, key_lib_close(buf));
}

// Both raw-key setters share one contract on their own slot.
struct Setter {
  const char* name;
  // Both setters must keep exactly this signature to fit in the table.
  KeyLibraryErrorCode (*set)(const uint8_t*, const char*, uint32_t);
  // A pointer to member, applied as rec->*s.slot, lets one test body read whichever slot the
  // setter fills.
  uint8_t* KeyLibraryContext_struct::*slot;
};
const Setter kSetters[] = {
    {"root", set_hmac_root_signing_key, &KeyLibraryContext_struct::hmac_root_key},
    {"session", set_hmac_session_key, &KeyLibraryContext_struct::hmac_session_key},
};

TEST(SetRawHmacKey, ArgumentAndLengthRules) {
  for (const auto& s : kSetters) {
    SCOPED_TRACE(s.name);
    OpenContext ctx;
    ASSERT_EQ(KeyLibrary_OK, ctx.open_result());
    KeyLibraryContext rec = ctx.record();
    std::array<char, 64> key{};
    // Every byte differs, 0x40 up to 0x7f, so a copy from a wrong offset or of too few bytes fails
    // the comparison.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(0x40 + i);

    EXPECT_EQ(KeyLibrary_BAD_PARAMETER, s.set(nullptr, key.data(), 32));
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER, s.set(ctx.buf(), nullptr, 32));
    EXPECT_EQ(nullptr, rec->*s.slot);
    // One byte below the minimum of 32. A wrong length is INVALID_KEY, whereas a null argument is
    // BAD_PARAMETER.
    EXPECT_EQ(KeyLibrary_INVALID_KEY, s.set(ctx.buf(), key.data(), 31));
    EXPECT_EQ(KeyLibrary_INVALID_KEY, s.set(ctx.buf(), key.data(), 0));
    EXPECT_EQ(nullptr, rec->*s.slot);

    ASSERT_EQ(KeyLibrary_OK, s.set(ctx.buf(), key.data(), 32));
    // Kept to show later that neither a refused nor a successful second call moves the key to
    // another buffer.
    uint8_t* const installed = rec->*s.slot;
    ASSERT_NE(nullptr, installed);
    EXPECT_EQ(0, std::memcmp(installed, key.data(), 32));

    // A short key is refused and the earlier key stays.
    const std::array<char, 31> other{'z'};
    EXPECT_EQ(KeyLibrary_INVALID_KEY, s.set(ctx.buf(), other.data(), 31));
    // The length is acceptable here, so only the null key can cause the refusal, and it must come
    // before the installed key is touched.
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER, s.set(ctx.buf(), nullptr, 64));
    EXPECT_EQ(installed, rec->*s.slot);
    EXPECT_EQ(0, std::memcmp(installed, key.data(), 32));

    // A longer key keeps its first 32 bytes, written over the earlier key
    // in the same buffer.
    std::array<char, 64> longer{};
    // These bytes run from 0x90 to 0xcf and share none with the first key, so the comparison below
    // cannot pass on leftover content.
    for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<char>(0x90 + i);
    ASSERT_EQ(KeyLibrary_OK, s.set(ctx.buf(), longer.data(), 64));
    EXPECT_EQ(installed, rec->*s.slot);
    EXPECT_EQ(0, std::memcmp(installed, longer.data(), 32));
  }
}

TEST(SetRawHmacKey, LongKeyTagsEqualTagsOfItsFirst32Bytes) {
  std::array<char, 64> key{};
  // None of the 64 bytes is zero, even after wrapping: the last is 63 * 7 + 1 = 442, stored as
  // 186. This matters because HMAC-SHA256 pads keys shorter than 64 bytes with zeros, so a zero
  // tail would give equal tags even if the whole key were used.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 1);
  OpenContext full, head;
  ASSERT_EQ(KeyLibrary_OK, set_hmac_root_signing_key(full.buf(), key.data(), 64));
  ASSERT_EQ(KeyLibrary_OK, set_hmac_root_signing_key(head.buf(), key.data(), 32));
  EXPECT_EQ(hex(tag_of(full.buf()).data(), 32), hex(tag_of(head.buf()).data(), 32));
}

TEST(SetHmacSessionKey, LeavesTheRecordedCounterValueAlone) {
  OpenContext ctx;
  KeyLibraryContext rec = ctx.record();
  // Stands in for the state a derivation records. Since a raw key leaves it unchanged, the counter
  // record alone cannot tell whether the session key was derived from that counter.
  rec->pwr_on_amtc0_len = 2;
  rec->pwr_on_amtc0[0] = 0xab;
  rec->pwr_on_amtc0[1] = 0xcd;
  const std::array<char, 32> key{'k'};
  ASSERT_EQ(KeyLibrary_OK, set_hmac_session_key(ctx.buf(), key.data(), 32));
  EXPECT_EQ(2u, rec->pwr_on_amtc0_len);
  EXPECT_EQ(0xab, rec->pwr_on_amtc0[0]);
  EXPECT_EQ(0xcd, rec->pwr_on_amtc0[1]);
  // The session setter must not fill the root slot as well.
  EXPECT_EQ(nullptr, rec->hmac_root_key);
}

}  // namespace
