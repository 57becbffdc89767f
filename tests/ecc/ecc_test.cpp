// The four P-256 functions against published vectors and against OpenSSL.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ecc.h"
#include "ecc/test_support.h"
#include "ecc/vectors.h"

namespace ecc_test {
namespace {

// Rounds of the tests with random keys; each round takes a fresh key, so both parities of Y are
// likely to occur.
constexpr int kRounds = 16;

// Both forms of a public key, as OpenSSL encodes them.
struct KeyForms {
  Bytes uncompressed;
  Bytes compressed;
};
// Takes the 65-byte form and lets OpenSSL derive the 33-byte one, so the compressed form does not
// depend on the code under test.
KeyForms forms_of(const Bytes& uncompressed) {
  return {uncompressed, peer_recode(uncompressed, true)};
}
struct NamedForm {
  const char* name;
  Bytes key;
};
// Pairs each form with a label for the failure trace, so that a test can loop over both encodings
// of one key.
std::vector<NamedForm> named(const KeyForms& k) {
  return {{"uncompressed", k.uncompressed}, {"compressed", k.compressed}};
}

KeyForms rfc6979_key() {
  return forms_of(0x04 + concat(unhex(kRfc6979Ux), unhex(kRfc6979Uy)));
}

// No lengths are passed: the first byte of the key decides how much is read. A key starting with
// 0x04 must have 65 bytes, any other 33.
int verify(const Bytes& key, const Bytes& hash, const Bytes& sig) {
  return ecdsa_verify(key.data(), hash.data(), sig.data());
}

// Our secret, or the sentinel when the function returned 0 (it must not
// have written then).
struct EcdhResult {
  int result;
  Bytes secret;
};
EcdhResult ecdh(const Bytes& key, const Bytes& d) {
  Bytes secret = sentinel(ECC_P256_BYTES);
  const int result = ecdh_shared_secret(key.data(), d.data(), secret.data());
  return {result, secret};
}

struct SignResult {
  int result;
  Bytes signature;
};
// The buffer starts as the sentinel, so tests of refused keys can check that nothing was written.
SignResult sign(const Bytes& d, const Bytes& hash) {
  Bytes sig = sentinel(ECC_P256_SIGNATURE_BYTES);
  const int result = ecdsa_sign(d.data(), hash.data(), sig.data());
  return {result, sig};
}

struct MadeKey {
  Bytes pub;
  Bytes priv;
};
MadeKey make_key() {
  MadeKey k{Bytes(ECC_P256_COMPRESSED_BYTES), Bytes(ECC_P256_BYTES)};
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns one.
  EXPECT_EQ(1, ecc_make_key(k.pub.data(), k.priv.data()));
  return k;
}

// Works on its own copy and flips the lowest bit of byte `i`, the smallest change that byte can
// have.
Bytes flipped(Bytes b, std::size_t i) {
  b[i] ^= 0x01;
  return b;
}

// ---- Published vectors ---------------------------------------------------

TEST(EcdsaVerify, AcceptsRfc6979Signatures) {
  const KeyForms key = rfc6979_key();
  // OpenSSL checks each vector before our function does, so a mistake in the table is not taken
  // for one in ecdsa_verify.
  const Pkey peer = peer_public_key(key.uncompressed);
  ASSERT_TRUE(peer);
  for (const auto& c : kRfc6979Sha256) {
    const Bytes hash = sha256(c.message);
    const Bytes sig = concat(unhex(c.r), unhex(c.s));
    ASSERT_TRUE(peer_verify(peer.get(), hash, sig)) << "vector transcribed wrongly: " << c.message;
    for (const auto& form : named(key)) {
      SCOPED_TRACE(std::string(c.message) + ", " + form.name);
      EXPECT_EQ(1, verify(form.key, hash, sig));
    }
  }
}

// Covers 64 signature bytes, 32 hash bytes and the key bytes, for both forms of the key.
TEST(EcdsaVerify, RejectsRfc6979SignatureWithAnyByteChanged) {
  const KeyForms key = rfc6979_key();
  for (const auto& c : kRfc6979Sha256) {
    const Bytes hash = sha256(c.message);
    const Bytes sig = concat(unhex(c.r), unhex(c.s));
    for (const auto& form : named(key)) {
      SCOPED_TRACE(std::string(c.message) + ", " + form.name);
      for (std::size_t i = 0; i < sig.size(); ++i) {
        EXPECT_EQ(0, verify(form.key, hash, flipped(sig, i))) << "signature byte " << i;
      }
      for (std::size_t i = 0; i < hash.size(); ++i) {
        EXPECT_EQ(0, verify(form.key, flipped(hash, i), sig)) << "hash byte " << i;
      }
      // Byte 0 of the uncompressed form would turn it into a compressed key.
      for (std::size_t i = form.key.size() == 65 ? 1 : 0; i < form.key.size(); ++i) {
        // 0x04 flipped is 0x05, read as a compressed key with odd Y, which would be the same key
        // whenever Y is odd. For the compressed form byte 0 is included: 0x02 and 0x03 swap, which
        // selects the negated point, and the signature must fail.
        EXPECT_EQ(0, verify(flipped(form.key, i), hash, sig)) << "key byte " << i;
      }
    }
  }
}

// Here the nonce is random, so the signature differs from the published one; it can only be
// verified, by OpenSSL and by ecdsa_verify.
TEST(EcdsaSign, SignsWithTheRfc6979KeyVerifiably) {
  const KeyForms key = rfc6979_key();
  const Pkey peer = peer_public_key(key.compressed);
  ASSERT_TRUE(peer);
  for (const auto& c : kRfc6979Sha256) {
    SCOPED_TRACE(c.message);
    const Bytes hash = sha256(c.message);
    const SignResult s = sign(unhex(kRfc6979X), hash);
    ASSERT_EQ(1, s.result);
    EXPECT_TRUE(peer_verify(peer.get(), hash, s.signature)) << hex(s.signature);
    for (const auto& form : named(key)) EXPECT_EQ(1, verify(form.key, hash, s.signature));
  }
}

// The first two rows are the two sides of one exchange and must meet in the same secret. The last
// two use the base point as the peer, so the secret is the X coordinate of the private key's own
// public key.
TEST(EcdhSharedSecret, MatchesRfc5903AndRfc6979Values) {
  struct Case {
    const char* name;
    const char* d;
    KeyForms peer;
    const char* secret;
  };
  const Case cases[] = {
      {"RFC 5903 initiator: i with gr", kRfc5903I,
       forms_of(0x04 + concat(unhex(kRfc5903Grx), unhex(kRfc5903Gry))), kRfc5903Girx},
      {"RFC 5903 responder: r with gi", kRfc5903R,
       forms_of(0x04 + concat(unhex(kRfc5903Gix), unhex(kRfc5903Giy))), kRfc5903Girx},
      {"RFC 5903 public value: i with G", kRfc5903I, forms_of(base_point(false)), kRfc5903Gix},
      {"RFC 6979 public key: x with G", kRfc6979X, forms_of(base_point(false)), kRfc6979Ux},
  };
  for (const auto& c : cases) {
    for (const auto& form : named(c.peer)) {
      SCOPED_TRACE(std::string(c.name) + ", " + form.name);
      // The private key is given as hex in the table; the result is only the 32-byte X coordinate
      // of the product.
      const EcdhResult r = ecdh(form.key, unhex(c.d));
      EXPECT_EQ(1, r.result);
      EXPECT_EQ(hex(unhex(c.secret)), hex(r.secret));
    }
  }
}

// ---- OpenSSL as a peer ---------------------------------------------------

TEST(EccMakeKey, KeyPairIsOpenSslsPublicKeyOfThePrivateKey) {
  const Bytes n = unhex(kN);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const MadeKey k = make_key();
    EXPECT_TRUE(k.pub[0] == 0x02 || k.pub[0] == 0x03) << hex(k.pub);
    // Together with the next check this is the valid range of a private key, 1 to n - 1.
    EXPECT_NE(Bytes(ECC_P256_BYTES), k.priv);
    EXPECT_LT(k.priv, n);  // same length, big-endian: byte order is numeric order
    // OpenSSL computes the public key from the private one again, so the two halves are shown to
    // belong together.
    EXPECT_EQ(hex(peer_public_of(k.priv, true)), hex(k.pub));
  }
}

TEST(EcdsaSign, OurSignaturesVerifyUnderOpenSslAndOurs) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const PeerKey key = peer_generate();
    const Bytes hash = random_bytes(32);
    const SignResult s = sign(key.priv, hash);
    ASSERT_EQ(1, s.result);
    // The braces build a KeyForms in its field order, uncompressed first; swapped values would be
    // labelled wrongly.
    for (const auto& form : named({key.pub_uncompressed, key.pub_compressed})) {
      SCOPED_TRACE(form.name);
      const Pkey peer = peer_public_key(form.key);
      ASSERT_TRUE(peer);
      EXPECT_TRUE(peer_verify(peer.get(), hash, s.signature));
      EXPECT_EQ(1, verify(form.key, hash, s.signature));
    }
  }
}

// The opposite direction of the test before: OpenSSL signs and our function verifies.
TEST(EcdsaVerify, AcceptsOpenSslSignaturesAndRejectsThemForAnotherHash) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const PeerKey key = peer_generate();
    const Bytes hash = random_bytes(32);
    const Bytes sig = peer_sign(key.pkey.get(), hash);
    for (const auto& form : named({key.pub_uncompressed, key.pub_compressed})) {
      SCOPED_TRACE(form.name);
      EXPECT_EQ(1, verify(form.key, hash, sig));
      // A different byte in each round: with 16 rounds, hash bytes 0 to 15 are each changed once.
      EXPECT_EQ(0, verify(form.key, flipped(hash, round % 32), sig));
    }
  }
}

TEST(EcdhSharedSecret, AgreesWithOpenSslInBothDirections) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const PeerKey theirs = peer_generate();
    const MadeKey ours = make_key();
    // Our generated keys are loaded into OpenSSL, which also shows that it accepts them as valid.
    const Pkey ours_in_openssl = peer_private_key(ours.priv);
    const Pkey our_public_in_openssl = peer_public_key(ours.pub);
    ASSERT_TRUE(ours_in_openssl && our_public_in_openssl);
    const Bytes expected = peer_derive(theirs.pkey.get(), our_public_in_openssl.get());
    // OpenSSL must first agree with itself from both sides; otherwise `expected` would be no
    // measure for our results.
    EXPECT_EQ(hex(expected), hex(peer_derive(ours_in_openssl.get(), theirs.pkey.get())));

    for (const auto& form : named({theirs.pub_uncompressed, theirs.pub_compressed})) {
      SCOPED_TRACE(std::string("our private key, their public key ") + form.name);
      const EcdhResult r = ecdh(form.key, ours.priv);
      EXPECT_EQ(1, r.result);
      EXPECT_EQ(hex(expected), hex(r.secret));
    }
    // ecc_make_key writes only the compressed form, so OpenSSL expands it for the second half of
    // the round.
    const KeyForms our_forms{peer_recode(ours.pub, false), ours.pub};
    for (const auto& form : named(our_forms)) {
      SCOPED_TRACE(std::string("their private key, our public key ") + form.name);
      const EcdhResult r = ecdh(form.key, theirs.priv);
      EXPECT_EQ(1, r.result);
      EXPECT_EQ(hex(expected), hex(r.secret));
    }
  }
}

// Each signature draws a new nonce. A repeated nonce would give identical signatures for the same
// key and hash, and for different hashes it would reveal the private key.
TEST(EcdsaSign, SigningOneHashTwiceGivesTwoValidSignatures) {
  const MadeKey key = make_key();
  const Pkey peer = peer_public_key(key.pub);
  ASSERT_TRUE(peer);
  const Bytes hash = sha256("one message");
  const SignResult first = sign(key.priv, hash);
  const SignResult second = sign(key.priv, hash);
  ASSERT_EQ(1, first.result);
  ASSERT_EQ(1, second.result);
  EXPECT_NE(hex(first.signature), hex(second.signature));
  for (const SignResult* s : {&first, &second}) {
    EXPECT_EQ(1, verify(key.pub, hash, s->signature));
    EXPECT_TRUE(peer_verify(peer.get(), hash, s->signature));
  }
}

// ---- Decoding public keys ------------------------------------------------

TEST(PublicKeyDecoding, AnyFirstByteButFourIsReadByItsLowBit) {
  // One key with even Y and one with odd Y, so both roots are needed.
  std::vector<PeerKey> keys;
  // Indexed by the parity of Y. Keys are generated until both entries are set, about three on
  // average, and surplus ones are dropped.
  bool have[2] = {false, false};
  while (!have[0] || !have[1]) {
    PeerKey k = peer_generate();
    // Byte 64 is the last byte of 0x04 || X || Y, so its low bit is the parity of Y.
    const int odd = k.pub_uncompressed[64] & 1;
    if (!have[odd]) {
      have[odd] = true;
      keys.push_back(std::move(k));
    }
  }
  const Bytes hash = sha256("decoding");
  const PeerKey other = peer_generate();
  // 0x04 is left out because it announces the uncompressed form. The others are read as compressed
  // keys: 0x80 and 0xfe ask for the even root, 0x05 and 0xff for the odd one.
  const uint8_t first_bytes[] = {0x00, 0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x80, 0xfe, 0xff};
  for (const PeerKey& key : keys) {
    const int y_odd = key.pub_uncompressed[64] & 1;
    const Bytes x(key.pub_uncompressed.begin() + 1, key.pub_uncompressed.begin() + 33);
    const Bytes sig = peer_sign(key.pkey.get(), hash);
    // Computed once by OpenSSL from the true key; the loop below compares the secrets for both
    // roots with it.
    const Bytes secret = peer_derive(other.pkey.get(), key.pkey.get());
    for (const uint8_t first : first_bytes) {
      SCOPED_TRACE("Y " + std::string(y_odd ? "odd" : "even") + ", first byte " + hex(&first, 1));
      const Bytes encoded = first + x;
      // The other root is the point's negative, under which the signature
      // fails; the shared secret, an X coordinate, is the same for both.
      EXPECT_EQ((first & 1) == y_odd ? 1 : 0, verify(encoded, hash, sig));
      const EcdhResult r = ecdh(encoded, other.priv);
      // Succeeds even when the first byte names the other root, since that is a valid point too.
      EXPECT_EQ(1, r.result);
      EXPECT_EQ(hex(secret), hex(r.secret));
    }
  }
}

TEST(PublicKeyDecoding, RejectsKeysThatAreNoPointOfTheCurve) {
  const Bytes p = unhex(kP);
  const Bytes all_ones(32, 0xff);
  // A point with a small X, so that X + p still fits in 32 bytes, and a
  // signature valid for it: the rows built from it would pass if X were
  // taken modulo p.
  const Bytes small_x = first_x_with_point(1);
  // The prefix 0x02 picks the even Y, and the uncompressed result supplies the coordinates for the
  // rows below.
  const Bytes small = peer_recode(0x02 + small_x, false);
  const Bytes small_y(small.begin() + 33, small.end());
  // The private key of this point is not known, so it cannot sign a chosen hash; the forged
  // signature comes with the hash it is valid for.
  const Forged forged = peer_forge_signature(small);
  // An X for which the curve equation has no Y, so no prefix can make it a key.
  const Bytes no_root_x = first_x_without_point(1);
  ASSERT_FALSE(peer_x_has_point(no_root_x));
  const PeerKey real = peer_generate();
  const Bytes real_x(real.pub_uncompressed.begin() + 1, real.pub_uncompressed.begin() + 33);
  const Bytes real_y(real.pub_uncompressed.begin() + 33, real.pub_uncompressed.end());
  const MadeKey ours = make_key();

  // The first two rows are the valid controls; each other row breaks one rule: X must have a root,
  // the point must be on the curve, or both coordinates must be below p. The X + p rows keep the
  // prefix or Y of the small point, so that only the range of X is wrong.
  struct Case {
    const char* name;
    Bytes key;
    bool valid;
  };
  const Case cases[] = {
      {"the small point, uncompressed (valid)", small, true},
      {"the small point, compressed (valid)", peer_recode(small, true), true},
      {"X without a square root, 0x02", 0x02 + no_root_x, false},
      {"X without a square root, 0x03", 0x03 + no_root_x, false},
      {"X without a square root, 0x00", 0x00 + no_root_x, false},
      {"off the curve: Y changed", 0x04 + concat(real_x, flipped(real_y, 31)), false},
      {"off the curve: X changed", 0x04 + concat(flipped(real_x, 0), real_y), false},
      {"X + p, compressed", peer_recode(small, true)[0] + add32(small_x, p), false},
      {"X + p, uncompressed", 0x04 + concat(add32(small_x, p), small_y), false},
      {"X = p, compressed", 0x02 + p, false},
      {"X = p, uncompressed", 0x04 + concat(p, small_y), false},
      {"Y = p", 0x04 + concat(small_x, p), false},
      {"X all ones", 0x03 + all_ones, false},
      {"Y all ones", 0x04 + concat(small_x, all_ones), false},
  };
  // OpenSSL's product in compressed form; without its first byte it is the X coordinate, which is
  // the shared secret.
  const Bytes product = peer_multiply(ours.priv, small, true);
  const Bytes secret(product.begin() + 1, product.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 0 here could also come from a valid but different key. The ECDH call below settles it,
    // since it succeeds for a valid point whatever its signature.
    EXPECT_EQ(c.valid ? 1 : 0, verify(c.key, forged.hash, forged.signature));
    const EcdhResult r = ecdh(c.key, ours.priv);
    EXPECT_EQ(c.valid ? 1 : 0, r.result);
    EXPECT_EQ(hex(c.valid ? secret : sentinel(ECC_P256_BYTES)), hex(r.secret));
  }
}

// ---- Ranges of r, s and private keys -------------------------------------

TEST(EcdsaVerify, RejectsROrSOutsideOneToNMinusOne) {
  // r and s must be small, below roughly 2^224, so that adding n to either still fits in 32 bytes.
  const SmallSignature base = peer_small_signature();
  const Pkey peer = peer_public_key(base.key_uncompressed);
  ASSERT_TRUE(peer);
  const Bytes n = unhex(kN);
  const Bytes zero(32);
  const Bytes all_ones(32, 0xff);
  // With the base signature valid, a refusal in the table can only come from the one value that a
  // row replaces.
  ASSERT_TRUE(peer_verify(peer.get(), base.hash, concat(base.r, base.s)));
  struct Case {
    const char* name;
    Bytes r;
    Bytes s;
    int expected;
  };
  const Case cases[] = {
      {"valid base signature", base.r, base.s, 1},
      {"r = 0", zero, base.s, 0},
      {"s = 0", base.r, zero, 0},
      {"r = n", n, base.s, 0},
      {"s = n", base.r, n, 0},
      {"r + n", add32(base.r, n), base.s, 0},
      {"s + n", base.r, add32(base.s, n), 0},
      {"r all ones", all_ones, base.s, 0},
      {"s all ones", base.r, all_ones, 0},
  };
  const KeyForms key = forms_of(base.key_uncompressed);
  for (const auto& c : cases) {
    for (const auto& form : named(key)) {
      SCOPED_TRACE(std::string(c.name) + ", " + form.name);
      // The r + n and s + n rows would be accepted if the values were reduced modulo n instead of
      // being checked against it.
      EXPECT_EQ(c.expected, verify(form.key, base.hash, concat(c.r, c.s)));
    }
  }
}

// A given private key is not reduced as a random draw is: n + 1 would become 1 and work, but must
// be refused.
TEST(PrivateKeys, ZeroAndValuesFromNUpAreRejected) {
  const Bytes n = unhex(kN);
  Bytes one(32);
  one.back() = 1;
  const PeerKey peer = peer_generate();
  const Bytes hash = sha256("range");
  struct Case {
    const char* name;
    Bytes d;
  };
  const Case cases[] = {
      {"zero", Bytes(32)},
      {"n", n},
      {"n + 1", add32(n, one)},
      {"all ones", Bytes(32, 0xff)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SignResult s = sign(c.d, hash);
    EXPECT_EQ(0, s.result);
    EXPECT_EQ(hex(sentinel(ECC_P256_SIGNATURE_BYTES)), hex(s.signature));
    // The peer's key is valid, so the refusal is due to the private key alone.
    const EcdhResult e = ecdh(peer.pub_compressed, c.d);
    EXPECT_EQ(0, e.result);
    EXPECT_EQ(hex(sentinel(ECC_P256_BYTES)), hex(e.secret));
  }
}

// The two ends of the valid range, whose public keys are known without a general multiplication: G
// for 1 and -G for n - 1.
TEST(PrivateKeys, OneAndNMinusOneAreAccepted) {
  Bytes one(32);
  one.back() = 1;
  const Bytes n_minus_1 = sub32(unhex(kN), one);
  const PeerKey peer = peer_generate();
  const Bytes peer_x(peer.pub_uncompressed.begin() + 1, peer.pub_uncompressed.begin() + 33);
  const Bytes hash = sha256("range ends");
  const KeyForms g = forms_of(base_point(false));
  // (n-1)*G is -G: the same X, the other Y.
  const KeyForms minus_g = forms_of(peer_public_of(n_minus_1, false));
  // Dropping two hex digits removes the prefix byte, so this compares X alone.
  ASSERT_EQ(hex(g.compressed).substr(2), hex(minus_g.compressed).substr(2));
  struct Case {
    const char* name;
    Bytes d;
    // A reference, so `g` and `minus_g` must outlive the table; both are locals declared before
    // it.
    const KeyForms& public_key;
  };
  const Case cases[] = {{"1", one, g}, {"n - 1", n_minus_1, minus_g}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EcdhResult e = ecdh(peer.pub_uncompressed, c.d);
    EXPECT_EQ(1, e.result);
    EXPECT_EQ(hex(peer_x), hex(e.secret));  // X of Q and of -Q
    const SignResult s = sign(c.d, hash);
    ASSERT_EQ(1, s.result);
    // The signature for n - 1 must verify under -G, which ties the sign of the public point to the
    // private key.
    for (const auto& form : named(c.public_key)) EXPECT_EQ(1, verify(form.key, hash, s.signature));
    const Pkey openssl_key = peer_public_key(c.public_key.compressed);
    ASSERT_TRUE(openssl_key);
    EXPECT_TRUE(peer_verify(openssl_key.get(), hash, s.signature));
  }
}

// Each call has one null argument and valid pointers otherwise, so the 0 is due to that argument.
TEST(NullPointers, MakeEveryFunctionReturnZeroAndWriteNothing) {
  const PeerKey peer = peer_generate();
  const Bytes hash = sha256("null");
  const Bytes sig = peer_sign(peer.pkey.get(), hash);
  // One buffer serves as every output; its 64 bytes are enough for a compressed key, a private
  // key, a secret and a signature.
  Bytes out = sentinel(ECC_P256_SIGNATURE_BYTES);
  EXPECT_EQ(0, ecc_make_key(nullptr, out.data()));
  EXPECT_EQ(0, ecc_make_key(out.data(), nullptr));
  EXPECT_EQ(0, ecdh_shared_secret(nullptr, peer.priv.data(), out.data()));
  EXPECT_EQ(0, ecdh_shared_secret(peer.pub_compressed.data(), nullptr, out.data()));
  EXPECT_EQ(0, ecdh_shared_secret(peer.pub_compressed.data(), peer.priv.data(), nullptr));
  EXPECT_EQ(0, ecdsa_sign(nullptr, hash.data(), out.data()));
  EXPECT_EQ(0, ecdsa_sign(peer.priv.data(), nullptr, out.data()));
  EXPECT_EQ(0, ecdsa_sign(peer.priv.data(), hash.data(), nullptr));
  EXPECT_EQ(0, ecdsa_verify(nullptr, hash.data(), sig.data()));
  EXPECT_EQ(0, ecdsa_verify(peer.pub_compressed.data(), nullptr, sig.data()));
  EXPECT_EQ(0, ecdsa_verify(peer.pub_compressed.data(), hash.data(), nullptr));
  // Checked once after the calls: a write by any of them would still show here.
  EXPECT_EQ(hex(sentinel(ECC_P256_SIGNATURE_BYTES)), hex(out));
}

// ---- Threads ---------------------------------------------------------------

// Every thread makes keys, signs, verifies and agrees on secrets at the same
// time as the others, from the very first call of the process on.
TEST(Threads, CallsFromManyThreadsAtOnceAllSucceed) {
  constexpr int kThreads = 8;
  constexpr int kIterations = 8;
  // A starting gate: it must equal the number of threads started, or they would wait for ever.
  std::atomic<int> waiting{kThreads};
  // The threads only count failures here, and the check is made once after they have ended.
  std::atomic<int> failures{0};
  auto work = [&] {
    // Each thread reports in and then waits for the count to reach 0, so that their first calls
    // overlap as far as the scheduler allows.
    waiting.fetch_sub(1);
    while (waiting.load() > 0) std::this_thread::yield();
    for (int i = 0; i < kIterations; ++i) {
      uint8_t pub_a[33], priv_a[32], pub_b[33], priv_b[32], sig[64], s_ab[32], s_ba[32];
      const Bytes hash = sha256("thread " + std::to_string(i));
      // The && chain stops at the first failure, so later steps never use keys or signatures that
      // were not made. It also demands that the other key refuses the signature and that both
      // directions of ECDH agree.
      const bool ok = ecc_make_key(pub_a, priv_a) == 1 && ecc_make_key(pub_b, priv_b) == 1 &&
                      ecdsa_sign(priv_a, hash.data(), sig) == 1 &&
                      ecdsa_verify(pub_a, hash.data(), sig) == 1 &&
                      ecdsa_verify(pub_b, hash.data(), sig) == 0 &&
                      ecdh_shared_secret(pub_b, priv_a, s_ab) == 1 &&
                      ecdh_shared_secret(pub_a, priv_b, s_ba) == 1 &&
                      Bytes(s_ab, s_ab + 32) == Bytes(s_ba, s_ba + 32);
      if (!ok) failures.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work);
  // Joining comes before the count is read, and before the locals that the threads use by
  // reference go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
}

}  // namespace
}  // namespace ecc_test
