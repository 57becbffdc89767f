// Fuzz target: P-256 decoding of public keys, hashes and signatures that
// come from peers.
//
// Input: a flags byte, 65 key bytes (the key is 65 bytes long when its
// first byte is 0x04 and 33 bytes otherwise, and is passed in an allocation
// of exactly that length), a 32-byte hash, a 64-byte signature, a 32-byte
// private key, a 4-byte bit index, then the message. Every verdict, shared
// secret and session key is compared with OpenSSL's, used directly as an
// independent peer; the key driver's verification runs with keys loaded
// from a key file written from the same bytes.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ecc.h"
#include "ecc/test_support.h"
#include "fuzz_support.h"
#include "fuzz_workdir.h"
#include "velquora_key_driver.h"

namespace {

using ecc_test::Bytes;
using velquora_fuzz::ExactBuffer;
using velquora_fuzz::Reader;

constexpr char kUid[] = "0123456789abcdef0123456789abcdef";
constexpr uint8_t kRunDriver = 0x01;
constexpr uint8_t kSignFirst = 0x02;

// OpenSSL's verdict on a key as the library reads it: 0x04 means X then Y,
// any other first byte is read by its low bit as 0x02 or 0x03.
ecc_test::Pkey openssl_key(const Bytes& key) {
  Bytes sec1 = key;
  if (sec1[0] != 0x04) sec1[0] = static_cast<uint8_t>(0x02 | (sec1[0] & 1));
  return ecc_test::peer_public_key(sec1);
}

bool openssl_verifies(const Bytes& key, const Bytes& hash, const Bytes& sig) {
  const ecc_test::Pkey pkey = openssl_key(key);
  return pkey && ecc_test::peer_verify(pkey.get(), hash, sig);
}

bool scalar_in_range(const Bytes& d) { return d != Bytes(32, 0) && ecc_test::mod_n(d) == d; }

// X coordinate of d*Q as OpenSSL computes it; empty when it refuses.
Bytes openssl_secret(const Bytes& d, const Bytes& key) {
  if (!scalar_in_range(d) || !openssl_key(key)) return {};
  Bytes sec1 = key;
  if (sec1[0] != 0x04) sec1[0] = static_cast<uint8_t>(0x02 | (sec1[0] & 1));
  const Bytes product = ecc_test::peer_multiply(d, sec1, false);
  if (product.size() != 65) return {};
  return Bytes(product.begin() + 1, product.begin() + 33);
}

int verify_exact(const Bytes& key, const Bytes& hash, const Bytes& sig) {
  ExactBuffer k(key.size());
  std::memcpy(k.get(), key.data(), key.size());
  return ecdsa_verify(k.get(), hash.data(), sig.data());
}

void check_verify(const Bytes& key, const Bytes& hash, const Bytes& sig) {
  const int ours = verify_exact(key, hash, sig);
  FUZZ_CHECK(ours == 0 || ours == 1);
  FUZZ_CHECK((ours == 1) == openssl_verifies(key, hash, sig));
}

void check_shared_secret(const Bytes& key, const Bytes& d) {
  ExactBuffer k(key.size());
  std::memcpy(k.get(), key.data(), key.size());
  ExactBuffer secret(32);
  const int rc = ecdh_shared_secret(k.get(), d.data(), secret.get());
  const Bytes expected = openssl_secret(d, key);
  if (expected.empty()) {
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(secret.untouched());
  } else {
    FUZZ_CHECK(rc == 1);
    FUZZ_CHECK(std::memcmp(secret.get(), expected.data(), 32) == 0);
  }
}

// A signature of ours verifies under both forms of the key, for us and for
// OpenSSL; with one bit of hash or signature changed, both agree again.
void check_sign_then_verify(const Bytes& d, Bytes hash, uint32_t bit) {
  if (!scalar_in_range(d)) return;
  Bytes sig(64);
  FUZZ_CHECK(ecdsa_sign(d.data(), hash.data(), sig.data()) == 1);
  const Bytes uncompressed = ecc_test::peer_public_of(d, false);
  const Bytes compressed = ecc_test::peer_public_of(d, true);
  FUZZ_CHECK(verify_exact(uncompressed, hash, sig) == 1);
  FUZZ_CHECK(verify_exact(compressed, hash, sig) == 1);
  FUZZ_CHECK(openssl_verifies(uncompressed, hash, sig));
  bit %= 8 * (32 + 64);
  uint8_t& byte = bit < 8 * 32 ? hash[bit / 8] : sig[bit / 8 - 32];
  byte = static_cast<uint8_t>(byte ^ (1u << (bit % 8)));
  check_verify(bit % 2 ? compressed : uncompressed, hash, sig);
}

std::string hex(const uint8_t* p, std::size_t n) { return ecc_test::hex(p, n); }

// One record of the fixture uid.
std::string record(const char* key_name, const char* handle, const std::string& key_text) {
  return "  <key_content><uid>" + std::string(kUid) + "</uid><key_name>" + key_name +
         "</key_name><handle>" + handle + "</handle><key>" + key_text + "</key></key_content>\n";
}

std::string key_file(const std::string& records) {
  return "<?xml version=\"1.0\"?>\n<keys>\n" + records + "</keys>\n";
}

// The key driver with keys loaded from key files: the verification key is
// the 64 bytes after the first key byte, the signing and ECDH keys `d`.
void check_driver(const Bytes& raw, const Bytes& sig, const Bytes& d, const Bytes& message) {
  // An empty message still comes with a pointer.
  const uint8_t nothing = 0;
  const uint8_t* const msg_buf = message.empty() ? &nothing : message.data();
  const auto msg_len = static_cast<uint32_t>(message.size());
  const Bytes xy(raw.begin() + 1, raw.end());
  const Bytes key = ecc_test::concat(Bytes{0x04}, xy);
  velquora_fuzz::write_file("key_contents_pub.xml",
                            key_file(record("ECDSA_DS_PuK", "1", hex(xy.data(), 64))));
  velquora_fuzz::write_file("key_contents_prv.xml",
                            key_file(record("ecdsa_prv", "2", hex(d.data(), 32)) +
                                     record("ecdh_prv", "3", hex(d.data(), 32))));

  uint8_t context_buf[sizeof(void*)] = {};
  FUZZ_CHECK(key_lib_open(kUid, nullptr, nullptr, context_buf) == KeyLibrary_OK);
  FUZZ_CHECK(set_ecdsa_verification_key(context_buf, true) == KeyLibrary_OK);
  const Bytes digest =
      ecc_test::sha256(std::string_view(reinterpret_cast<const char*>(msg_buf), msg_len));
  bool verified = !openssl_verifies(key, digest, sig);
  FUZZ_CHECK(verify_ecdsa_signature(context_buf, msg_buf, msg_len, sig.data(), &verified) ==
             KeyLibrary_OK);
  FUZZ_CHECK(verified == openssl_verifies(key, digest, sig));

  FUZZ_CHECK(set_ecdsa_signing_key(context_buf, true) == KeyLibrary_OK);
  Bytes own_sig(64, 0);
  const KeyLibraryErrorCode signed_rc =
      generate_ecdsa_signature(context_buf, msg_buf, msg_len, own_sig.data());
  if (scalar_in_range(d)) {
    FUZZ_CHECK(signed_rc == KeyLibrary_OK);
    FUZZ_CHECK(openssl_verifies(ecc_test::peer_public_of(d, false), digest, own_sig));
  } else {
    FUZZ_CHECK(signed_rc == KeyLibrary_CRYPTO);
  }

  // ECDH session key from the peer key X || Y and the stored "ecdh_prv".
  const uint8_t counter[6] = {msg_buf[0], 1, 2, 3, 4, 5};
  const uint32_t counter_len = 1 + msg_len % 6;
  const KeyLibraryErrorCode derived =
      derive_ecdh_session_key(context_buf, xy.data(), counter, counter_len, true);
  const Bytes secret = openssl_secret(d, key);
  if (secret.empty()) {
    FUZZ_CHECK(derived == KeyLibrary_CRYPTO);
  } else {
    FUZZ_CHECK(derived == KeyLibrary_OK);
    uint8_t expected[32];
    unsigned int expected_len = 0;
    FUZZ_CHECK(HMAC(EVP_sha256(), secret.data(), 32, counter, counter_len, expected,
                    &expected_len) != nullptr);
    KeyLibraryContext ctx;
    std::memcpy(&ctx, context_buf, sizeof ctx);
    FUZZ_CHECK(ctx->hmac_session_key != nullptr &&
               std::memcmp(ctx->hmac_session_key, expected, 32) == 0);
  }
  FUZZ_CHECK(key_lib_close(context_buf) == KeyLibrary_OK);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velquora_fuzz::enter_workdir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const uint8_t flags = in.byte();
  Bytes raw(65);
  in.bytes(raw.data(), raw.size());
  Bytes hash(32), sig(64), d(32);
  in.bytes(hash.data(), hash.size());
  in.bytes(sig.data(), sig.size());
  in.bytes(d.data(), d.size());
  const uint32_t bit = in.u32();
  const std::vector<uint8_t> rest = in.rest();
  const Bytes msg(rest.begin(), rest.end());

  const Bytes key(raw.begin(), raw.begin() + (raw[0] == 0x04 ? 65 : 33));
  check_verify(key, hash, sig);
  check_shared_secret(key, d);
  if (flags & kSignFirst) check_sign_then_verify(d, hash, bit);
  if (flags & kRunDriver) check_driver(raw, sig, d, msg);
  return 0;
}
