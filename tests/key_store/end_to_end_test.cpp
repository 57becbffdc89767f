// The write side from a client's view: keys added, copied, re-pointed and
// deleted through the store load into a context, and the context's HMAC tags
// then match published vectors.
#include <gtest/gtest.h>

#include <string>

#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "key_store/store_test.h"
#include "support/context.h"
#include "velquora_key_driver.h"
#include "velquora_key_management_utils.h"

namespace {

using velquora_test::hex;
using velquora_test::key_file;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;

// Appends s n times; a zero or negative n gives an empty string. The keys here are hex text, so
// repeat("4a656665", 8) is 64 digits, a 32-byte key.
std::string repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

// RFC 4868 section 2.7.2.1, AUTH256-1 and AUTH256-2, and one tag computed
// with `openssl dgst -sha256 -mac HMAC -macopt hexkey:000102...1f` over
// "Hi There".
const std::string kAuth1Key = repeat("0b", 32);
const char kAuth1Msg[] = "Hi There";
const char kAuth1Tag[] = "198a607eb44bfbc69903a0f1cf2bbdc5ba0aa3f3d9ae3c1c7a3b1696a0b68cf7";
const std::string kAuth2Key = repeat("4a656665", 8);
const char kAuth2Msg[] = "what do ya want for nothing?";
const char kAuth2Tag[] = "167f928588c5cc2eef8e3093caa0e87c9ff566a14794aa61648d81621a2a40c6";
const std::string kCountingKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char kCountingTag[] = "278639ec02309d3afded1b273f1349ba63b9089c12476d716bee3ecc94673e9e";

// Every test starts from key files written by key_file(""), so handle numbers can be predicted
// from the order of the adds. ctx_ is a member and is therefore constructed before SetUp writes
// those files; tests that use it assert open_result() first, then add keys and load them with the
// set_* calls.
class EndToEndTest : public velquora_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    write_file(kPrvFile, key_file(""));
    write_file(kPubFile, key_file(""));
  }

  using Gen = KeyLibraryErrorCode (*)(const uint8_t*, const uint8_t*, uint32_t, uint8_t*);
  // Signs msg with whichever generator is passed and returns the tag as lowercase hex. On failure
  // it returns "error " plus the code, so a mismatch in EXPECT_EQ shows the code, and the
  // uninitialized out buffer is never read.
  std::string tag(Gen gen, const std::string& msg) {
    uint8_t out[32];
    const KeyLibraryErrorCode rc =
        gen(ctx_.buf(), reinterpret_cast<const uint8_t*>(msg.data()), uint32_t(msg.size()), out);
    return rc == KeyLibrary_OK ? hex(out, 32) : "error " + std::to_string(rc);
  }
  // Returns the handle as a string, or "none" when the lookup returns nonzero. The result is a
  // copy, so it outlives the local buffer.
  std::string handle_of(const char* key_name) {
    char handle[16] = "";
    return get_key_handle(kUid, key_name, nullptr, 0, handle, sizeof handle) == 0 ? handle : "none";
  }

  testctx::OpenContext ctx_{kUid};
};

TEST_F(EndToEndTest, AddedKeysLoadIntoAContext) {
  ASSERT_EQ(KeyLibrary_OK, ctx_.open_result());
  ASSERT_EQ(0u, add_crk(kUid, kAuth1Key.c_str(), "root"));
  ASSERT_EQ(0u, add_csk(kUid, kAuth2Key.c_str(), nullptr));
  ASSERT_EQ(0u, add_nonvolatile_based_key(kUid, "srk", kCountingKey.c_str(), "", true, false));
  // Three adds so far, three recorded sleeps. The check has to stay ahead of the further adds
  // below, which are not part of this count.
  EXPECT_EQ(3u, velquora_test::take_sleep_calls().size());

  ASSERT_EQ(KeyLibrary_OK, set_crk_as_hmac_root_signing_key(ctx_.buf(), true));
  EXPECT_EQ(kAuth1Tag, tag(gen_root_sha256_hmac, kAuth1Msg));
  ASSERT_EQ(KeyLibrary_OK, set_csk_as_hmac_session_signing_key(ctx_.buf(), true));
  EXPECT_EQ(kAuth2Tag, tag(gen_session_sha256_hmac, kAuth2Msg));
  ASSERT_EQ(KeyLibrary_OK, set_srk_as_hmac_root_signing_key(ctx_.buf(), true));
  // The crk and srk both serve as the root signing key, so the later set call takes over. The
  // message is the same as for kAuth1Tag, so the different tag can only come from the new key.
  EXPECT_EQ(kCountingTag, tag(gen_root_sha256_hmac, kAuth1Msg));

  // A replacement loads too.
  ASSERT_EQ(0u, add_nonvolatile_based_key(kUid, "srk", kAuth2Key.c_str(), nullptr, true, true));
  ASSERT_EQ(KeyLibrary_OK, set_srk_as_hmac_root_signing_key(ctx_.buf(), true));
  EXPECT_EQ(kAuth2Tag, tag(gen_root_sha256_hmac, kAuth2Msg));

  // An ECDSA signing key lands in its slot as it was written.
  ASSERT_EQ(0u, add_nonvolatile_based_key(kUid, "ecdsa_prv", kCountingKey.c_str(), nullptr, true,
                                          false));
  ASSERT_EQ(KeyLibrary_OK, set_ecdsa_signing_key(ctx_.buf(), true));
  // Compares the slot's bytes directly instead of signing: 32 bytes print as the same 64 hex
  // digits that were added.
  EXPECT_EQ(kCountingKey, hex(ctx_.record()->ecdsa_signing_key, 32));
}

TEST_F(EndToEndTest, CopiesAndRePointedSrkLoadTheSourceKey) {
  ASSERT_EQ(KeyLibrary_OK, ctx_.open_result());
  ASSERT_EQ(0u, add_crk(kUid, kAuth1Key.c_str(), nullptr));
  ASSERT_EQ(0u, add_csk(kUid, kAuth2Key.c_str(), nullptr));

  ASSERT_EQ(0u, copy_private_key(kUid, "crk", "srk"));
  ASSERT_EQ(KeyLibrary_OK, set_srk_as_hmac_root_signing_key(ctx_.buf(), true));
  EXPECT_EQ(kAuth1Tag, tag(gen_root_sha256_hmac, kAuth1Msg));
  // The crk took handle 1 and the csk 2, so the copy is a new record with the next number, 3.
  EXPECT_EQ("3", handle_of("srk"));

  // Points the srk at the csk's key by handle. The temporary string lives until the end of the
  // full expression, so its c_str() stays valid during the call.
  ASSERT_EQ(0u, set_new_srk_key_data_for_uid(kUid, handle_of("tmp_client_session_key").c_str()));
  ASSERT_EQ(KeyLibrary_OK, set_srk_as_hmac_root_signing_key(ctx_.buf(), true));
  EXPECT_EQ(kAuth2Tag, tag(gen_root_sha256_hmac, kAuth2Msg));
  // The records are not linked: the crk is what it was.
  ASSERT_EQ(KeyLibrary_OK, set_crk_as_hmac_root_signing_key(ctx_.buf(), true));
  EXPECT_EQ(kAuth1Tag, tag(gen_root_sha256_hmac, kAuth1Msg));

  char hex_key[65];
  // len goes in as the buffer's capacity, 64 hex digits plus a terminator, and comes back as the
  // digit count without the terminator; otherwise the string built from it would not equal
  // kAuth2Key.
  uint32_t len = sizeof hex_key;
  ASSERT_EQ(0u, export_prv_key_in_clear_as_hex(kUid, "srk", hex_key, &len));
  EXPECT_EQ(kAuth2Key, std::string(hex_key, len));
}

TEST_F(EndToEndTest, DeletedKeysAreGone) {
  ASSERT_EQ(KeyLibrary_OK, ctx_.open_result());
  ASSERT_EQ(0u, add_crk(kUid, kAuth1Key.c_str(), nullptr));
  ASSERT_EQ(0u, add_csk(kUid, kAuth2Key.c_str(), nullptr));
  ASSERT_TRUE(contains_crk(kUid));

  ASSERT_EQ(0u, delete_crk(kUid));
  EXPECT_FALSE(contains_crk(kUid));
  std::string out = velquora_test::stdout_of([&] {
    // EXPECT rather than ASSERT suits the lambda: a fatal assertion would return only from the
    // lambda, not from the test.
    EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, set_crk_as_hmac_root_signing_key(ctx_.buf(), true));
  });
  EXPECT_EQ("[get_key] error: can't find key\n", out);

  // Deletes by handle alone, with no uid, unlike delete_crk above.
  ASSERT_EQ(0u, delete_key_by_handle(handle_of("tmp_client_session_key").c_str()));
  EXPECT_FALSE(contains_csk(kUid));
  out = velquora_test::stdout_of([&] {
    EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, set_csk_as_hmac_session_signing_key(ctx_.buf(), true));
  });
  EXPECT_EQ("[get_key] error: can't find key\n", out);

  // A key added again after its deletion loads again.
  ASSERT_EQ(0u, add_crk(kUid, kAuth2Key.c_str(), nullptr));
  ASSERT_EQ(KeyLibrary_OK, set_crk_as_hmac_root_signing_key(ctx_.buf(), true));
  EXPECT_EQ(kAuth2Tag, tag(gen_root_sha256_hmac, kAuth2Msg));
}

TEST_F(EndToEndTest, VolatileRecordsCountInHandleAllocation) {
  char handle[16];
  ASSERT_EQ(0u, add_crk(kUid, kAuth1Key.c_str(), nullptr));
  ASSERT_EQ(0u, add_volatile_key("00", handle, sizeof handle));
  // The crk holds 1, so the volatile key gets 2: both kinds of record draw on one sequence.
  EXPECT_STREQ("2", handle);
  ASSERT_EQ(0u, add_volatile_based_key(kUid, "v", kAuth2Key.c_str(), nullptr, handle, sizeof handle));
  EXPECT_STREQ("3", handle);
  ASSERT_EQ(0u, add_csk(kUid, kAuth2Key.c_str(), nullptr));
  // Handles 2 and 3 belong to volatile records, so the csk gets 4. Were they skipped in the count,
  // it would get 2 and collide with a live record.
  EXPECT_EQ("4", handle_of("tmp_client_session_key"));
  ASSERT_EQ(0u, copy_private_key(kUid, "crk", "srk"));
  EXPECT_EQ("5", handle_of("srk"));
  // Volatile records are never read back out of the store.
  EXPECT_FALSE(contains_key(kUid, "v"));
  // Although contains_key does not find them, volatile records can still be deleted by handle.
  EXPECT_EQ(0u, delete_key_by_handle("2"));
  EXPECT_EQ(0u, delete_key_by_handle("3"));
}

}  // namespace
