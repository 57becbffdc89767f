// One client's whole session over a provisioned store: open a context, load
// its keys from the key files, make and check tags and signatures, derive
// session keys both ways, use a KTS slot's keys, close.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "key_driver/driver_fixture.h"
#include "support/hmac_peer.h"

namespace {

using hmacpeer::hmac_sha256;
using p256peer::Bytes;
using velquora_test::hex;
using velquora_test::kUid;
using velquora_test::rec;
using velquora_test::unhex;

class EndToEnd : public velquora_test::DriverTest {};

TEST_F(EndToEnd, ProvisionedStoreServesEveryOperation) {
  // RFC 4868 AUTH256-4 key as the stored root key.
  const Bytes srk = unhex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  const auto ecdsa = p256peer::generate();
  const auto ecdh = p256peer::generate();
  const auto kts_ecdsa = p256peer::generate();
  const auto kts_ecdh = p256peer::generate();
  const auto peer = p256peer::generate();
  write_store(rec(kUid, "srk", "1", hex(srk)) + rec(kUid, "ecdsa_prv", "2", hex(ecdsa.priv)) +
                  rec(kUid, "ecdh_prv", "3", hex(ecdh.priv)) +
                  rec(kUid, "ecdsa_prv_slot_7", "4", hex(kts_ecdsa.priv)) +
                  rec(kUid, "ecdh_prv_slot_7", "5", hex(kts_ecdh.priv)),
              rec(kUid, "ECDSA_DS_PuK", "6", hex(ecdsa.pub)));

  // Root key from the store: the published tag.
  ASSERT_EQ(KeyLibrary_OK, set_srk_as_hmac_root_signing_key(buf(), false));
  const Bytes cd50(50, 0xcd);
  uint8_t tag[32];
  ASSERT_EQ(KeyLibrary_OK, gen_root_sha256_hmac(buf(), cd50.data(), 50, tag));
  EXPECT_EQ("372efcf9b40b35c2115b1346903d2ef42fced46f0846e7257bb156d3d7b30d3f", hex(tag, 32));

  // Session key by HMAC from a counter value, then a session tag.
  const Bytes counter = {0x00, 0x00, 0x2a};
  const Bytes msg = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(KeyLibrary_OK, derive_hmac_session_key(buf(), counter.data(), 3, false));
  ASSERT_EQ(KeyLibrary_OK, gen_session_sha256_hmac(buf(), msg.data(), 5, tag));
  EXPECT_EQ(hex(hmac_sha256(hmac_sha256(srk, counter), msg)), hex(tag, 32));
  bool ok = false;
  ASSERT_EQ(KeyLibrary_OK, verify_session_sha256_hmac(buf(), msg.data(), 5, tag, &ok));
  EXPECT_TRUE(ok);

  // ECDSA with the stored pair.
  ASSERT_EQ(KeyLibrary_OK, set_ecdsa_signing_key(buf(), false));
  ASSERT_EQ(KeyLibrary_OK, set_ecdsa_verification_key(buf(), false));
  std::array<uint8_t, 64> sig{};
  ASSERT_EQ(KeyLibrary_OK, generate_ecdsa_signature(buf(), msg.data(), 5, sig.data()));
  EXPECT_TRUE(p256peer::verify(ecdsa.pub, p256peer::sha256(msg.data(), 5), sig.data()));
  ok = false;
  ASSERT_EQ(KeyLibrary_OK, verify_ecdsa_signature(buf(), msg.data(), 5, sig.data(), &ok));
  EXPECT_TRUE(ok);

  // Session key by ECDH with a peer.
  ASSERT_EQ(KeyLibrary_OK, derive_ecdh_session_key(buf(), peer.pub.data(), counter.data(), 3, false));
  ASSERT_EQ(KeyLibrary_OK, gen_session_sha256_hmac(buf(), msg.data(), 5, tag));
  EXPECT_EQ(hex(hmac_sha256(hmac_sha256(p256peer::ecdh(peer, ecdh.pub), counter), msg)), hex(tag, 32));

  // KTS slot 7: its signing key and its HMAC key with the peer.
  ASSERT_EQ(KeyLibrary_OK, set_kts_ecdsa_signing_key(buf(), 7, false));
  ASSERT_EQ(KeyLibrary_OK, generate_kts_ecdsa_signature(buf(), msg.data(), 5, sig.data()));
  EXPECT_TRUE(p256peer::verify(kts_ecdsa.pub, p256peer::sha256(msg.data(), 5), sig.data()));
  ASSERT_EQ(KeyLibrary_OK, set_kts_hmac_signing_key(buf(), 7, peer.pub.data(), false));
  ASSERT_EQ(KeyLibrary_OK, gen_kts_sha256_hmac(buf(), msg.data(), 5, tag));
  EXPECT_EQ(hex(hmac_sha256(p256peer::ecdh(peer, kts_ecdh.pub), msg)), hex(tag, 32));

  // After clearing, nothing is left to sign with; the store still serves.
  ASSERT_EQ(KeyLibrary_OK, key_lib_clear_keys(buf()));
  EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, generate_ecdsa_signature(buf(), msg.data(), 5, sig.data()));
  EXPECT_EQ(KeyLibrary_OK, set_ecdsa_signing_key(buf(), false));
}

}  // namespace
