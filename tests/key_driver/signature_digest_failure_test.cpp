// What the ECDSA operations do when SHA-256 of the message fails. This
// executable defines mbedtls_sha256_ret itself; ELF symbol interposition
// routes the library's calls to it, and it forwards to the real one unless a
// test asks it to fail.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <mbedtls/platform.h>
#include <mbedtls/sha256.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ecc/vectors.h"
#include "key_store/key_file_fixture.h"
#include "key_store/records.h"
#include "velquora_key_driver.h"

namespace {

struct Digest {
  int fail_code = 0;  // 0: forward to mbedTLS
  std::vector<const unsigned char*> inputs;
  std::vector<std::size_t> lengths;
};
Digest digest;

using Sha256Fn = int (*)(const unsigned char*, size_t, unsigned char*, int);

}  // namespace

extern "C" int mbedtls_sha256_ret(const unsigned char* input, size_t ilen, unsigned char* output,
                                  int is224) {
  digest.inputs.push_back(input);
  digest.lengths.push_back(ilen);
  if (digest.fail_code != 0) return digest.fail_code;
  static const auto real = reinterpret_cast<Sha256Fn>(dlsym(RTLD_NEXT, "mbedtls_sha256_ret"));
  if (real == nullptr) std::abort();
  return real(input, ilen, output, is224);
}

namespace {

using velquora_test::hex;
using velquora_test::key_file;
using velquora_test::kPrvFile;
using velquora_test::kPubFile;
using velquora_test::kUid;
using velquora_test::rec;
using velquora_test::unhex;

// The message and signature of RFC 6979 A.2.5 (P-256, SHA-256, "sample").
const std::string kMessage = ecc_test::kRfc6979Sha256[0].message;
const std::vector<uint8_t> kSignature =
    unhex(std::string(ecc_test::kRfc6979Sha256[0].r) + ecc_test::kRfc6979Sha256[0].s);
constexpr uint32_t kKtsSlot = 3;

const uint8_t* message_bytes() { return reinterpret_cast<const uint8_t*>(kMessage.data()); }
uint32_t message_len() { return static_cast<uint32_t>(kMessage.size()); }

class SignatureDigest : public velquora_test::KeyFileTest {
 protected:
  void SetUp() override {
    KeyFileTest::SetUp();
    digest = Digest{};
    // The RFC's key as the signing key, the KTS key of one slot and, with its
    // public point, the verification key; lower-case hex, as the store holds.
    const std::string private_key = hex(unhex(ecc_test::kRfc6979X));
    const std::string public_key =
        hex(unhex(std::string(ecc_test::kRfc6979Ux) + ecc_test::kRfc6979Uy));
    write_file(kPrvFile, key_file(rec(kUid, "ecdsa_prv", "1", private_key) +
                                  rec(kUid, "ecdsa_prv_slot_3", "2", private_key)));
    write_file(kPubFile, key_file(rec(kUid, "ECDSA_DS_PuK", "3", public_key)));
    ASSERT_EQ(KeyLibrary_OK, key_lib_open(kUid, nullptr, nullptr, buf()));
    ASSERT_EQ(KeyLibrary_OK, set_ecdsa_signing_key(buf(), false));
    ASSERT_EQ(KeyLibrary_OK, set_kts_ecdsa_signing_key(buf(), kKtsSlot, false));
    ASSERT_EQ(KeyLibrary_OK, set_ecdsa_verification_key(buf(), false));
    digest = Digest{};
  }
  void TearDown() override {
    key_lib_close(buf());
    digest = Digest{};
    KeyFileTest::TearDown();
  }

  uint8_t* buf() { return storage_ + 1; }

  // The verdict on `sig` over the message, with the result beside it; the
  // flag's byte keeps 0x7f where the call did not write it.
  struct Verdict {
    KeyLibraryErrorCode rc;
    uint8_t flag;
  };
  Verdict verify(const uint8_t* sig) {
    uint8_t flag = 0x7f;
    const KeyLibraryErrorCode rc = verify_ecdsa_signature(buf(), message_bytes(), message_len(),
                                                          sig, reinterpret_cast<bool*>(&flag));
    return {rc, flag};
  }

 private:
  uint8_t storage_[sizeof(void*) + 8] = {};
};

TEST_F(SignatureDigest, EachOperationDigestsTheCallersMessageOnce) {
  const Verdict published = verify(kSignature.data());
  EXPECT_EQ(KeyLibrary_OK, published.rc);
  EXPECT_EQ(1, published.flag);
  ASSERT_EQ(1u, digest.inputs.size());
  EXPECT_EQ(message_bytes(), digest.inputs[0]);
  EXPECT_EQ(kMessage.size(), digest.lengths[0]);

  // A signature of our own over the same message verifies too.
  digest = Digest{};
  std::array<uint8_t, KEY_LIBRARY_SIGNATURE_LEN> own{};
  ASSERT_EQ(KeyLibrary_OK,
            generate_ecdsa_signature(buf(), message_bytes(), message_len(), own.data()));
  ASSERT_EQ(1u, digest.inputs.size());
  EXPECT_EQ(message_bytes(), digest.inputs[0]);
  EXPECT_EQ(kMessage.size(), digest.lengths[0]);
  EXPECT_EQ(1, verify(own.data()).flag);
}

TEST_F(SignatureDigest, AFailedDigestFailsTheOperationAndWritesNothing) {
  // Each operation with its output set to a fill pattern beforehand, the
  // output as hex afterwards, and that pattern.
  struct Case {
    const char* name;
    std::function<KeyLibraryErrorCode(std::string& output)> run;
    std::string untouched;
  };
  std::string untouched_signature;
  for (unsigned i = 0; i < KEY_LIBRARY_SIGNATURE_LEN; ++i) untouched_signature += "a5";
  const auto sign_with = [this](auto sign) {
    return [this, sign](std::string& output) {
      std::array<uint8_t, KEY_LIBRARY_SIGNATURE_LEN> sig;
      sig.fill(0xa5);
      const KeyLibraryErrorCode rc = sign(buf(), message_bytes(), message_len(), sig.data());
      output = hex(sig.data(), sig.size());
      return rc;
    };
  };
  const Case cases[] = {
      {"generate_ecdsa_signature", sign_with(generate_ecdsa_signature), untouched_signature},
      {"generate_kts_ecdsa_signature", sign_with(generate_kts_ecdsa_signature),
       untouched_signature},
      {"verify_ecdsa_signature",
       [this](std::string& output) {
         const Verdict v = verify(kSignature.data());
         output = hex(&v.flag, 1);
         return v.rc;
       },
       "7f"},
  };
  const int codes[] = {MBEDTLS_ERR_SHA256_BAD_INPUT_DATA, MBEDTLS_ERR_PLATFORM_HW_ACCEL_FAILED, -1};
  for (const int code : codes) {
    SCOPED_TRACE(code);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      digest = Digest{};
      digest.fail_code = code;
      std::string output;
      KeyLibraryErrorCode rc = KeyLibrary_OK;
      const std::string printed = velquora_test::stdout_of([&] { rc = c.run(output); });
      EXPECT_EQ(KeyLibrary_CRYPTO, rc);
      EXPECT_EQ("", printed);
      EXPECT_EQ(1u, digest.inputs.size());
      EXPECT_EQ(c.untouched, output);
    }
  }

  // The keys stay in their slots: with the digest back, the operations work.
  digest = Digest{};
  const Verdict published = verify(kSignature.data());
  EXPECT_EQ(KeyLibrary_OK, published.rc);
  EXPECT_EQ(1, published.flag);
  std::array<uint8_t, KEY_LIBRARY_SIGNATURE_LEN> own{};
  EXPECT_EQ(KeyLibrary_OK,
            generate_kts_ecdsa_signature(buf(), message_bytes(), message_len(), own.data()));
  EXPECT_EQ(1, verify(own.data()).flag);
}

}  // namespace
