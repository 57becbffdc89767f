// Session keys derived from a counter value (by HMAC under the root key, or
// by ECDH with a peer key followed by HMAC) and the KTS slot keys, with their
// caching rules. Expected keys come from OpenSSL as an independent peer.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "key_driver/driver_fixture.h"
#include "support/hmac_peer.h"

namespace {

using hmacpeer::hmac_sha256;
using p256peer::Bytes;
using velquora_test::hex;
using velquora_test::kUid;
using velquora_test::rec;
using velquora_test::unhex;

// An X || Y that is not a point of the curve.
Bytes off_curve(const Bytes& pub) {
  Bytes bad = pub;
  bad[63] ^= 1;
  return bad;
}

class DerivedKeys : public velquora_test::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    own_ = p256peer::generate();
    slot_own_ = p256peer::generate();
    peer_a_ = p256peer::generate();
    peer_b_ = p256peer::generate();
    root_ = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    store_with_ecdh_prv(true);
    ASSERT_EQ(KeyLibrary_OK, set_hmac_root_signing_key(
                                 buf(), reinterpret_cast<const char*>(root_.data()), 32));
  }

  struct Record {
    std::string key_name;
    std::string handle;
    std::string key_hex;
  };
  // The fixture's private records of the uid.
  std::vector<Record> fixture_records(bool ecdh_prv_present) const {
    std::vector<Record> records;
    if (ecdh_prv_present) records.push_back({"ecdh_prv", "1", hex(own_.priv)});
    records.insert(records.end(), {
                                      {"ecdh_prv_slot_2", "2", hex(slot_own_.priv)},
                                      {"ecdh_prv_slot_-1", "3", hex(own_.priv)},
                                      {"ecdh_prv_slot_5", "4", hex(Bytes(16, 0x11))},
                                      {"ecdsa_prv_slot_0", "5", hex(peer_a_.priv)},
                                      {"ecdsa_prv_slot_2", "6", hex(slot_own_.priv)},
                                      {"ecdsa_prv_slot_5", "7", hex(Bytes(16, 0x22))},
                                  });
    return records;
  }
  void write_records(const std::vector<Record>& records) {
    std::string text;
    for (const Record& r : records) text += rec(kUid, r.key_name, r.handle, r.key_hex);
    write_store(text);
  }
  void store_with_ecdh_prv(bool present) { write_records(fixture_records(present)); }

  std::string session_key() {
    const uint8_t* k = ctx()->hmac_session_key;
    return k ? hex(k, 32) : "empty";
  }
  std::string kts_hmac_key() {
    const uint8_t* k = ctx()->kts_hmac_signing_key;
    return k ? hex(k, 32) : "empty";
  }
  std::string peer_slot() {
    const uint8_t* k = ctx()->ecdh_pub_key;
    return k ? hex(k, 65) : "empty";
  }
  static std::string uncompressed(const Bytes& pub) { return "04" + hex(pub); }

  // What the session key must be for a counter value, from OpenSSL.
  std::string hmac_session(const Bytes& counter) { return hex(hmac_sha256(root_, counter)); }
  std::string ecdh_session(const Bytes& peer, const Bytes& counter) {
    return hex(hmac_sha256(p256peer::ecdh(own_, peer), counter));
  }

  KeyLibraryErrorCode derive_hmac(const Bytes& counter, bool force = false) {
    return derive_hmac_session_key(buf(), counter.data(), uint32_t(counter.size()), force);
  }
  KeyLibraryErrorCode derive_ecdh(const Bytes& peer, const Bytes& counter, bool force = false) {
    return derive_ecdh_session_key(buf(), peer.data(), counter.data(), uint32_t(counter.size()),
                                   force);
  }
  KeyLibraryErrorCode kts_hmac(uint32_t slot, const Bytes& peer, bool force = false) {
    return set_kts_hmac_signing_key(buf(), slot, peer.data(), force);
  }
  // Overwrites a cached key so that a call which reuses it is told apart
  // from one that computes it again.
  static void mark(uint8_t* key) { std::memset(key, 0xee, 32); }

  p256peer::KeyPair own_, slot_own_, peer_a_, peer_b_;
  Bytes root_;
};

const Bytes kCounter = {0x00, 0x01};

TEST_F(DerivedKeys, HmacSessionKeyIsTheTagOfTheCounterUnderTheRootKey) {
  for (const Bytes& counter : {Bytes{0x07}, Bytes{0, 1}, Bytes{1, 2, 3, 4, 5, 6}}) {
    SCOPED_TRACE(hex(counter));
    ASSERT_EQ(KeyLibrary_OK, derive_hmac(counter));
    EXPECT_EQ(hmac_session(counter), session_key());
    EXPECT_EQ(counter.size(), ctx()->pwr_on_amtc0_len);
    EXPECT_EQ(hex(counter), hex(ctx()->pwr_on_amtc0, counter.size()));
  }
  // The session key then makes session tags.
  const Bytes msg = {'m', 's', 'g'};
  uint8_t tag[32];
  ASSERT_EQ(KeyLibrary_OK, gen_session_sha256_hmac(buf(), msg.data(), 3, tag));
  EXPECT_EQ(hex(hmac_sha256(hmac_sha256(root_, Bytes{1, 2, 3, 4, 5, 6}), msg)), hex(tag, 32));
}

TEST_F(DerivedKeys, CounterLengthAndArgumentChecks) {
  const uint8_t counter[7] = {1, 2, 3, 4, 5, 6, 7};
  const Bytes peer = peer_a_.pub;
  for (uint32_t len : {0u, 7u, 100u}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER, derive_hmac_session_key(buf(), counter, len, false));
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER,
              derive_ecdh_session_key(buf(), peer.data(), counter, len, false));
  }
  EXPECT_EQ(KeyLibrary_BAD_PARAMETER, derive_hmac_session_key(nullptr, counter, 1, false));
  EXPECT_EQ(KeyLibrary_BAD_PARAMETER, derive_hmac_session_key(buf(), nullptr, 1, false));
  EXPECT_EQ(KeyLibrary_BAD_PARAMETER, derive_ecdh_session_key(nullptr, peer.data(), counter, 1, false));
  EXPECT_EQ(KeyLibrary_BAD_PARAMETER, derive_ecdh_session_key(buf(), nullptr, counter, 1, false));
  EXPECT_EQ(KeyLibrary_BAD_PARAMETER, derive_ecdh_session_key(buf(), peer.data(), nullptr, 1, false));
  EXPECT_EQ(KeyLibrary_BAD_PARAMETER, set_kts_hmac_signing_key(nullptr, 1, peer.data(), false));
  EXPECT_EQ(KeyLibrary_BAD_PARAMETER, set_kts_hmac_signing_key(buf(), 1, nullptr, false));
  EXPECT_EQ(KeyLibrary_BAD_PARAMETER, set_kts_ecdsa_signing_key(nullptr, 1, false));
  EXPECT_EQ("empty", session_key());
  EXPECT_EQ("empty", peer_slot());
  EXPECT_EQ(0u, ctx()->pwr_on_amtc0_len);
}

TEST_F(DerivedKeys, HmacDerivationCacheAndForce) {
  ASSERT_EQ(KeyLibrary_OK, derive_hmac(kCounter));
  mark(ctx()->hmac_session_key);
  EXPECT_EQ(KeyLibrary_OK, derive_hmac(kCounter));  // same counter: kept
  EXPECT_EQ(std::string(64, 'e'), session_key());
  EXPECT_EQ(KeyLibrary_OK, derive_hmac(kCounter, true));  // forced: computed again
  EXPECT_EQ(hmac_session(kCounter), session_key());
  // 00 01 and 01 are different counter values.
  mark(ctx()->hmac_session_key);
  EXPECT_EQ(KeyLibrary_OK, derive_hmac(Bytes{0x01}));
  EXPECT_EQ(hmac_session(Bytes{0x01}), session_key());
}

TEST_F(DerivedKeys, HmacDerivationNeedsTheRootKeyEvenWhenCached) {
  ASSERT_EQ(KeyLibrary_OK, derive_hmac(kCounter));
  ASSERT_EQ(KeyLibrary_OK, key_lib_clear_keys(buf()));
  const char session[32] = {1};
  ASSERT_EQ(KeyLibrary_OK, set_hmac_session_key(buf(), session, 32));
  EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, derive_hmac(kCounter));
}

TEST_F(DerivedKeys, CachedSessionKeyIsOnlyReusedByTheDerivationThatMadeIt) {
  // A raw session key installed after a derivation is not "the key of that
  // counter value".
  ASSERT_EQ(KeyLibrary_OK, derive_hmac(kCounter));
  const char raw[32] = {9};
  ASSERT_EQ(KeyLibrary_OK, set_hmac_session_key(buf(), raw, 32));
  ASSERT_EQ(KeyLibrary_OK, derive_hmac(kCounter));
  EXPECT_EQ(hmac_session(kCounter), session_key());
  // Nor is an ECDH-derived key the HMAC-derived one, or the other way round.
  ASSERT_EQ(KeyLibrary_OK, derive_ecdh(peer_a_.pub, kCounter));
  EXPECT_EQ(ecdh_session(peer_a_.pub, kCounter), session_key());
  ASSERT_EQ(KeyLibrary_OK, derive_hmac(kCounter));
  EXPECT_EQ(hmac_session(kCounter), session_key());
  ASSERT_EQ(KeyLibrary_OK, derive_ecdh(peer_a_.pub, kCounter));
  EXPECT_EQ(ecdh_session(peer_a_.pub, kCounter), session_key());
}

TEST_F(DerivedKeys, EcdhSessionKeyIsTheTagOfTheCounterUnderTheSharedSecret) {
  ASSERT_EQ(KeyLibrary_OK, derive_ecdh(peer_a_.pub, kCounter));
  EXPECT_EQ(ecdh_session(peer_a_.pub, kCounter), session_key());
  EXPECT_EQ(uncompressed(peer_a_.pub), peer_slot());
  // Same inputs: kept. Forced: the same value again.
  mark(ctx()->hmac_session_key);
  EXPECT_EQ(KeyLibrary_OK, derive_ecdh(peer_a_.pub, kCounter));
  EXPECT_EQ(std::string(64, 'e'), session_key());
  EXPECT_EQ(KeyLibrary_OK, derive_ecdh(peer_a_.pub, kCounter, true));
  EXPECT_EQ(ecdh_session(peer_a_.pub, kCounter), session_key());
  // Another peer key with the same counter derives anew and stays in the slot.
  EXPECT_EQ(KeyLibrary_OK, derive_ecdh(peer_b_.pub, kCounter));
  EXPECT_EQ(ecdh_session(peer_b_.pub, kCounter), session_key());
  EXPECT_EQ(uncompressed(peer_b_.pub), peer_slot());
}

TEST_F(DerivedKeys, EcdhDerivationFailuresKeepThePreviousSessionKey) {
  ASSERT_EQ(KeyLibrary_OK, derive_ecdh(peer_a_.pub, kCounter));
  const std::string previous = session_key();

  struct Case {
    const char* name;
    Bytes peer;
    bool ecdh_prv_present;
    KeyLibraryErrorCode want;
  };
  const Case cases[] = {
      {"no ecdh_prv record", peer_b_.pub, false, KeyLibrary_KEY_NOT_FOUND},
      {"peer key off the curve", off_curve(peer_b_.pub), true, KeyLibrary_CRYPTO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_with_ecdh_prv(c.ecdh_prv_present);
    EXPECT_EQ(c.want, derive_ecdh(c.peer, Bytes{0x09}));
    EXPECT_EQ(previous, session_key());
    EXPECT_EQ(kCounter.size(), ctx()->pwr_on_amtc0_len);
    EXPECT_EQ(uncompressed(c.peer), peer_slot());  // the slot keeps the new peer key
    uint8_t tag[32];
    EXPECT_EQ(KeyLibrary_OK, gen_session_sha256_hmac(buf(), kCounter.data(), 2, tag));
  }
}

TEST_F(DerivedKeys, ShortEcdhPrivateKeyIsInvalid) {
  write_store(rec(kUid, "ecdh_prv", "1", hex(Bytes(16, 0x33))));
  EXPECT_EQ(KeyLibrary_INVALID_KEY, derive_ecdh(peer_a_.pub, kCounter));
  EXPECT_EQ("empty", session_key());
}

TEST_F(DerivedKeys, FailedEcdhDerivationDoesNotLeaveAStaleKeyForTheNewPeer) {
  ASSERT_EQ(KeyLibrary_OK, derive_ecdh(peer_a_.pub, kCounter));
  store_with_ecdh_prv(false);
  ASSERT_EQ(KeyLibrary_KEY_NOT_FOUND, derive_ecdh(peer_b_.pub, kCounter));
  store_with_ecdh_prv(true);
  // Peer B and the same counter: the slot and counter record match, but the
  // cached key is peer A's, so it is derived anew.
  ASSERT_EQ(KeyLibrary_OK, derive_ecdh(peer_b_.pub, kCounter));
  EXPECT_EQ(ecdh_session(peer_b_.pub, kCounter), session_key());
}

TEST_F(DerivedKeys, SessionAndKtsDerivationsShareThePeerSlotWithoutMixingKeys) {
  ASSERT_EQ(KeyLibrary_OK, derive_ecdh(peer_a_.pub, kCounter));
  ASSERT_EQ(KeyLibrary_OK, kts_hmac(2, peer_b_.pub));
  EXPECT_EQ(uncompressed(peer_b_.pub), peer_slot());
  // The peer slot now holds B, but the session key was made with A.
  ASSERT_EQ(KeyLibrary_OK, derive_ecdh(peer_b_.pub, kCounter));
  EXPECT_EQ(ecdh_session(peer_b_.pub, kCounter), session_key());
  // Back to A for the session: the KTS key is still B's, and a KTS call with
  // A must derive A's.
  ASSERT_EQ(KeyLibrary_OK, derive_ecdh(peer_a_.pub, kCounter));
  ASSERT_EQ(KeyLibrary_OK, kts_hmac(2, peer_a_.pub));
  EXPECT_EQ(hex(p256peer::ecdh(slot_own_, peer_a_.pub)), kts_hmac_key());
  // And the former KTS peer B, after the session used A: derived anew.
  ASSERT_EQ(KeyLibrary_OK, derive_ecdh(peer_b_.pub, kCounter));
  ASSERT_EQ(KeyLibrary_OK, kts_hmac(2, peer_b_.pub));
  EXPECT_EQ(hex(p256peer::ecdh(slot_own_, peer_b_.pub)), kts_hmac_key());
}

TEST_F(DerivedKeys, KtsHmacKeyIsTheSharedSecretItself) {
  ASSERT_EQ(KeyLibrary_OK, kts_hmac(2, peer_a_.pub));
  const Bytes secret = p256peer::ecdh(slot_own_, peer_a_.pub);
  EXPECT_EQ(hex(secret), kts_hmac_key());
  EXPECT_EQ(2u, ctx()->kts_slot);
  const Bytes msg = {1, 2, 3};
  uint8_t tag[32];
  ASSERT_EQ(KeyLibrary_OK, gen_kts_sha256_hmac(buf(), msg.data(), 3, tag));
  EXPECT_EQ(hex(hmac_sha256(secret, msg)), hex(tag, 32));
  // Slot numbers from 2^31 up name their keys with a negative number.
  ASSERT_EQ(KeyLibrary_OK, kts_hmac(0xffffffffu, peer_a_.pub));
  EXPECT_EQ(hex(p256peer::ecdh(own_, peer_a_.pub)), kts_hmac_key());
}

TEST_F(DerivedKeys, KtsHmacCacheFollowsSlotPeerAndForce) {
  ASSERT_EQ(KeyLibrary_OK, kts_hmac(2, peer_a_.pub));
  mark(ctx()->kts_hmac_signing_key);
  EXPECT_EQ(KeyLibrary_OK, kts_hmac(2, peer_a_.pub));
  EXPECT_EQ(std::string(64, 'e'), kts_hmac_key());
  EXPECT_EQ(KeyLibrary_OK, kts_hmac(2, peer_a_.pub, true));
  EXPECT_EQ(hex(p256peer::ecdh(slot_own_, peer_a_.pub)), kts_hmac_key());
  EXPECT_EQ(KeyLibrary_OK, kts_hmac(2, peer_b_.pub));
  EXPECT_EQ(hex(p256peer::ecdh(slot_own_, peer_b_.pub)), kts_hmac_key());
  EXPECT_EQ(KeyLibrary_OK, kts_hmac(0xffffffffu, peer_b_.pub));
  EXPECT_EQ(hex(p256peer::ecdh(own_, peer_b_.pub)), kts_hmac_key());
}

TEST_F(DerivedKeys, KtsHmacFailures) {
  ASSERT_EQ(KeyLibrary_OK, kts_hmac(2, peer_a_.pub));
  const std::string previous = kts_hmac_key();
  // Missing and short slot keys leave the KTS key and kts_slot alone.
  EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, kts_hmac(9, peer_b_.pub));
  EXPECT_EQ(KeyLibrary_INVALID_KEY, kts_hmac(5, peer_b_.pub));
  EXPECT_EQ(previous, kts_hmac_key());
  EXPECT_EQ(2u, ctx()->kts_slot);
  EXPECT_EQ(uncompressed(peer_b_.pub), peer_slot());
  // A failed ECDH empties the KTS key.
  EXPECT_EQ(KeyLibrary_CRYPTO, kts_hmac(2, off_curve(peer_b_.pub)));
  EXPECT_EQ("empty", kts_hmac_key());
  EXPECT_EQ(2u, ctx()->kts_slot);
  uint8_t tag[32];
  EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, gen_kts_sha256_hmac(buf(), tag, 1, tag));
}

TEST_F(DerivedKeys, KtsEcdsaKeyCacheFollowsTheSlotItWasLoadedFrom) {
  ASSERT_EQ(KeyLibrary_OK, set_kts_ecdsa_signing_key(buf(), 2, false));
  EXPECT_EQ(hex(slot_own_.priv), hex(ctx()->kts_ecdsa_signing_key, 32));
  EXPECT_EQ(0u, ctx()->kts_slot);  // recorded by the KTS HMAC key only
  // Slot 0 equals kts_slot, but the loaded key is slot 2's: slot 0 is loaded.
  ASSERT_EQ(KeyLibrary_OK, set_kts_ecdsa_signing_key(buf(), 0, false));
  EXPECT_EQ(hex(peer_a_.priv), hex(ctx()->kts_ecdsa_signing_key, 32));
  // The same slot again: kept without a lookup, even with the store gone.
  std::remove(velquora_test::kPrvFile);
  EXPECT_EQ(KeyLibrary_OK, set_kts_ecdsa_signing_key(buf(), 0, false));
  EXPECT_EQ(hex(peer_a_.priv), hex(ctx()->kts_ecdsa_signing_key, 32));
  // Forced with no record: the earlier key is gone.
  EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, set_kts_ecdsa_signing_key(buf(), 0, true));
  EXPECT_EQ(nullptr, ctx()->kts_ecdsa_signing_key);
}

// A non-forced KTS ECDSA load keeps its key only when kts_slot names the
// requested slot and the key was loaded from that slot. Otherwise it reads
// the store again, so that a record re-keyed or deleted since is seen.
TEST_F(DerivedKeys, KtsEcdsaCacheNeedsKtsSlotAndTheLoadedSlotToAgree) {
  enum class Order { ecdsa_then_hmac, hmac_then_ecdsa };
  enum class Change { rekeyed, deleted };
  struct Case {
    const char* name;
    Order order;
    uint32_t hmac_slot;  // set_kts_hmac_signing_key's slot: kts_slot afterwards
    uint32_t ecdsa_slot;
    Change change;  // what then happens to "ecdsa_prv_slot_<ecdsa_slot>"
    bool store_read_again;
  };
  const Case cases[] = {
      {"ecdsa 2, hmac -1, re-keyed", Order::ecdsa_then_hmac, 0xffffffffu, 2, Change::rekeyed, true},
      {"ecdsa 2, hmac -1, deleted", Order::ecdsa_then_hmac, 0xffffffffu, 2, Change::deleted, true},
      {"hmac 2, ecdsa 0, re-keyed", Order::hmac_then_ecdsa, 2, 0, Change::rekeyed, true},
      {"hmac 2, ecdsa 0, deleted", Order::hmac_then_ecdsa, 2, 0, Change::deleted, true},
      {"ecdsa 2, hmac 2, re-keyed", Order::ecdsa_then_hmac, 2, 2, Change::rekeyed, false},
      {"hmac 2, ecdsa 2, deleted", Order::hmac_then_ecdsa, 2, 2, Change::deleted, false},
  };
  const Bytes digest = p256peer::sha256(kCounter.data(), kCounter.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(KeyLibrary_OK, key_lib_clear_keys(buf()));
    std::vector<Record> records = fixture_records(true);
    write_records(records);
    const std::string name = "ecdsa_prv_slot_" + std::to_string(int32_t(c.ecdsa_slot));
    const p256peer::KeyPair& stored = c.ecdsa_slot == 0 ? peer_a_ : slot_own_;

    if (c.order == Order::hmac_then_ecdsa) {
      ASSERT_EQ(KeyLibrary_OK, kts_hmac(c.hmac_slot, peer_a_.pub));
    }
    ASSERT_EQ(KeyLibrary_OK, set_kts_ecdsa_signing_key(buf(), c.ecdsa_slot, false));
    if (c.order == Order::ecdsa_then_hmac) {
      ASSERT_EQ(KeyLibrary_OK, kts_hmac(c.hmac_slot, peer_a_.pub));
    }
    ASSERT_NE(nullptr, ctx()->kts_ecdsa_signing_key);
    EXPECT_EQ(hex(stored.priv), hex(ctx()->kts_ecdsa_signing_key, 32));
    EXPECT_EQ(c.hmac_slot, ctx()->kts_slot);

    for (auto it = records.begin(); it != records.end(); ++it) {
      if (it->key_name != name) continue;
      if (c.change == Change::rekeyed) {
        it->key_hex = hex(peer_b_.priv);
      } else {
        records.erase(it);
      }
      break;
    }
    write_records(records);

    const KeyLibraryErrorCode rc = set_kts_ecdsa_signing_key(buf(), c.ecdsa_slot, false);
    std::array<uint8_t, 64> sig{};
    if (!c.store_read_again) {
      EXPECT_EQ(KeyLibrary_OK, rc);
      ASSERT_EQ(KeyLibrary_OK, generate_kts_ecdsa_signature(buf(), kCounter.data(),
                                                            uint32_t(kCounter.size()), sig.data()));
      EXPECT_TRUE(p256peer::verify(stored.pub, digest, sig.data())) << "the cached key signs";
    } else if (c.change == Change::rekeyed) {
      EXPECT_EQ(KeyLibrary_OK, rc);
      ASSERT_EQ(KeyLibrary_OK, generate_kts_ecdsa_signature(buf(), kCounter.data(),
                                                            uint32_t(kCounter.size()), sig.data()));
      EXPECT_TRUE(p256peer::verify(peer_b_.pub, digest, sig.data())) << "the new key signs";
      EXPECT_FALSE(p256peer::verify(stored.pub, digest, sig.data()));
    } else {
      EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, rc);
      EXPECT_EQ(nullptr, ctx()->kts_ecdsa_signing_key);
      EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND,
                generate_kts_ecdsa_signature(buf(), kCounter.data(), 2, sig.data()));
    }
    EXPECT_EQ(c.hmac_slot, ctx()->kts_slot) << "kts_slot is the KTS HMAC key's";
  }
}

TEST_F(DerivedKeys, ShortKtsEcdsaKeyIsInvalidAndLeavesTheSlotEmpty) {
  EXPECT_EQ(KeyLibrary_INVALID_KEY, set_kts_ecdsa_signing_key(buf(), 5, false));
  EXPECT_EQ(nullptr, ctx()->kts_ecdsa_signing_key);
  uint8_t sig[64];
  EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, generate_kts_ecdsa_signature(buf(), sig, 1, sig));
}

TEST_F(DerivedKeys, ClearKeysMakesEveryDerivationComputeAgain) {
  ASSERT_EQ(KeyLibrary_OK, derive_ecdh(peer_a_.pub, kCounter));
  ASSERT_EQ(KeyLibrary_OK, kts_hmac(2, peer_a_.pub));
  ASSERT_EQ(KeyLibrary_OK, key_lib_clear_keys(buf()));
  EXPECT_EQ(0u, ctx()->kts_slot);
  EXPECT_EQ(0u, ctx()->pwr_on_amtc0_len);
  EXPECT_EQ("empty", peer_slot());
  ASSERT_EQ(KeyLibrary_OK, derive_ecdh(peer_a_.pub, kCounter));
  EXPECT_EQ(ecdh_session(peer_a_.pub, kCounter), session_key());
  ASSERT_EQ(KeyLibrary_OK, kts_hmac(2, peer_a_.pub));
  EXPECT_EQ(hex(p256peer::ecdh(slot_own_, peer_a_.pub)), kts_hmac_key());
}

}  // namespace
