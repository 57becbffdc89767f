// The store and the key driver under concurrent use, for ThreadSanitizer:
// reader threads look keys up, load them into contexts of their own and use
// them for HMAC and ECDSA, checked against OpenSSL, while the key files are
// read all the time. The volatile key tree is left out: callers serialise
// its use.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "support/context.h"
#include "support/hmac_peer.h"
#include "support/p256_peer.h"
#include "velquora_key_driver.h"
#include "velquora_key_management_utils.h"

namespace {

using velquora_test::hex;
using velquora_test::key_file;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::rec;

constexpr int kReaders = 4;
constexpr int kReaderRounds = 12;

// The keys of one reader's uid, stored before the threads start and never
// changed by anyone.
struct ReaderKeys {
  std::string uid;
  std::vector<uint8_t> root;  // "srk", 32 bytes
  p256peer::KeyPair ecdsa;    // "ecdsa_prv" and "ECDSA_DS_PuK"
};

std::string uid_of(int reader) {
  std::string uid = "0123456789abcdef0123456789abcd00";
  uid[30] = static_cast<char>('a' + reader / 10);
  uid[31] = static_cast<char>('0' + reader % 10);
  return uid;
}

class StoreStressTest : public velquora_test::KeyFileTest {
 protected:
  void SetUp() override {
    KeyFileTest::SetUp();
    std::string prv, pub;
    for (int r = 0; r < kReaders; ++r) {
      ReaderKeys k{uid_of(r), p256peer::generate().priv, p256peer::generate()};
      prv += rec(k.uid, "srk", std::to_string(3 * r + 1), hex(k.root), "root of reader");
      prv += rec(k.uid, "ecdsa_prv", std::to_string(3 * r + 2), hex(k.ecdsa.priv));
      pub += rec(k.uid, "ECDSA_DS_PuK", std::to_string(3 * r + 3), hex(k.ecdsa.pub));
      readers_.push_back(std::move(k));
    }
    write_file(kPrvFile, key_file(prv));
    write_file(kPubFile, key_file(pub));
  }

  // One reader: every round loads its keys afresh into its own context and
  // uses them; every result is checked. Returns the number of good rounds.
  static int read_and_use(const ReaderKeys& k, int rounds) {
    testctx::OpenContext ctx(k.uid.c_str());
    if (ctx.open_result() != KeyLibrary_OK) return 0;
    const std::vector<uint8_t> msg = {'r', 'o', 'u', 'n', 'd', 0};
    int good = 0;
    for (int i = 0; i < rounds; ++i) {
      bool ok = true;
      uint8_t key[32];
      uint32_t len = sizeof key;
      ok &= get_key(reinterpret_cast<const unsigned char*>(k.uid.c_str()), "srk", key, &len) == 0 &&
            len == 32 && std::memcmp(key, k.root.data(), 32) == 0;
      char handle[16];
      char metadata[32];
      ok &= get_key_handle(k.uid.c_str(), "srk", metadata, sizeof metadata, handle,
                           sizeof handle) == 0 &&
            std::string(metadata) == "root of reader";
      ok &= contains_key(k.uid.c_str(), "ecdsa_prv");

      ok &= set_srk_as_hmac_root_signing_key(ctx.buf(), true) == KeyLibrary_OK;
      uint8_t tag[32];
      ok &= gen_root_sha256_hmac(ctx.buf(), msg.data(), static_cast<uint32_t>(msg.size()), tag) ==
                KeyLibrary_OK &&
            std::vector<uint8_t>(tag, tag + 32) == hmacpeer::hmac_sha256(k.root, msg);

      ok &= set_ecdsa_signing_key(ctx.buf(), true) == KeyLibrary_OK &&
            set_ecdsa_verification_key(ctx.buf(), true) == KeyLibrary_OK;
      std::array<uint8_t, 64> sig{};
      bool verified = false;
      ok &= generate_ecdsa_signature(ctx.buf(), msg.data(), static_cast<uint32_t>(msg.size()),
                                     sig.data()) == KeyLibrary_OK &&
            verify_ecdsa_signature(ctx.buf(), msg.data(), static_cast<uint32_t>(msg.size()),
                                   sig.data(), &verified) == KeyLibrary_OK &&
            verified &&
            p256peer::verify(k.ecdsa.pub, p256peer::sha256(msg.data(), msg.size()), sig.data());
      good += ok ? 1 : 0;
    }
    return good;
  }

  std::vector<ReaderKeys> readers_;
};

TEST_F(StoreStressTest, ReadersWithTheirOwnContexts) {
  std::vector<int> good(kReaders, 0);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] { good[r] = read_and_use(readers_[r], kReaderRounds); });
  }
  for (auto& t : threads) t.join();
  for (int r = 0; r < kReaders; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(kReaderRounds, good[r]);
  }
}

}  // namespace
