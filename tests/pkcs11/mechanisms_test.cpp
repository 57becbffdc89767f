// The module's ECDSA with each hash, its message digests and its random
// numbers, from a client's view: loaded with dlopen, on a fixture store in a
// fresh directory named by VELQUORA_STORE_DIR. OpenSSL is the peer that
// signs, verifies and digests, and the digests of "abc" are the published
// vectors.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ecc/openssl_owners.h"
#include "ecc/test_support.h"
#include "pkcs11/find_object.h"
#include "pkcs11/load_module.h"
#include "support/p256_peer.h"

namespace {

using ecc_test::Bytes;
using ecc_test::hex;
using velquora::openssl::EcdsaSig;
using velquora::openssl::MdCtx;
using velquora::openssl::OpensslBytes;

// Every record the fixture writes carries this uid, and SetUp expects the store to appear as a
// single slot.
constexpr char kUid[] = "0123456789abcdef0123456789abcdef";

// Pastes its arguments into the XML without escaping, so names, handles and keys must hold no
// markup characters. The key is hex text and the handle decimal text, as in rec("mac_key", "13",
// ...).
std::string rec(const std::string& name, const std::string& handle, const std::string& key) {
  return "  <key_content><uid>" + std::string(kUid) + "</uid><key_name>" + name +
         "</key_name><handle>" + handle + "</handle><key>" + key + "</key></key_content>\n";
}

// The records go between the tags as they are; an empty string gives a well-formed file with no
// records.
std::string key_file(const std::string& records) {
  return "<?xml version=\"1.0\"?>\n<keys>\n" + records + "</keys>\n";
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// r || s as OpenSSL's DER signature, and back.
Bytes der_of(const Bytes& rs) {
  EcdsaSig sig(ECDSA_SIG_new());
  // Both halves are read as 32-byte big-endian numbers with no length check, so `rs` must hold at
  // least 64 bytes: r in 0..31, s in 32..63.
  BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On each way into this branch
  // they still belong to this function and are freed here; BN_free accepts the null left by a
  // failed conversion.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ADD_FAILURE() << "ECDSA_SIG_set0";
    return {};
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself and store its address here.
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  // Takes the buffer over before the length is looked at, so that both returns below release it.
  const OpensslBytes owned(der);
  if (len <= 0) return {};
  return Bytes(der, der + len);
}

// DER integers vary in length: leading zero bytes are dropped, and a 00 is put in front when the
// top bit is set. The module wants fixed halves, so each number is padded on the left to 32 bytes;
// an r of 31 significant bytes comes out as 00 and those 31. On failure the result still has 64
// bytes, and the test is marked failed.
Bytes rs_of(const Bytes& der) {
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  const EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  Bytes rs(64);
  // BN_bn2binpad returns the width it wrote, or -1 when the number needs more than 32 bytes, which
  // catches a signature from a larger curve.
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32) != 32) {
    ADD_FAILURE() << "not a P-256 signature";
  }
  return rs;
}

// OpenSSL's ECDSA over the message itself, hashed with `md`.
bool openssl_verify(EVP_PKEY* key, const EVP_MD* md, const Bytes& message, const Bytes& rs) {
  const Bytes der = der_of(rs);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) {
    // Callers also use this function with EXPECT_FALSE. A setup problem is therefore recorded as a
    // test failure of its own, or the false returned here would pass for a rejected signature.
    ADD_FAILURE() << "EVP_DigestVerifyInit";
    return false;
  }
  // Only 1 means that the signature verified; 0 (a mismatch) and negative values (an error, such
  // as a malformed signature) both become false.
  return EVP_DigestVerify(ctx.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

Bytes openssl_sign(EVP_PKEY* key, const EVP_MD* md, const Bytes& message) {
  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The call with a null buffer only reports the largest DER size. For P-256 that is 72 bytes: two
  // integers of at most 2 + 33 bytes, and 2 bytes of sequence header.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
    ADD_FAILURE() << "EVP_DigestSign";
    // 64 zero bytes keep the size callers rely on, yet can't verify, since ECDSA demands r and s
    // of at least 1.
    return Bytes(64);
  }
  Bytes der(len);
  if (EVP_DigestSign(ctx.get(), der.data(), &len, message.data(), message.size()) != 1) {
    ADD_FAILURE() << "EVP_DigestSign";
    return Bytes(64);
  }
  // The signature is often shorter than the bound asked for above; `len` now holds its real size.
  der.resize(len);
  return rs_of(der);
}

Bytes openssl_digest(const EVP_MD* md, const Bytes& message) {
  // Room for the longest digest OpenSSL produces; the vector is cut to the real length afterwards.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(message.data(), message.size(), out.data(), &len, md, nullptr) != 1) {
    ADD_FAILURE() << "EVP_Digest";
  }
  out.resize(len);
  return out;
}

// `md` is the OpenSSL getter itself, called as c.md() when a test needs the hash, so the table can
// pair it with the mechanism without calling OpenSSL during initialisation.
struct EcdsaCase {
  const char* name;
  CK_MECHANISM_TYPE mechanism;
  const EVP_MD* (*md)();
};

// The same P-256 keys serve all rows. ECDSA uses the leftmost 256 bits of a longer hash, so the 64
// bytes of SHA-512 count only with their first 32, and the signature is 64 bytes whichever hash is
// chosen.
const EcdsaCase kEcdsaHashes[] = {
    {"CKM_ECDSA_SHA1", CKM_ECDSA_SHA1, EVP_sha1},
    {"CKM_ECDSA_SHA224", CKM_ECDSA_SHA224, EVP_sha224},
    {"CKM_ECDSA_SHA256", CKM_ECDSA_SHA256, EVP_sha256},
    {"CKM_ECDSA_SHA384", CKM_ECDSA_SHA384, EVP_sha384},
    {"CKM_ECDSA_SHA512", CKM_ECDSA_SHA512, EVP_sha512},
};

// The expected text also gives the digest's size: DigestOutputConventions halves its length, so
// the 40 hex digits of SHA-1 stand for 20 bytes.
struct DigestCase {
  const char* name;
  CK_MECHANISM_TYPE mechanism;
  const EVP_MD* (*md)();
  const char* abc_hex;  // of "abc", as the hash's standard publishes it
};

// The first three hashes work on 64-byte blocks and the last two on 128-byte blocks, which is why
// the tests cut messages at both sizes.
const DigestCase kDigests[] = {
    {"CKM_SHA_1", CKM_SHA_1, EVP_sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"CKM_SHA224", CKM_SHA224, EVP_sha224,
     "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"CKM_SHA256", CKM_SHA256, EVP_sha256,
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"CKM_SHA384", CKM_SHA384, EVP_sha384,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
     "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"CKM_SHA512", CKM_SHA512, EVP_sha512,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
};

// Each test gets new keys, a new store directory and one open session `s`. The helpers all work on
// that session, so an operation that a test leaves active makes the next init of the same kind
// fail.
class Pkcs11MechanismsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p11 = module_functions();
    ASSERT_NE(nullptr, p11) << dlerror();
    // The process id and test name keep test programs that run side by side out of each other's
    // stores.
    dir = std::filesystem::temp_directory_path() /
          ("velquora-p11-mech-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before its permissions change and before the module starts. The handles 11, 12, 13 and 15
    // are distinct across the two files.
    std::ofstream(dir / "key_contents_prv.xml")
        << key_file(rec("ecdsa_prv_device", "11", hex(device.priv)) +
                    rec("ecdh_prv_agree", "12", hex(agree.priv)) +
                    rec("mac_key", "13", hex(ecc_test::random_bytes(32))));
    // Replaces whatever mode the umask gave with 0600, the mode a store keeps its private key file
    // in.
    std::filesystem::permissions(
        dir / "key_contents_prv.xml",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace);
    std::ofstream(dir / "key_contents_pub.xml")
        << key_file(rec("ecdsa_pub_peer", "15", hex(peer.pub)));
    // The files and the variable are in place before C_Initialize, so the module starts on the
    // fixture store.
    ASSERT_EQ(0, ::setenv("VELQUORA_STORE_DIR", dir.c_str(), 1));
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    // The array offered is the single variable `slot`, so its capacity is 1; a second slot would
    // show as CKR_BUFFER_TOO_SMALL instead of being written past it.
    CK_ULONG n = 1;
    ASSERT_EQ(CKR_OK, p11->C_GetSlotList(CK_TRUE, &slot, &n));
    ASSERT_EQ(1u, n);
    // Without CKF_RW_SESSION this is a read-only session: enough to use the stored keys and to
    // derive session objects, but not to create token objects.
    ASSERT_EQ(CKR_OK, p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after a failed assertion in SetUp, hence the null check.
    // Finalizing also drops the sessions still open, and comes before the store's files disappear.
    if (p11 != nullptr) p11->C_Finalize(nullptr);
    ::unsetenv("VELQUORA_STORE_DIR");
    std::filesystem::remove_all(dir);
  }

  // The one object of class `cls` labelled `label`.
  CK_OBJECT_HANDLE object(CK_OBJECT_CLASS cls, const std::string& label) {
    return find_one_object(p11, s, cls, label);
  }

  // The public key of an object as OpenSSL reads its CKA_EC_POINT, a DER
  // OCTET STRING around 04 || X || Y.
  ecc_test::Pkey public_key_of(CK_OBJECT_HANDLE key) {
    // 67 bytes are the whole DER encoding for P-256: tag, length, and a point of 1 + 32 + 32
    // bytes.
    uint8_t point[67] = {};
    CK_ATTRIBUTE a = {CKA_EC_POINT, point, sizeof point};
    EXPECT_EQ(CKR_OK, p11->C_GetAttributeValue(s, key, &a, 1));
    EXPECT_EQ(67u, a.ulValueLen);
    // This 04 is the OCTET STRING tag. The 04 that marks an uncompressed point is point[2], and
    // the length 0x41 between them is 65.
    EXPECT_EQ(0x04, point[0]);
    EXPECT_EQ(0x41, point[1]);
    // Skips the two header bytes and hands over the 65 bytes of the point.
    return ecc_test::peer_public_key(Bytes(point + 2, point + sizeof point));
  }

  // The checks here are EXPECT, since GoogleTest's ASSERT macros need a function returning void.
  // After a failure the caller still gets a 64-byte buffer, which then fails its own verification.
  Bytes sign(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& data) {
    CK_MECHANISM m = {mech, nullptr, 0};
    EXPECT_EQ(CKR_OK, p11->C_SignInit(s, &m, key));
    Bytes sig(64);
    CK_ULONG len = sig.size();
    EXPECT_EQ(CKR_OK,
              p11->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), &len));
    EXPECT_EQ(64u, len);
    return sig;
  }

  // In parts of `part` bytes, the last one shorter.
  Bytes sign_in_parts(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& data,
                      std::size_t part) {
    CK_MECHANISM m = {mech, nullptr, 0};
    EXPECT_EQ(CKR_OK, p11->C_SignInit(s, &m, key));
    // `part` must not be 0, or the loop would not advance. With 300 bytes and parts of 37 there
    // are eight full updates, 296 bytes, and a last one of 4.
    for (std::size_t at = 0; at < data.size(); at += part) {
      const std::size_t n = std::min(part, data.size() - at);
      EXPECT_EQ(CKR_OK, p11->C_SignUpdate(s, const_cast<uint8_t*>(data.data() + at), n));
    }
    Bytes sig(64);
    CK_ULONG len = sig.size();
    EXPECT_EQ(CKR_OK, p11->C_SignFinal(s, sig.data(), &len));
    EXPECT_EQ(64u, len);
    return sig;
  }

  // Starting must succeed, but the verdict is returned unchecked so that callers can expect
  // CKR_SIGNATURE_INVALID. C_Verify ends the operation with either verdict, which lets the next
  // call start another on the same session.
  CK_RV verify(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& sig) {
    CK_MECHANISM m = {mech, nullptr, 0};
    EXPECT_EQ(CKR_OK, p11->C_VerifyInit(s, &m, key));
    return p11->C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(),
                         const_cast<uint8_t*>(sig.data()), sig.size());
  }

  CK_RV verify_in_parts(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& data,
                        std::size_t part, const Bytes& sig) {
    CK_MECHANISM m = {mech, nullptr, 0};
    EXPECT_EQ(CKR_OK, p11->C_VerifyInit(s, &m, key));
    // Empty data gets no update at all: the operation would go from init straight to final.
    for (std::size_t at = 0; at < data.size(); at += part) {
      const std::size_t n = std::min(part, data.size() - at);
      EXPECT_EQ(CKR_OK, p11->C_VerifyUpdate(s, const_cast<uint8_t*>(data.data() + at), n));
    }
    return p11->C_VerifyFinal(s, const_cast<uint8_t*>(sig.data()), sig.size());
  }

  // Returns the code unchecked, because tests also use it where a refusal is expected.
  CK_RV digest_init(CK_MECHANISM_TYPE mech) {
    CK_MECHANISM m = {mech, nullptr, 0};
    return p11->C_DigestInit(s, &m);
  }

  Bytes digest(CK_MECHANISM_TYPE mech, const Bytes& data) {
    EXPECT_EQ(CKR_OK, digest_init(mech));
    CK_ULONG len = 0;
    // The length query does not consume the data or end the operation, so the call below passes
    // the same data again and yields the digest of one copy, not two.
    EXPECT_EQ(CKR_OK,
              p11->C_Digest(s, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &len));
    Bytes out(len);
    EXPECT_EQ(CKR_OK,
              p11->C_Digest(s, const_cast<uint8_t*>(data.data()), data.size(), out.data(), &len));
    out.resize(len);
    return out;
  }

  Bytes digest_in_parts(CK_MECHANISM_TYPE mech, const Bytes& data, std::size_t part) {
    EXPECT_EQ(CKR_OK, digest_init(mech));
    for (std::size_t at = 0; at < data.size(); at += part) {
      const std::size_t n = std::min(part, data.size() - at);
      EXPECT_EQ(CKR_OK, p11->C_DigestUpdate(s, const_cast<uint8_t*>(data.data() + at), n));
    }
    CK_ULONG len = 0;
    // Asks for the length first, as digest() does; the operation stays active until the second
    // C_DigestFinal delivers the bytes.
    EXPECT_EQ(CKR_OK, p11->C_DigestFinal(s, nullptr, &len));
    Bytes out(len);
    EXPECT_EQ(CKR_OK, p11->C_DigestFinal(s, out.data(), &len));
    out.resize(len);
    return out;
  }

  // Whether a digest operation was still active: a second C_DigestInit is
  // refused while one is. Either operation is ended.
  bool digest_active() {
    // The probe changes what it measures: with no operation active it starts one of its own. The
    // C_DigestFinal below ends whichever exists, so the session is left without one and a second
    // call returns false.
    const CK_RV rv = digest_init(CKM_SHA256);
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_OPERATION_ACTIVE) << rv;
    // 64 bytes hold the longest digest here, SHA-512. A shorter buffer could leave the probed
    // operation active.
    uint8_t out[64];
    CK_ULONG len = sizeof out;
    EXPECT_EQ(CKR_OK, p11->C_DigestFinal(s, out, &len));
    return rv == CKR_OPERATION_ACTIVE;
  }

  CK_FUNCTION_LIST* p11 = nullptr;
  std::filesystem::path dir;
  // The store receives the private halves of `device` and `agree`, but only the public half of
  // `peer`. The peer's private key stays with the test, which signs with it through OpenSSL.
  p256peer::KeyPair device = p256peer::generate();
  p256peer::KeyPair agree = p256peer::generate();
  p256peer::KeyPair peer = p256peer::generate();
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE s = 0;
};

// ---- ECDSA with each hash ------------------------------------------------------

TEST_F(Pkcs11MechanismsTest, EcdsaSignaturesOfEachHashVerifyWithOpenSsl) {
  const CK_OBJECT_HANDLE key = object(CKO_PRIVATE_KEY, "ecdsa_prv_device");
  // The public key file has no record of this name: the module offers a public object, under the
  // same label, for the private record.
  const CK_OBJECT_HANDLE own_pub = object(CKO_PUBLIC_KEY, "ecdsa_prv_device");
  const ecc_test::Pkey pub = public_key_of(own_pub);
  ASSERT_TRUE(pub);
  // Longer than a block of SHA-512, so that parts cross blocks.
  const Bytes message = ecc_test::random_bytes(300);
  for (const EcdsaCase& c : kEcdsaHashes) {
    SCOPED_TRACE(c.name);
    const Bytes whole = sign(c.mechanism, key, message);
    EXPECT_TRUE(openssl_verify(pub.get(), c.md(), message, whole));
    // 37 divides neither 64 nor 128, so block boundaries fall inside parts and the module has to
    // carry a partly filled block over.
    const Bytes in_parts = sign_in_parts(c.mechanism, key, message, 37);
    EXPECT_TRUE(openssl_verify(pub.get(), c.md(), message, in_parts));
    EXPECT_EQ(CKR_OK, verify(c.mechanism, own_pub, message, whole));
    // Signed in parts of 37 and verified in parts of 64: where the message is cut must not
    // influence the result.
    EXPECT_EQ(CKR_OK, verify_in_parts(c.mechanism, own_pub, message, 64, in_parts));
    // The hash inside is the mechanism's: no other hash verifies it.
    for (const EcdsaCase& other : kEcdsaHashes) {
      if (other.mechanism == c.mechanism) continue;
      EXPECT_FALSE(openssl_verify(pub.get(), other.md(), message, whole)) << other.name;
      EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(other.mechanism, own_pub, message, whole))
          << other.name;
    }
    // Nor does a tampered signature, nor the signature over other data.
    Bytes tampered = whole;
    // Byte 40 lies in s, which takes bytes 32 to 63; r stays as it was.
    tampered[40] ^= 0x01;
    EXPECT_FALSE(openssl_verify(pub.get(), c.md(), message, tampered));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(c.mechanism, own_pub, message, tampered));
    Bytes other_message = message;
    // Flips a bit in the last of the 300 bytes, so a hash that left out the message's tail would
    // be noticed.
    other_message[299] ^= 0x80;
    EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(c.mechanism, own_pub, other_message, whole));
  }
}

TEST_F(Pkcs11MechanismsTest, OpenSslSignaturesOfEachHashVerifyWithTheModule) {
  const CK_OBJECT_HANDLE pub = object(CKO_PUBLIC_KEY, "ecdsa_pub_peer");
  struct Message {
    const char* name;
    Bytes data;
  };
  const Message messages[] = {
      {"empty", {}},
      {"abc", text_bytes("abc")},
      {"300 bytes", ecc_test::random_bytes(300)},
  };
  for (const EcdsaCase& c : kEcdsaHashes) {
    for (const Message& m : messages) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      const Bytes sig = openssl_sign(peer.pkey.get(), c.md(), m.data);
      EXPECT_EQ(CKR_OK, verify(c.mechanism, pub, m.data, sig));
      // For the empty message verify_in_parts would make no C_VerifyUpdate call, so only the
      // single call is tried with it.
      if (!m.data.empty()) {
        // Parts of 2 split "abc" into 2 + 1 bytes and the long message into 150 updates.
        EXPECT_EQ(CKR_OK, verify_in_parts(c.mechanism, pub, m.data, 2, sig));
      }
      Bytes tampered = sig;
      // Byte 5 lies in r and byte 63, changed further down, is the last of s, so each half is
      // shown to matter.
      tampered[5] ^= 0x10;
      EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(c.mechanism, pub, m.data, tampered));
      // Starts again from the good signature, so that the second change is tested alone.
      tampered = sig;
      tampered[63] ^= 0x01;
      EXPECT_EQ(CKR_SIGNATURE_INVALID, verify(c.mechanism, pub, m.data, tampered));
      // One zero byte more is a different message, even though it looks like padding; the empty
      // message becomes a single 00 here.
      EXPECT_EQ(CKR_SIGNATURE_INVALID,
                verify(c.mechanism, pub, ecc_test::concat(m.data, Bytes{0}), sig));
    }
  }
}

TEST_F(Pkcs11MechanismsTest, MechanismsAreListedWithTheirFlags) {
  CK_ULONG n = 0;
  // The null list asks only for the count, which sizes the vector for the second call.
  ASSERT_EQ(CKR_OK, p11->C_GetMechanismList(slot, nullptr, &n));
  std::vector<CK_MECHANISM_TYPE> list(n);
  ASSERT_EQ(CKR_OK, p11->C_GetMechanismList(slot, list.data(), &n));
  list.resize(n);
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    CK_MECHANISM_INFO info;
  };
  // Prime-field curves, given by name, with uncompressed points: the flags that the ECDSA rows add
  // to signing and verifying.
  constexpr CK_FLAGS kEc = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
  // ECDSA rows have 256 as both smallest and largest key size, since P-256 is the one curve.
  // Digests use no key and report 0 for both.
  const Case cases[] = {
      {"CKM_ECDSA_SHA1", CKM_ECDSA_SHA1, {256, 256, CKF_SIGN | CKF_VERIFY | kEc}},
      {"CKM_ECDSA_SHA224", CKM_ECDSA_SHA224, {256, 256, CKF_SIGN | CKF_VERIFY | kEc}},
      {"CKM_ECDSA_SHA256", CKM_ECDSA_SHA256, {256, 256, CKF_SIGN | CKF_VERIFY | kEc}},
      {"CKM_ECDSA_SHA384", CKM_ECDSA_SHA384, {256, 256, CKF_SIGN | CKF_VERIFY | kEc}},
      {"CKM_ECDSA_SHA512", CKM_ECDSA_SHA512, {256, 256, CKF_SIGN | CKF_VERIFY | kEc}},
      {"CKM_SHA_1", CKM_SHA_1, {0, 0, CKF_DIGEST}},
      {"CKM_SHA224", CKM_SHA224, {0, 0, CKF_DIGEST}},
      {"CKM_SHA256", CKM_SHA256, {0, 0, CKF_DIGEST}},
      {"CKM_SHA384", CKM_SHA384, {0, 0, CKF_DIGEST}},
      {"CKM_SHA512", CKM_SHA512, {0, 0, CKF_DIGEST}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A count of 1 rules out a mechanism listed twice as well as a missing one.
    EXPECT_EQ(1, std::count(list.begin(), list.end(), c.mechanism));
    CK_MECHANISM_INFO info = {};
    ASSERT_EQ(CKR_OK, p11->C_GetMechanismInfo(slot, c.mechanism, &info));
    EXPECT_EQ(c.info.ulMinKeySize, info.ulMinKeySize);
    EXPECT_EQ(c.info.ulMaxKeySize, info.ulMaxKeySize);
    // Compared as a whole: a flag too many fails just as a missing one does.
    EXPECT_EQ(c.info.flags, info.flags);
  }
  // A hash the module lacks, and a digest where a signature is asked for.
  CK_MECHANISM_INFO info;
  EXPECT_EQ(CKR_MECHANISM_INVALID, p11->C_GetMechanismInfo(slot, CKM_MD5, &info));
  CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
  // CKM_SHA256 is a listed mechanism, but one without CKF_SIGN, so C_SignInit must refuse it even
  // with a usable private key.
  EXPECT_EQ(CKR_MECHANISM_INVALID,
            p11->C_SignInit(s, &sha256, object(CKO_PRIVATE_KEY, "ecdsa_prv_device")));
}

// ---- Digests -------------------------------------------------------------------

TEST_F(Pkcs11MechanismsTest, DigestsEqualThePublishedVectorsAndOpenSsl) {
  const Bytes long_message = ecc_test::random_bytes(1000);
  for (const DigestCase& c : kDigests) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.abc_hex, hex(digest(c.mechanism, text_bytes("abc"))));
    // Three updates of one byte each must give the same digest as the single call.
    EXPECT_EQ(c.abc_hex, hex(digest_in_parts(c.mechanism, text_bytes("abc"), 1)));
    EXPECT_EQ(hex(openssl_digest(c.md(), {})), hex(digest(c.mechanism, {})));
    const std::string expected = hex(openssl_digest(c.md(), long_message));
    EXPECT_EQ(expected, hex(digest(c.mechanism, long_message)));
    // Parts of 7 are out of step with the blocks and end with 6 bytes (142 x 7 = 994); 64 and 128
    // are the block sizes themselves; 999 leaves a single byte for the last update.
    for (const std::size_t part :
         {std::size_t{7}, std::size_t{64}, std::size_t{128}, std::size_t{999}}) {
      SCOPED_TRACE("parts of " + std::to_string(part));
      EXPECT_EQ(expected, hex(digest_in_parts(c.mechanism, long_message, part)));
    }
    // Empty parts change nothing.
    ASSERT_EQ(CKR_OK, digest_init(c.mechanism));
    // Gives the first empty update a valid address; the second passes null. Both come before the
    // data, so any effect on the hash state would change the digest.
    uint8_t none = 0;
    ASSERT_EQ(CKR_OK, p11->C_DigestUpdate(s, &none, 0));
    ASSERT_EQ(CKR_OK, p11->C_DigestUpdate(s, nullptr, 0));
    ASSERT_EQ(CKR_OK, p11->C_DigestUpdate(s, const_cast<uint8_t*>(long_message.data()),
                                          long_message.size()));
    Bytes out(64);
    CK_ULONG len = out.size();
    ASSERT_EQ(CKR_OK, p11->C_DigestFinal(s, out.data(), &len));
    out.resize(len);
    EXPECT_EQ(expected, hex(out));
  }
}

// A null buffer asks for the length and a short one gets
// CKR_BUFFER_TOO_SMALL and the length, both keeping the operation; every
// other outcome ends it.
TEST_F(Pkcs11MechanismsTest, DigestOutputConventions) {
  const Bytes abc = text_bytes("abc");
  uint8_t* data = const_cast<uint8_t*>(abc.data());
  for (const DigestCase& c : kDigests) {
    SCOPED_TRACE(c.name);
    const std::size_t size = std::strlen(c.abc_hex) / 2;
    for (const bool single : {true, false}) {
      SCOPED_TRACE(single ? "C_Digest" : "C_DigestFinal");
      ASSERT_EQ(CKR_OK, digest_init(c.mechanism));
      // C_Digest takes its data with the call and is refused once an update was made, so only the
      // C_DigestFinal round feeds the data beforehand.
      if (!single) {
        ASSERT_EQ(CKR_OK, p11->C_DigestUpdate(s, data, abc.size()));
      }
      // Lets the same steps run through either call. C_Digest gets the data again each time, and
      // the final digest shows that the earlier attempts did not add it to the hash.
      const auto out = [&](uint8_t* buf, CK_ULONG* len) {
        return single ? p11->C_Digest(s, data, abc.size(), buf, len)
                      : p11->C_DigestFinal(s, buf, len);
      };
      CK_ULONG len = 0;
      ASSERT_EQ(CKR_OK, out(nullptr, &len));
      EXPECT_EQ(size, len);
      // One byte more than the digest, filled with 0xee, so that a write into the short buffer or
      // past the digest's end shows.
      Bytes buf(size + 1, 0xee);
      // One byte short, 19 for SHA-1. The refusal must correct `len` to the full size and leave
      // the buffer alone.
      len = size - 1;
      EXPECT_EQ(CKR_BUFFER_TOO_SMALL, out(buf.data(), &len));
      EXPECT_EQ(size, len);
      EXPECT_EQ(Bytes(size + 1, 0xee), buf) << "written into a short buffer";
      // A length of 0 with a real buffer is a buffer that is too short, not a length query: only a
      // null pointer asks for the length.
      len = 0;
      EXPECT_EQ(CKR_BUFFER_TOO_SMALL, out(buf.data(), &len));
      // More room than needed is accepted, and `len` comes back as the digest's own size.
      len = size + 1;
      ASSERT_EQ(CKR_OK, out(buf.data(), &len));
      EXPECT_EQ(size, len);
      EXPECT_EQ(c.abc_hex, hex(buf.data(), size));
      EXPECT_EQ(0xee, buf[size]);
      EXPECT_FALSE(digest_active());
    }
  }
}

TEST_F(Pkcs11MechanismsTest, DigestArgumentsAndStatesGetTheirCodes) {
  // The cases capture `buf` and `n` by reference and run later, in the loop, so `n` holds whatever
  // the previous case left. Cases whose outcome needs a particular length set it themselves.
  uint8_t buf[64] = {};
  CK_ULONG n = sizeof buf;
  uint8_t param = 0;
  // A parameter pointer with length 0: the module is expected to refuse it although there are no
  // bytes to read.
  CK_MECHANISM null_param_len = {CKM_SHA256, &param, 0};
  CK_MECHANISM with_param = {CKM_SHA256, &param, 1};
  CK_MECHANISM hmac = {CKM_SHA256_HMAC, nullptr, 0};
  CK_MECHANISM md5 = {CKM_MD5, nullptr, 0};
  struct Case {
    const char* name;
    std::function<CK_RV()> call;
    CK_RV expected;
    bool active_after;  // whether a digest operation is active after the call
  };
  // Wraps a call so that a SHA-384 digest is begun just before it. `call` is captured by value,
  // because the function object passed in is a temporary that is gone by the time the case runs.
  const auto started = [&](const std::function<CK_RV()>& call) {
    return [this, call] {
      EXPECT_EQ(CKR_OK, digest_init(CKM_SHA384));
      return call();
    };
  };
  // Like `started`, but with three bytes already hashed, which puts the operation on the
  // multi-part path where C_Digest is no longer allowed.
  const auto updated = [&](const std::function<CK_RV()>& call) {
    return [this, call] {
      EXPECT_EQ(CKR_OK, digest_init(CKM_SHA384));
      uint8_t part[3] = {1, 2, 3};
      EXPECT_EQ(CKR_OK, p11->C_DigestUpdate(s, part, sizeof part));
      return call();
    };
  };
  const Case cases[] = {
      {"init, null mechanism", [&] { return p11->C_DigestInit(s, nullptr); }, CKR_ARGUMENTS_BAD,
       false},
      {"init, a signing mechanism", [&] { return p11->C_DigestInit(s, &hmac); },
       CKR_MECHANISM_INVALID, false},
      {"init, MD5", [&] { return p11->C_DigestInit(s, &md5); }, CKR_MECHANISM_INVALID, false},
      {"init, a parameter", [&] { return p11->C_DigestInit(s, &with_param); },
       CKR_MECHANISM_PARAM_INVALID, false},
      {"init, a parameter of no length", [&] { return p11->C_DigestInit(s, &null_param_len); },
       CKR_MECHANISM_PARAM_INVALID, false},
      {"init, unknown session",
       [&] {
         CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
         return p11->C_DigestInit(9999, &m);
       },
       CKR_SESSION_HANDLE_INVALID, false},
      {"init twice", started([&] { return digest_init(CKM_SHA256); }), CKR_OPERATION_ACTIVE, true},
      {"digest without init", [&] { return p11->C_Digest(s, buf, 1, buf, &n); },
       CKR_OPERATION_NOT_INITIALIZED, false},
      {"update without init", [&] { return p11->C_DigestUpdate(s, buf, 1); },
       CKR_OPERATION_NOT_INITIALIZED, false},
      {"final without init", [&] { return p11->C_DigestFinal(s, buf, &n); },
       CKR_OPERATION_NOT_INITIALIZED, false},
      {"digest key without init", [&] { return p11->C_DigestKey(s, 1); },
       CKR_OPERATION_NOT_INITIALIZED, false},
      {"digest, null length", started([&] { return p11->C_Digest(s, buf, 1, buf, nullptr); }),
       CKR_ARGUMENTS_BAD, false},
      {"digest, null data with length", started([&] {
         n = sizeof buf;
         return p11->C_Digest(s, nullptr, 1, buf, &n);
       }),
       CKR_ARGUMENTS_BAD, false},
      {"digest after update", updated([&] {
         n = sizeof buf;
         return p11->C_Digest(s, buf, 1, buf, &n);
       }),
       CKR_OPERATION_ACTIVE, false},
      {"digest after update, length query",
       updated([&] { return p11->C_Digest(s, buf, 1, nullptr, &n); }), CKR_OPERATION_ACTIVE, false},
      {"update, null part with length", started([&] { return p11->C_DigestUpdate(s, nullptr, 1); }),
       CKR_ARGUMENTS_BAD, false},
      {"final, null length", updated([&] { return p11->C_DigestFinal(s, buf, nullptr); }),
       CKR_ARGUMENTS_BAD, false},
      {"digest key, unknown handle", started([&] { return p11->C_DigestKey(s, 99999); }),
       CKR_KEY_HANDLE_INVALID, false},
      {"digest key, the HMAC key",
       updated([&] { return p11->C_DigestKey(s, object(CKO_SECRET_KEY, "mac_key")); }),
       CKR_KEY_INDIGESTIBLE, false},
      {"digest key, a private key",
       started([&] { return p11->C_DigestKey(s, object(CKO_PRIVATE_KEY, "ecdsa_prv_device")); }),
       CKR_KEY_INDIGESTIBLE, false},
      {"digest key, a public key",
       started([&] { return p11->C_DigestKey(s, object(CKO_PUBLIC_KEY, "ecdsa_pub_peer")); }),
       CKR_KEY_INDIGESTIBLE, false},
      {"digest key, an extractable session secret", started([&] {
         // ECDH takes the other side's point as 04 || X || Y, 65 bytes, while peer.pub holds only
         // the 64 bytes of X || Y.
         const Bytes point = ecc_test::concat(Bytes{0x04}, peer.pub);
         CK_ECDH1_DERIVE_PARAMS params = {CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(point.size()),
                                          const_cast<uint8_t*>(point.data())};
         CK_MECHANISM m = {CKM_ECDH1_DERIVE, &params, sizeof params};
         CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
         // Extractable and not sensitive, so the client may read this secret's value; C_DigestKey
         // must refuse even such a key.
         CK_ATTRIBUTE tmpl[] = {{CKA_EXTRACTABLE, &yes, 1}, {CKA_SENSITIVE, &no, 1}};
         CK_OBJECT_HANDLE secret = CK_INVALID_HANDLE;
         EXPECT_EQ(CKR_OK, p11->C_DeriveKey(s, &m, object(CKO_PRIVATE_KEY, "ecdh_prv_agree"), tmpl,
                                            2, &secret));
         return p11->C_DigestKey(s, secret);
       }),
       CKR_KEY_INDIGESTIBLE, false},
      {"length query keeps the operation",
       started([&] { return p11->C_Digest(s, buf, 1, nullptr, &n); }), CKR_OK, true},
      {"short buffer keeps the operation", updated([&] {
         // One less than the 48 bytes of SHA-384.
         n = 47;
         return p11->C_DigestFinal(s, buf, &n);
       }),
       CKR_BUFFER_TOO_SMALL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call must come before digest_active(), which ends any operation left over, so that the
    // next case starts with none.
    EXPECT_EQ(c.expected, c.call());
    EXPECT_EQ(c.active_after, digest_active());
  }
}

// A session digests, signs and verifies at once: the operations are apart.
TEST_F(Pkcs11MechanismsTest, DigestingBesideSigning) {
  const CK_OBJECT_HANDLE key = object(CKO_PRIVATE_KEY, "ecdsa_prv_device");
  const CK_OBJECT_HANDLE own_pub = object(CKO_PUBLIC_KEY, "ecdsa_prv_device");
  const Bytes message = text_bytes("digested and signed in the same session");
  uint8_t* data = const_cast<uint8_t*>(message.data());
  CK_MECHANISM ecdsa = {CKM_ECDSA_SHA384, nullptr, 0};
  // All three operations use SHA-384, so a hash state shared between them would give wrong results
  // instead of an error.
  ASSERT_EQ(CKR_OK, digest_init(CKM_SHA384));
  ASSERT_EQ(CKR_OK, p11->C_SignInit(s, &ecdsa, key));
  ASSERT_EQ(CKR_OK, p11->C_VerifyInit(s, &ecdsa, own_pub));
  // The digest gets 10 bytes, then the signature its whole message, then the digest the remainder.
  // The digest comes out right only if the signature's data stayed out of it.
  ASSERT_EQ(CKR_OK, p11->C_DigestUpdate(s, data, 10));
  ASSERT_EQ(CKR_OK, p11->C_SignUpdate(s, data, message.size()));
  ASSERT_EQ(CKR_OK, p11->C_DigestUpdate(s, data + 10, message.size() - 10));
  Bytes sig(64);
  CK_ULONG len = sig.size();
  ASSERT_EQ(CKR_OK, p11->C_SignFinal(s, sig.data(), &len));
  ASSERT_EQ(CKR_OK, p11->C_VerifyUpdate(s, data, message.size()));
  EXPECT_EQ(CKR_OK, p11->C_VerifyFinal(s, sig.data(), sig.size()));
  Bytes out(48);
  len = out.size();
  ASSERT_EQ(CKR_OK, p11->C_DigestFinal(s, out.data(), &len));
  EXPECT_EQ(hex(openssl_digest(EVP_sha384(), message)), hex(out));
  // A closed session's operation goes with it.
  ASSERT_EQ(CKR_OK, digest_init(CKM_SHA256));
  // Closes the fixture's own session. TearDown does not use `s`, so no other has to be opened in
  // its place.
  ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
  // The code names the session, not a missing operation: the handle is checked even though a
  // digest was active when it closed.
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11->C_DigestFinal(s, out.data(), &len));
}

// ---- Random numbers --------------------------------------------------------------

// Whether `b` looks filled with random bytes: no run of 16 zero bytes (a
// chance below 2^-100 for random data of these sizes), and no 4 KiB that
// repeat the first.
void expect_random(const Bytes& b) {
  std::size_t longest = 0, run = 0;
  // `run` counts the zero bytes up to the current one and drops to 0 at any other byte; `longest`
  // keeps its peak. The bytes 00 00 05 00 give a longest run of 2.
  for (const uint8_t byte : b) {
    run = byte == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 16u);
  constexpr std::size_t kChunk = 4096;
  // Compares whole chunks with the first one only, so buffers below 8 KiB skip the loop; 1 MiB
  // takes 255 comparisons. It catches a generator that fills one chunk and copies it onward.
  for (std::size_t at = kChunk; at + kChunk <= b.size(); at += kChunk) {
    if (std::memcmp(b.data(), b.data() + at, kChunk) == 0) {
      ADD_FAILURE() << "bytes at " << at << " repeat the first " << kChunk;
      return;
    }
  }
}

// Changed inside a signal handler and read by the test's thread between calls, hence atomic.
std::atomic<int> signals_caught{0};

extern "C" void count_signal(int) { ++signals_caught; }

TEST_F(Pkcs11MechanismsTest, RandomBytesFillTheBuffer) {
  CK_TOKEN_INFO token;
  ASSERT_EQ(CKR_OK, p11->C_GetTokenInfo(slot, &token));
  EXPECT_NE(0u, token.flags & CKF_RNG);

  Bytes a(32), b(32);
  ASSERT_EQ(CKR_OK, p11->C_GenerateRandom(s, a.data(), a.size()));
  ASSERT_EQ(CKR_OK, p11->C_GenerateRandom(s, b.data(), b.size()));
  EXPECT_NE(hex(a), hex(b));
  // A buffer still all zero would mean that nothing was written, which the comparison of `a` with
  // `b` alone could miss.
  EXPECT_NE(Bytes(32), a);
  Bytes big(std::size_t{1} << 20);
  ASSERT_EQ(CKR_OK, p11->C_GenerateRandom(s, big.data(), big.size()));
  expect_random(big);

  // Any length, 0 included; a null buffer only for none.
  uint8_t untouched[4] = {1, 2, 3, 4};
  EXPECT_EQ(CKR_OK, p11->C_GenerateRandom(s, untouched, 0));
  EXPECT_EQ(Bytes({1, 2, 3, 4}), Bytes(untouched, untouched + 4));
  EXPECT_EQ(CKR_OK, p11->C_GenerateRandom(s, nullptr, 0));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_GenerateRandom(s, nullptr, 1));
  uint8_t one = 0;
  EXPECT_EQ(CKR_OK, p11->C_GenerateRandom(s, &one, 1));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11->C_GenerateRandom(9999, a.data(), a.size()));

  // The kernel's pool takes no seed from a client.
  EXPECT_EQ(CKR_RANDOM_SEED_NOT_SUPPORTED, p11->C_SeedRandom(s, a.data(), a.size()));
  EXPECT_EQ(CKR_RANDOM_SEED_NOT_SUPPORTED, p11->C_SeedRandom(s, nullptr, 0));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_SeedRandom(s, nullptr, 1));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11->C_SeedRandom(9999, a.data(), a.size()));
}

// A signal that arrives while getrandom(2) fills a large buffer ends the
// call early, with part of the buffer filled (or none, EINTR): the module
// asks again for the rest. The handler is installed without SA_RESTART.
TEST_F(Pkcs11MechanismsTest, RandomBytesFillTheBufferThroughSignals) {
  // The empty initialiser leaves sa_flags at 0; `before` keeps the old handler for the end of the
  // test.
  struct sigaction action = {}, before = {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &action, &before));
  // pthread_kill with this id delivers the signal to the thread that is inside C_GenerateRandom;
  // one sent to the process could land on the interrupting thread.
  const pthread_t caller = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      ::pthread_kill(caller, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // 16 MiB, so that filling it lasts long enough for signals sent about every 200 microseconds to
  // arrive meanwhile.
  Bytes big(std::size_t{16} << 20);
  int interrupted_calls = 0;
  // Stops after two calls that saw a signal, and after five attempts in any case, since the timing
  // can't be forced.
  for (int attempt = 0; attempt < 5 && interrupted_calls < 2; ++attempt) {
    // Clears the previous attempt's bytes. Otherwise a part that the module left unfilled would
    // still look random.
    std::fill(big.begin(), big.end(), 0);
    const int caught = signals_caught;
    ASSERT_EQ(CKR_OK, p11->C_GenerateRandom(s, big.data(), big.size()));
    if (signals_caught != caught) ++interrupted_calls;
    expect_random(big);
  }
  // The sender must be stopped and joined before the old handler returns: the default action of
  // SIGUSR1 ends the process.
  done = true;
  interrupter.join();
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &before, nullptr));
  // Without a single interrupted call the checks above would have shown nothing about signals, so
  // that counts as a failure.
  EXPECT_GT(interrupted_calls, 0) << "no signal came during a call";
}

}  // namespace
