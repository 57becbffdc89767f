// Signing and verifying messages with the context's ECDSA keys, checked
// against OpenSSL as an independent peer.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "key_driver/driver_fixture.h"

namespace {

using p256peer::Bytes;
using velquora_test::hex;
using velquora_test::kUid;
using velquora_test::rec;

// sizeof kMsg counts the terminating NUL, so the tests sign 21 bytes: 20 characters and one zero
// byte.
const uint8_t kMsg[] = "firmware image 1.2.3";

class EcdsaSignature : public velquora_test::DriverTest {
 protected:
  // The base class opens the context first. Writing the store afterwards loads nothing, and
  // ResultCodesAndUntouchedOutputs relies on the key slots still being empty. The pairs are new
  // for each test, so no expected signature can be written down in advance.
  void SetUp() override {
    DriverTest::SetUp();
    signer_ = p256peer::generate();
    kts_ = p256peer::generate();
    write_store(rec(kUid, "ecdsa_prv", "1", hex(signer_.priv)) +
                    rec(kUid, "ecdsa_prv_slot_3", "2", hex(kts_.priv)),
                rec(kUid, "ECDSA_DS_PuK", "3", hex(signer_.pub)));
  }
  // Leaves the KTS key unloaded. A failed ASSERT returns from this helper only, not from the
  // calling test.
  void load_all() {
    ASSERT_EQ(KeyLibrary_OK, set_ecdsa_signing_key(buf(), false));
    ASSERT_EQ(KeyLibrary_OK, set_ecdsa_verification_key(buf(), false));
  }
  // EXPECT is used because ASSERT can't appear in a function that returns a value. A false return
  // with no recorded failure means that the signature itself was rejected.
  bool verify(const uint8_t* msg, uint32_t len, const uint8_t* sig) {
    bool verified = false;
    EXPECT_EQ(KeyLibrary_OK, verify_ecdsa_signature(buf(), msg, len, sig, &verified));
    return verified;
  }

  p256peer::KeyPair signer_, kts_;
};

TEST_F(EcdsaSignature, SignaturesInteroperateWithOpenSsl) {
  load_all();
  std::array<uint8_t, 64> sig{};
  ASSERT_EQ(KeyLibrary_OK, generate_ecdsa_signature(buf(), kMsg, sizeof kMsg, sig.data()));
  // The peer is given the digest and the library the message, so agreement also shows that the
  // library hashes with SHA-256.
  const Bytes digest = p256peer::sha256(kMsg, sizeof kMsg);
  EXPECT_TRUE(p256peer::verify(signer_.pub, digest, sig.data()));
  EXPECT_TRUE(verify(kMsg, sizeof kMsg, sig.data()));

  const Bytes theirs = p256peer::sign(signer_, digest);
  EXPECT_TRUE(verify(kMsg, sizeof kMsg, theirs.data()));

  // One changed message byte, or one changed signature byte, fails.
  uint8_t changed[sizeof kMsg];
  std::memcpy(changed, kMsg, sizeof kMsg);
  changed[0] ^= 1;
  EXPECT_FALSE(verify(changed, sizeof changed, sig.data()));
  // The first and last byte of each 32-byte half: 0 and 31 lie in r, 32 and 63 in s.
  for (std::size_t i : {std::size_t(0), std::size_t(31), std::size_t(32), std::size_t(63)}) {
    SCOPED_TRACE(i);
    std::array<uint8_t, 64> bad = sig;
    bad[i] ^= 0x10;
    EXPECT_FALSE(verify(kMsg, sizeof kMsg, bad.data()));
  }
}

TEST_F(EcdsaSignature, TwoSignaturesOfOneMessageDifferAndBothVerify) {
  load_all();
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_EQ(KeyLibrary_OK, generate_ecdsa_signature(buf(), kMsg, sizeof kMsg, a.data()));
  ASSERT_EQ(KeyLibrary_OK, generate_ecdsa_signature(buf(), kMsg, sizeof kMsg, b.data()));
  // Holds only if signing uses a fresh nonce; a deterministic scheme would give equal bytes.
  EXPECT_NE(hex(a.data(), 64), hex(b.data(), 64));
  EXPECT_TRUE(verify(kMsg, sizeof kMsg, a.data()));
  EXPECT_TRUE(verify(kMsg, sizeof kMsg, b.data()));
}

TEST_F(EcdsaSignature, EmptyMessageSignsTheDigestOfNothing) {
  load_all();
  // A null message is refused even at length 0, so a real buffer is needed. Its byte must not
  // reach the digest.
  const uint8_t none[1] = {0x55};
  std::array<uint8_t, 64> sig{};
  ASSERT_EQ(KeyLibrary_OK, generate_ecdsa_signature(buf(), none, 0, sig.data()));
  EXPECT_TRUE(p256peer::verify(signer_.pub, p256peer::sha256(none, 0), sig.data()));
  EXPECT_TRUE(verify(none, 0, sig.data()));
}

TEST_F(EcdsaSignature, KtsSigningUsesTheSlotKey) {
  ASSERT_EQ(KeyLibrary_OK, set_ecdsa_signing_key(buf(), false));
  std::array<uint8_t, 64> sig{};
  // The ordinary signing key does not stand in for the KTS key.
  EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND,
            generate_kts_ecdsa_signature(buf(), kMsg, sizeof kMsg, sig.data()));
  // Slot 3 selects the record ecdsa_prv_slot_3 written in SetUp.
  ASSERT_EQ(KeyLibrary_OK, set_kts_ecdsa_signing_key(buf(), 3, false));
  ASSERT_EQ(KeyLibrary_OK, generate_kts_ecdsa_signature(buf(), kMsg, sizeof kMsg, sig.data()));
  const Bytes digest = p256peer::sha256(kMsg, sizeof kMsg);
  EXPECT_TRUE(p256peer::verify(kts_.pub, digest, sig.data()));
  EXPECT_FALSE(p256peer::verify(signer_.pub, digest, sig.data()));
}

TEST_F(EcdsaSignature, ResultCodesAndUntouchedOutputs) {
  std::array<uint8_t, 64> sig;
  sig.fill(0xcc);
  using SignFn = KeyLibraryErrorCode (*)(const uint8_t*, const uint8_t*, uint32_t, uint8_t*);
  // No key is loaded in this test, so the first three calls have a bad argument and an empty slot
  // at once. They must report the argument: parameters are checked before the key.
  for (SignFn sign : {generate_ecdsa_signature, generate_kts_ecdsa_signature}) {
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER, sign(nullptr, kMsg, sizeof kMsg, sig.data()));
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER, sign(buf(), nullptr, 0, sig.data()));
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER, sign(buf(), kMsg, sizeof kMsg, nullptr));
    EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, sign(buf(), kMsg, sizeof kMsg, sig.data()));
  }
  for (uint8_t b : sig) EXPECT_EQ(0xcc, b);

  uint8_t flag = 0x7f;  // neither true nor false: shows it was never written
  bool* verified = reinterpret_cast<bool*>(&flag);
  EXPECT_EQ(KeyLibrary_BAD_PARAMETER, verify_ecdsa_signature(nullptr, kMsg, 1, sig.data(), verified));
  EXPECT_EQ(KeyLibrary_BAD_PARAMETER, verify_ecdsa_signature(buf(), nullptr, 0, sig.data(), verified));
  EXPECT_EQ(KeyLibrary_BAD_PARAMETER, verify_ecdsa_signature(buf(), kMsg, 1, nullptr, verified));
  EXPECT_EQ(KeyLibrary_BAD_PARAMETER, verify_ecdsa_signature(buf(), kMsg, 1, sig.data(), nullptr));
  EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, verify_ecdsa_signature(buf(), kMsg, 1, sig.data(), verified));
  EXPECT_EQ(0x7f, flag);
}

TEST_F(EcdsaSignature, OutOfRangeRAndSAreInvalidNotErrors) {
  load_all();
  std::array<uint8_t, 64> good{};
  ASSERT_EQ(KeyLibrary_OK, generate_ecdsa_signature(buf(), kMsg, sizeof kMsg, good.data()));
  // The order of the P-256 group. Valid r and s lie in 1 to n - 1, so 0 and n are the nearest
  // values outside.
  const Bytes n = velquora_test::unhex(
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  struct Case {
    const char* name;
    int half;  // 0: r, 1: s
    Bytes value;
  };
  const Case cases[] = {
      {"r = 0", 0, Bytes(32, 0)}, {"s = 0", 1, Bytes(32, 0)}, {"r = n", 0, n},
      {"s = n", 1, n},           {"r = 2^256-1", 0, Bytes(32, 0xff)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 64> sig = good;
    // Overwrites bytes 0 to 31 for r or 32 to 63 for s. The other half stays valid, so the
    // rejection is due to the replaced one.
    std::memcpy(sig.data() + 32 * c.half, c.value.data(), 32);
    // Starts true, so the call has to write false itself.
    bool verified = true;
    EXPECT_EQ(KeyLibrary_OK, verify_ecdsa_signature(buf(), kMsg, sizeof kMsg, sig.data(), &verified));
    EXPECT_FALSE(verified);
  }
}

}  // namespace
