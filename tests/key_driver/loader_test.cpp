// Loading context keys from the key store, end to end: fixture key files, a
// context for their uid, the five loaders, and what the slots then hold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "velquora_key_driver.h"

namespace {

using velquora_test::hex;
using velquora_test::hex_digits;
using velquora_test::key_file;
using velquora_test::kOtherUid;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;
using velquora_test::rec;
using velquora_test::stdout_of;

using Loader = KeyLibraryErrorCode (*)(const uint8_t*, bool);
using Slot = uint8_t* KeyLibraryContext_struct::*;

// Builds key text from a byte pattern: repeat("0b", 32) gives 64 hex digits, which is a 32-byte
// key. A zero or negative n gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

// Holds one context open for kUid during each test. Tests write key files, call a loader on
// context_buf_, then check the result through slot_hex (the raw slot) or root_tag (the key in
// use).
class LoaderTest : public velquora_test::KeyFileTest {
 protected:
  void SetUp() override {
    KeyFileTest::SetUp();
    // The base fixture is set up before the context opens, and TearDown undoes the two in reverse.
    // A failed open here is fatal, so the test body does not run without a context.
    ASSERT_EQ(KeyLibrary_OK, key_lib_open(kUid, nullptr, nullptr, context_buf_));
  }
  void TearDown() override {
    key_lib_close(context_buf_);
    KeyFileTest::TearDown();
  }

  // The buffer holds a pointer to the context record. Copying it out with memcpy avoids reading a
  // pointer through a byte array that may not be aligned for one. The record still belongs to the
  // library and is gone after key_lib_close.
  KeyLibraryContext ctx() const {
    KeyLibraryContext c;
    std::memcpy(&c, context_buf_, sizeof c);
    return c;
  }
  // The slot's bytes in hex, or "empty".
  std::string slot_hex(Slot slot, std::size_t len) const {
    // len must not exceed the slot's own size, 65 bytes for the verification key and 32 for the
    // other slots read here, because hex reads that many bytes from the pointer.
    const uint8_t* bytes = ctx()->*slot;
    return bytes == nullptr ? "empty" : hex(bytes, len);
  }
  // Folds the return code and the tag into one string, so a single comparison covers success and
  // failure, and the tag array is not read when the call failed.
  std::string root_tag(const std::string& msg) const {
    uint8_t tag[32];
    const KeyLibraryErrorCode rc = gen_root_sha256_hmac(
        context_buf_, reinterpret_cast<const uint8_t*>(msg.data()), uint32_t(msg.size()), tag);
    return rc == KeyLibrary_OK ? hex(tag, 32) : "error " + std::to_string(rc);
  }

  // One pointer wide, which is the room key_lib_open needs for the context word.
  uint8_t context_buf_[sizeof(void*)] = {};
};

// RFC 4868 section 2.7.2.1, AUTH256-1 and AUTH256-2 (32-byte keys), and one
// tag computed with `openssl dgst -sha256 -mac HMAC` under the key 00..1f.
TEST_F(LoaderTest, StoredKeysGiveTheHmacTagsOfTheirBytes) {
  struct Case {
    const char* name;
    Loader loader;
    const char* key_name;
    const char* file;
    std::string key_text;
    KeyLibraryErrorCode (*gen)(const uint8_t*, const uint8_t*, uint32_t, uint8_t*);
    std::string msg;
    std::string tag_hex;
  };
  // Each key text is 64 hex digits, or 32 bytes. The crk row uses upper-case digits and
  // CrkReplacesTheSrkOnlyWithForce uses lower-case ones for the same key; both expect the same
  // tag, so digit case must not matter.
  const Case cases[] = {
      {"srk, AUTH256-1", set_srk_as_hmac_root_signing_key, "srk", kPrvFile, repeat("0b", 32),
       gen_root_sha256_hmac, "Hi There",
       "198a607eb44bfbc69903a0f1cf2bbdc5ba0aa3f3d9ae3c1c7a3b1696a0b68cf7"},
      {"crk from the public key file, AUTH256-2", set_crk_as_hmac_root_signing_key, "crk", kPubFile,
       repeat("4A656665", 8), gen_root_sha256_hmac, "what do ya want for nothing?",
       "167f928588c5cc2eef8e3093caa0e87c9ff566a14794aa61648d81621a2a40c6"},
      {"client session key", set_csk_as_hmac_session_signing_key, "tmp_client_session_key",
       kPrvFile, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       gen_session_sha256_hmac,
       "Hi There", "278639ec02309d3afded1b273f1349ba63b9089c12476d716bee3ecc94673e9e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // srk and crk share the root key slot. Without this, the crk case would load with force false,
    // keep the srk left by the case before, and produce the wrong tag.
    key_lib_clear_keys(context_buf_);
    // This compares pointers, not text. It works because the table stores these same constants.
    const std::string other = c.file == kPrvFile ? kPubFile : kPrvFile;
    // The decoy has the same key name but another uid, and it comes first. A lookup matching on
    // name alone would load the ff bytes and give a different tag.
    write_file(c.file, key_file(rec(kOtherUid, c.key_name, "1", repeat("ff", 32)) +
                                rec(kUid, c.key_name, "2", c.key_text)));
    // Emptying the other file removes the record an earlier case may have put there.
    write_file(other.c_str(), key_file(""));
    std::string out;
    out = stdout_of([&] { EXPECT_EQ(KeyLibrary_OK, c.loader(context_buf_, false)); });
    EXPECT_EQ("", out) << "a successful load prints nothing";
    uint8_t tag[32];
    ASSERT_EQ(KeyLibrary_OK, c.gen(context_buf_, reinterpret_cast<const uint8_t*>(c.msg.data()),
                                   uint32_t(c.msg.size()), tag));
    EXPECT_EQ(c.tag_hex, hex(tag, 32));
  }
}

TEST_F(LoaderTest, EcdsaKeysFillTheirSlots) {
  // 64 digits make the 32-byte private key and 128 make the 64-byte public point. The verification
  // slot is 65 bytes because the loader puts 04, the uncompressed point marker, in front.
  const std::string prv = hex_digits(64, 3);
  const std::string xy = hex_digits(128, 11);
  write_file(kPrvFile, key_file(rec(kUid, "ecdsa_prv", "1", prv)));
  write_file(kPubFile, key_file(rec(kUid, "ECDSA_DS_PuK", "2", xy)));
  EXPECT_EQ(KeyLibrary_OK, set_ecdsa_signing_key(context_buf_, false));
  EXPECT_EQ(KeyLibrary_OK, set_ecdsa_verification_key(context_buf_, false));
  EXPECT_EQ(prv, slot_hex(&KeyLibraryContext_struct::ecdsa_signing_key, 32));
  EXPECT_EQ("04" + xy, slot_hex(&KeyLibraryContext_struct::ecdsa_verification_key, 65));
}

// Every loader follows the same slot state table.
TEST_F(LoaderTest, SlotStatesOfEveryLoader) {
  struct Row {
    const char* name;
    Loader loader;
    const char* key_name;
    Slot slot;
    std::size_t slot_len;
    // Differs from slot_len for ECDSA_DS_PuK alone: 64 bytes are stored and 65 are held.
    std::size_t key_len;  // bytes the record must hold
    const char* prefix;   // what the slot holds before the key bytes
  };
  const Row rows[] = {
      {"srk", set_srk_as_hmac_root_signing_key, "srk", &KeyLibraryContext_struct::hmac_root_key,
       32, 32, ""},
      {"crk", set_crk_as_hmac_root_signing_key, "crk", &KeyLibraryContext_struct::hmac_root_key,
       32, 32, ""},
      {"csk", set_csk_as_hmac_session_signing_key, "tmp_client_session_key",
       &KeyLibraryContext_struct::hmac_session_key, 32, 32, ""},
      {"ecdsa_prv", set_ecdsa_signing_key, "ecdsa_prv",
       &KeyLibraryContext_struct::ecdsa_signing_key, 32, 32, ""},
      {"ECDSA_DS_PuK", set_ecdsa_verification_key, "ECDSA_DS_PuK",
       &KeyLibraryContext_struct::ecdsa_verification_key, 65, 64, "04"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    key_lib_clear_keys(context_buf_);
    // Two different keys of the required length, so the slot shows which load last took effect.
    const std::string a = hex_digits(2 * r.key_len, 1);
    const std::string b = hex_digits(2 * r.key_len, 6);
    // Puts the record in the private key file whatever the key, so crk and ECDSA_DS_PuK are also
    // found there, not just in the public file used by the tests above.
    const auto store = [&](const std::string& key_text) {
      write_file(kPrvFile, key_file(rec(kUid, r.key_name, "1", key_text)));
      write_file(kPubFile, key_file(""));
    };
    // Reads the slot pointer again on each call, since a load may empty the slot or give it a new
    // buffer.
    const auto slot = [&] { return slot_hex(r.slot, r.slot_len); };

    // Empty slot, a record one byte too short: invalid, slot stays empty.
    store(a.substr(0, a.size() - 2));
    EXPECT_EQ(KeyLibrary_INVALID_KEY, r.loader(context_buf_, false));
    EXPECT_EQ("empty", slot());
    // Empty slot, one byte too long: not found, slot stays empty.
    store(a + "00");
    // Force is true here to show that it makes no difference to an empty slot. For a 32-byte key
    // the record holds 33 bytes.
    EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, r.loader(context_buf_, true));
    EXPECT_EQ("empty", slot());
    // Empty slot, the required length: filled.
    store(a);
    EXPECT_EQ(KeyLibrary_OK, r.loader(context_buf_, false));
    EXPECT_EQ(r.prefix + a, slot());
    // Filled, without force: kept, the store is not consulted.
    store(b);
    EXPECT_EQ(KeyLibrary_OK, r.loader(context_buf_, false));
    EXPECT_EQ(r.prefix + a, slot());
    // Filled, with force: replaced.
    EXPECT_EQ(KeyLibrary_OK, r.loader(context_buf_, true));
    // The store still holds b from the previous step, so force is the one thing that changed.
    EXPECT_EQ(r.prefix + b, slot());
    // Filled, with force, a short key: the earlier key is gone.
    store(b.substr(0, 2));
    EXPECT_EQ(KeyLibrary_INVALID_KEY, r.loader(context_buf_, true));
    EXPECT_EQ("empty", slot());
    // Filled, with force, no record: likewise.
    store(a);
    // The failed load above emptied the slot, so force is not needed to fill it. This must
    // succeed, or the final "empty" check would prove nothing.
    ASSERT_EQ(KeyLibrary_OK, r.loader(context_buf_, false));
    write_file(kPrvFile, key_file(rec(kOtherUid, r.key_name, "1", a)));
    EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, r.loader(context_buf_, true));
    EXPECT_EQ("empty", slot());

    // A null context is refused whatever the force flag says.
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER, r.loader(nullptr, false));
    EXPECT_EQ(KeyLibrary_BAD_PARAMETER, r.loader(nullptr, true));
  }
}

TEST_F(LoaderTest, ForceFalseKeepsARawRootKeyWithNoKeyFiles) {
  uint8_t raw[32];
  // These are the srk bytes from the first HMAC case, so the known tag below proves the raw key is
  // still in the slot.
  std::memset(raw, 0x0b, sizeof raw);
  ASSERT_EQ(KeyLibrary_OK,
            set_hmac_root_signing_key(context_buf_, reinterpret_cast<const char*>(raw), 32));
  const std::string out = stdout_of([&] {
    EXPECT_EQ(KeyLibrary_OK, set_srk_as_hmac_root_signing_key(context_buf_, false));
    EXPECT_EQ(KeyLibrary_OK, set_crk_as_hmac_root_signing_key(context_buf_, false));
  });
  // A lookup that finds no record prints a line, as FailedForcedLoadLeavesNoRootKey shows, so
  // silence here means no such lookup took place.
  EXPECT_EQ("", out) << "the store was consulted";
  EXPECT_EQ("198a607eb44bfbc69903a0f1cf2bbdc5ba0aa3f3d9ae3c1c7a3b1696a0b68cf7",
            root_tag("Hi There"));
}

TEST_F(LoaderTest, CrkReplacesTheSrkOnlyWithForce) {
  // Both records are present throughout, so force alone decides which key ends up in the shared
  // slot.
  write_file(kPrvFile, key_file(rec(kUid, "srk", "1", repeat("0b", 32)) +
                                rec(kUid, "crk", "2", repeat("4a656665", 8))));
  write_file(kPubFile, key_file(""));
  ASSERT_EQ(KeyLibrary_OK, set_srk_as_hmac_root_signing_key(context_buf_, false));
  // OK without force means the slot holds a key, not that it holds the crk: the tag below is still
  // the srk's.
  EXPECT_EQ(KeyLibrary_OK, set_crk_as_hmac_root_signing_key(context_buf_, false));
  EXPECT_EQ("198a607eb44bfbc69903a0f1cf2bbdc5ba0aa3f3d9ae3c1c7a3b1696a0b68cf7",
            root_tag("Hi There"));
  EXPECT_EQ(KeyLibrary_OK, set_crk_as_hmac_root_signing_key(context_buf_, true));
  EXPECT_EQ("167f928588c5cc2eef8e3093caa0e87c9ff566a14794aa61648d81621a2a40c6",
            root_tag("what do ya want for nothing?"));
}

TEST_F(LoaderTest, FailedForcedLoadLeavesNoRootKey) {
  write_file(kPrvFile, key_file(rec(kUid, "srk", "1", repeat("0b", 32))));
  write_file(kPubFile, key_file(""));
  ASSERT_EQ(KeyLibrary_OK, set_srk_as_hmac_root_signing_key(context_buf_, false));
  std::string out;
  out = stdout_of([&] {
    EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, set_crk_as_hmac_root_signing_key(context_buf_, true));
  });
  EXPECT_EQ("[get_key] error: can't find key\n", out) << "only get_key's own line";
  // The srk loaded earlier is not a fallback. With the slot emptied, signing itself reports the
  // missing key.
  EXPECT_EQ("error " + std::to_string(KeyLibrary_KEY_NOT_FOUND), root_tag("Hi There"));
}

TEST_F(LoaderTest, VerificationKeyStoredWithItsPrefixIsRefused) {
  write_file(kPrvFile, key_file(""));
  // With the 04 included the record is 65 bytes, one more than the loader accepts, so it counts as
  // not found rather than invalid.
  write_file(kPubFile, key_file(rec(kUid, "ECDSA_DS_PuK", "1", "04" + hex_digits(128, 2))));
  EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, set_ecdsa_verification_key(context_buf_, false));
  EXPECT_EQ("empty", slot_hex(&KeyLibraryContext_struct::ecdsa_verification_key, 65));
}

TEST_F(LoaderTest, AnotherUidsContextDoesNotSeeTheKey) {
  write_file(kPrvFile, key_file(rec(kUid, "srk", "1", repeat("0b", 32))));
  write_file(kPubFile, key_file(""));
  uint8_t other[sizeof(void*)];
  // A second context, open alongside the fixture's own, with its own buffer and uid.
  ASSERT_EQ(KeyLibrary_OK, key_lib_open(kOtherUid, nullptr, nullptr, other));
  const std::string out =
      stdout_of([&] { EXPECT_EQ(KeyLibrary_KEY_NOT_FOUND, set_srk_as_hmac_root_signing_key(other, false)); });
  EXPECT_EQ("[get_key] error: can't find key\n", out);
  // TearDown closes context_buf_ and knows nothing of this context, so the test must close it.
  key_lib_close(other);
}

}  // namespace
