// The random source of the P-256 functions, with a stand-in device whose
// bytes, read sizes and failures the tests choose.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "ecc.h"
#include "ecc/fake_random_device.h"
#include "ecc/test_support.h"
#include "ecc/vectors.h"

namespace ecc_test {
namespace {

// The number 1 as 32 big-endian bytes, for arithmetic at the edges of the range.
Bytes one() {
  Bytes b(32);
  b.back() = 1;
  return b;
}

// Lays several draws end to end, in the order in which the device hands them out.
std::vector<uint8_t> joined(std::initializer_list<Bytes> draws) {
  std::vector<uint8_t> out;
  for (const Bytes& d : draws) out.insert(out.end(), d.begin(), d.end());
  return out;
}
std::vector<uint8_t> repeated(const Bytes& draw, int times) {
  std::vector<uint8_t> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), draw.begin(), draw.end());
  return out;
}

// A plan that differs from the default only in its bytes; tests that need short reads or failures
// change further fields afterwards.
DevicePlan serving(std::vector<uint8_t> bytes) {
  DevicePlan plan;
  plan.bytes = std::move(bytes);
  return plan;
}

// Builds the 65-byte form 0x04 || X || Y and lets OpenSSL shorten it to the 33 bytes that
// ecc_make_key writes.
Bytes compressed(const char* x, const char* y) {
  return peer_recode(0x04 + concat(unhex(x), unhex(y)), true);
}

// Every attempt opened a random device read-only with close-on-exec, and
// every descriptor handed out was closed again.
void expect_clean_opens(const FakeRandomDevice& device) {
  const DeviceRecord r = device.record();
  for (std::size_t i = 0; i < r.open_flags.size(); ++i) {
    SCOPED_TRACE("open " + std::to_string(i) + " of " + r.open_paths[i]);
    EXPECT_EQ(O_RDONLY, r.open_flags[i] & O_ACCMODE);
    EXPECT_NE(0, r.open_flags[i] & O_CLOEXEC);
  }
  EXPECT_EQ(r.opened, r.closed);
  EXPECT_EQ(0, device.open_descriptors());
}

// Result and outputs of one ecc_make_key call. The buffers start as the sentinel pattern, so a
// test can tell output left alone by a failed call from output that was written.
struct MadeKey {
  int result;
  Bytes pub;
  Bytes priv;
};
MadeKey make_key() {
  MadeKey k{0, sentinel(ECC_P256_COMPRESSED_BYTES), sentinel(ECC_P256_BYTES)};
  k.result = ecc_make_key(k.pub.data(), k.priv.data());
  return k;
}

struct Signed {
  int result;
  Bytes signature;
};
// Fills the signature with the sentinel first, for the same reason as make_key.
Signed sign(const Bytes& d, const Bytes& hash) {
  Signed s{0, sentinel(ECC_P256_SIGNATURE_BYTES)};
  s.result = ecdsa_sign(d.data(), hash.data(), s.signature.data());
  return s;
}

struct Shared {
  int result;
  Bytes secret;
};
Shared ecdh(const Bytes& key, const Bytes& d) {
  Shared s{0, sentinel(ECC_P256_BYTES)};
  s.result = ecdh_shared_secret(key.data(), d.data(), s.secret.data());
  return s;
}

// Fixture of the tests that put a FakeRandomDevice in place of the system's random devices.
class RandomSource : public ::testing::Test {
 protected:
  // OpenSSL's own generator, which signing uses for blinding, seeds itself
  // on first use; that happens here, before any test replaces the devices.
  static void SetUpTestSuite() {
    uint8_t b[16];
    // OpenSSL keeps separate generators for public and private random bytes, so each needs a call
    // of its own to be seeded.
    ASSERT_EQ(1, RAND_bytes(b, sizeof b));
    ASSERT_EQ(1, RAND_priv_bytes(b, sizeof b));
  }
};

// A 32-byte draw below n is the key itself; a larger one has n subtracted once. Once is enough
// because n is above 2^255, so even all ones less n is below n.
TEST_F(RandomSource, TheDrawBecomesThePrivateKey) {
  const Bytes n = unhex(kN);
  const Bytes all_ones(32, 0xff);
  const Bytes n_minus_1 = sub32(n, one());
  struct Case {
    const char* name;
    Bytes draw;
    Bytes priv;
    Bytes pub;
  };
  const Case cases[] = {
      {"RFC 5903 i", unhex(kRfc5903I), unhex(kRfc5903I), compressed(kRfc5903Gix, kRfc5903Giy)},
      {"RFC 6979 x", unhex(kRfc6979X), unhex(kRfc6979X), compressed(kRfc6979Ux, kRfc6979Uy)},
      {"n - 1", n_minus_1, n_minus_1, peer_public_of(n_minus_1, true)},
      {"n + 1 less n is 1", add32(n, one()), one(), base_point(true)},
      {"all ones less n", all_ones, sub32(all_ones, n), peer_public_of(sub32(all_ones, n), true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructed before the key is made and destroyed at the end of each round, so no case sees
    // bytes left over from another.
    const FakeRandomDevice device(serving(c.draw));
    const MadeKey k = make_key();
    EXPECT_EQ(1, k.result);
    EXPECT_EQ(hex(c.priv), hex(k.priv));
    EXPECT_EQ(hex(c.pub), hex(k.pub));
    const DeviceRecord r = device.record();
    // One path and 32 bytes show that a single draw was enough and that /dev/random was not tried.
    EXPECT_EQ(std::vector<std::string>{"/dev/urandom"}, r.open_paths);
    EXPECT_EQ(32u, r.bytes_served);
    expect_clean_opens(device);
  }
}

// A draw is unusable when it is 0 or reduces to 0, as n does. Fifteen such draws leave room for a
// good sixteenth; after sixteen the function gives up, although the device still holds a good one.
TEST_F(RandomSource, UnusableDrawsAreDrawnAgainSixteenTimesAtMost) {
  const Bytes zero(32);
  const Bytes n = unhex(kN);
  const Bytes i = unhex(kRfc5903I);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Draws expected to be made, counted below through the opens, as each draw opens the device
    // again.
    int draws;
    bool succeeds;
  };
  const Case cases[] = {
      {"zero, then i", joined({zero, i}), 2, true},
      {"n, then i", joined({n, i}), 2, true},
      {"fifteen zeros, then i", joined({repeated(zero, 15), i}), 16, true},
      {"fifteen times n, then i", joined({repeated(n, 15), i}), 16, true},
      {"sixteen zeros, then i", joined({repeated(zero, 16), i}), 16, false},
      {"sixteen times n, then i", joined({repeated(n, 16), i}), 16, false},
  };
  const Bytes hash = sha256("sample");
  // The published nonce for "sample", which makes the expected signature known byte for byte.
  const Bytes k_sample = unhex(kRfc6979Sha256[0].k);
  const Bytes rfc_signature = concat(unhex(kRfc6979Sha256[0].r), unhex(kRfc6979Sha256[0].s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("ecc_make_key");
      const FakeRandomDevice device(serving(c.bytes));
      const MadeKey k = make_key();
      EXPECT_EQ(c.succeeds ? 1 : 0, k.result);
      EXPECT_EQ(hex(c.succeeds ? i : sentinel(32)), hex(k.priv));
      EXPECT_EQ(hex(c.succeeds ? compressed(kRfc5903Gix, kRfc5903Giy) : sentinel(33)), hex(k.pub));
      EXPECT_EQ(c.draws, device.record().opened);
      expect_clean_opens(device);
    }
    {
      // The same draws with RFC 6979's nonce in place of i.
      SCOPED_TRACE("ecdsa_sign");
      std::vector<uint8_t> bytes = c.bytes;
      // Each row ends with the 32 bytes of i, so only that last draw is replaced; the zeros and
      // n's before it are as unusable for a nonce as for a key.
      std::copy(k_sample.begin(), k_sample.end(), bytes.end() - 32);
      const FakeRandomDevice device(serving(bytes));
      const Signed s = sign(unhex(kRfc6979X), hash);
      EXPECT_EQ(c.succeeds ? 1 : 0, s.result);
      // After sixteen bad draws the signature buffer must be untouched, not partly filled.
      EXPECT_EQ(hex(c.succeeds ? rfc_signature : sentinel(64)), hex(s.signature));
      EXPECT_EQ(c.draws, device.record().opened);
      expect_clean_opens(device);
    }
  }
}

// ECDSA is deterministic once its nonce is fixed, so with the published k as the draw the whole
// signature can be compared, not merely verified.
TEST_F(RandomSource, SigningWithTheDrawnNonceGivesTheRfc6979Signature) {
  for (const auto& c : kRfc6979Sha256) {
    SCOPED_TRACE(c.message);
    const FakeRandomDevice device(serving(unhex(c.k)));
    const Signed s = sign(unhex(kRfc6979X), sha256(c.message));
    EXPECT_EQ(1, s.result);
    EXPECT_EQ(hex(concat(unhex(c.r), unhex(c.s))), hex(s.signature));
    EXPECT_EQ(1, device.record().opened);
    expect_clean_opens(device);
  }
}

TEST_F(RandomSource, ANonceDrawnAtOrAboveNIsReducedByN) {
  // k = n + 1 - n = 1: R = G, so r = Gx mod n and s = e + r*x mod n.
  const Bytes n = unhex(kN);
  const Bytes x = unhex(kRfc6979X);
  const Bytes e = sha256("sample");
  const Bytes r = mod_n(unhex(kGx));
  // The general formula is s = k^-1 * (e + r*x); with k = 1 the inverse drops out, leaving r*x +
  // e.
  const Bytes s = mul_add_mod_n(r, x, e);
  // n + 1 still fits in 32 bytes, so the device can serve it as one draw.
  const FakeRandomDevice device(serving(add32(n, one())));
  const Signed sig = sign(x, e);
  EXPECT_EQ(1, sig.result);
  EXPECT_EQ(hex(concat(r, s)), hex(sig.signature));
  expect_clean_opens(device);
}

// A read may return fewer bytes than asked for. The draw must then go on with the same descriptor
// and ask only for the rest.
TEST_F(RandomSource, ShortReadsAreContinuedUntilThirtyTwoBytes) {
  const Bytes i = unhex(kRfc5903I);
  for (const std::size_t piece : {1u, 3u, 7u, 16u, 31u}) {
    SCOPED_TRACE("reads of at most " + std::to_string(piece) + " bytes");
    std::vector<std::size_t> expected_requests;
    // What each read should ask for: with pieces of 7 bytes, 32, 25, 18, 11 and 4; with pieces of
    // 31, 32 and then 1.
    for (std::size_t have = 0; have < 32; have += piece) expected_requests.push_back(32 - have);
    {
      DevicePlan plan = serving(i);
      plan.max_read = piece;
      const FakeRandomDevice device(plan);
      const MadeKey k = make_key();
      EXPECT_EQ(1, k.result);
      EXPECT_EQ(hex(i), hex(k.priv));
      EXPECT_EQ(expected_requests, device.record().read_requests);
      // A single open shows that the short reads were joined into one draw rather than each
      // starting a new one.
      EXPECT_EQ(1, device.record().opened);
      expect_clean_opens(device);
    }
    {
      const auto& c = kRfc6979Sha256[1];
      DevicePlan plan = serving(unhex(c.k));
      plan.max_read = piece;
      const FakeRandomDevice device(plan);
      const Signed s = sign(unhex(kRfc6979X), sha256(c.message));
      EXPECT_EQ(1, s.result);
      EXPECT_EQ(hex(concat(unhex(c.r), unhex(c.s))), hex(s.signature));
      EXPECT_EQ(expected_requests, device.record().read_requests);
    }
  }
}

// Unlike an unusable draw, a failed one is not repeated: the function returns 0 at once. Bytes
// that arrived before the failure must not be used.
TEST_F(RandomSource, AFailedDrawFailsEveryDrawingFunctionAndVerifyingStillWorks) {
  struct Case {
    const char* name;
    DevicePlan plan;
    std::vector<std::string> open_paths;
  };
  const std::vector<std::string> urandom = {"/dev/urandom"};
  // Makes a plan in which both devices open or neither does. After `bytes` filler bytes the device
  // reports end of file, or the error `err` when `fail` is set.
  auto plan = [](bool opens, std::size_t bytes, bool fail, int err) {
    DevicePlan p;
    p.urandom_opens = p.random_opens = opens;
    // Matters only in the row where the opens fail.
    p.open_errno = EACCES;
    p.bytes.assign(bytes, 0x5c);
    p.fail_when_empty = fail;
    p.read_errno = err;
    return p;
  };
  // The rows stop short of 32 bytes at different points. EINTR is treated like other read errors
  // here and leads to no further read attempt that succeeds.
  const Case cases[] = {
      {"neither device opens", plan(false, 0, false, 0), {"/dev/urandom", "/dev/random"}},
      {"end of file at once", plan(true, 0, false, 0), urandom},
      {"end of file after 20 bytes", plan(true, 20, false, 0), urandom},
      {"interrupted read at once", plan(true, 0, true, EINTR), urandom},
      {"interrupted read after 8 bytes", plan(true, 8, true, EINTR), urandom},
      {"read error after 31 bytes", plan(true, 31, true, EIO), urandom},
  };
  const Bytes x = unhex(kRfc6979X);
  const Bytes hash = sha256("sample");
  const Bytes rfc_signature = concat(unhex(kRfc6979Sha256[0].r), unhex(kRfc6979Sha256[0].s));
  const Bytes u = 0x04 + concat(unhex(kRfc6979Ux), unhex(kRfc6979Uy));
  const Bytes peer = 0x04 + concat(unhex(kRfc5903Grx), unhex(kRfc5903Gry));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("ecc_make_key");
      const FakeRandomDevice device(c.plan);
      const MadeKey k = make_key();
      EXPECT_EQ(0, k.result);
      EXPECT_EQ(hex(sentinel(33)), hex(k.pub));
      EXPECT_EQ(hex(sentinel(32)), hex(k.priv));
      EXPECT_EQ(c.open_paths, device.record().open_paths);  // no second try
      expect_clean_opens(device);
    }
    {
      SCOPED_TRACE("ecdsa_sign");
      const FakeRandomDevice device(c.plan);
      const Signed s = sign(x, hash);
      EXPECT_EQ(0, s.result);
      EXPECT_EQ(hex(sentinel(64)), hex(s.signature));
      EXPECT_EQ(c.open_paths, device.record().open_paths);
      expect_clean_opens(device);
    }
    {
      SCOPED_TRACE("ecdh_shared_secret");
      const FakeRandomDevice device(c.plan);
      // The secret itself is not random, but ECDH still needs a draw and must fail without one.
      const Shared s = ecdh(peer, unhex(kRfc5903I));
      EXPECT_EQ(0, s.result);
      EXPECT_EQ(hex(sentinel(32)), hex(s.secret));
      EXPECT_EQ(c.open_paths, device.record().open_paths);
      expect_clean_opens(device);
    }
    {
      SCOPED_TRACE("ecdsa_verify");
      const FakeRandomDevice device(c.plan);
      EXPECT_EQ(1, ecdsa_verify(u.data(), hash.data(), rfc_signature.data()));
      // Verification handles public values only and must not even try to open a device, so it
      // works under each of these plans.
      EXPECT_TRUE(device.record().open_paths.empty());
    }
  }
}

// /dev/random is a fallback: it is tried second, and only the successful open counts in `opened`,
// hence two paths but one open.
TEST_F(RandomSource, DevRandomServesWhenDevUrandomCannotBeOpened) {
  DevicePlan plan = serving(unhex(kRfc5903I));
  plan.urandom_opens = false;
  const FakeRandomDevice device(plan);
  const MadeKey k = make_key();
  EXPECT_EQ(1, k.result);
  EXPECT_EQ(hex(unhex(kRfc5903I)), hex(k.priv));
  EXPECT_EQ((std::vector<std::string>{"/dev/urandom", "/dev/random"}), device.record().open_paths);
  EXPECT_EQ(1, device.record().opened);
  expect_clean_opens(device);
}

// A device name that leads to anything but the kernel's random device is a
// device that cannot be used: a regular file there would give every draw
// the same bytes.
TEST_F(RandomSource, OnlyTheKernelsRandomDevicesServe) {
  struct Case {
    const char* name;
    // What each device name leads to; `served` is true when at least one of the two is the
    // kernel's own device.
    Standing urandom_is;
    Standing random_is;
    bool served;
  };
  const Case cases[] = {
      {"/dev/urandom a regular file, /dev/random the device", Standing::regular_file,
       Standing::kernel_device, true},
      {"/dev/urandom another device, /dev/random the device", Standing::other_device,
       Standing::kernel_device, true},
      {"both regular files", Standing::regular_file, Standing::regular_file, false},
      {"/dev/urandom a regular file, /dev/random another device", Standing::regular_file,
       Standing::other_device, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevicePlan plan = serving(unhex(kRfc5903I));
    plan.urandom_is = c.urandom_is;
    plan.random_is = c.random_is;
    const FakeRandomDevice device(plan);
    const MadeKey k = make_key();
    EXPECT_EQ(c.served ? 1 : 0, k.result);
    EXPECT_EQ(c.served ? hex(unhex(kRfc5903I)) : hex(sentinel(32)), hex(k.priv));
    // In these rows /dev/urandom is never acceptable, so both names are tried, in this order, even
    // when the second is refused too.
    EXPECT_EQ((std::vector<std::string>{"/dev/urandom", "/dev/random"}), device.record().open_paths);
    // Also covers the refused files: a descriptor opened on one must be closed before the next
    // name is tried or the call fails.
    expect_clean_opens(device);
  }
}

// Zero and n, which would be drawn again for a key or a nonce, are accepted here at the first
// draw, and the secret stays the published one.
TEST_F(RandomSource, EcdhDrawsOnceAndTheDrawDoesNotChangeTheSecret) {
  const Bytes peer = 0x04 + concat(unhex(kRfc5903Grx), unhex(kRfc5903Gry));
  struct Case {
    const char* name;
    Bytes draw;
  };
  const Case cases[] = {
      {"zeros", Bytes(32)},
      {"all ones", Bytes(32, 0xff)},
      {"n", unhex(kN)},
      {"random", random_bytes(32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The draw is supplied twice so that an unwanted second draw would find bytes and show up in
    // the counts below.
    const FakeRandomDevice device(serving(joined({c.draw, c.draw})));
    const Shared s = ecdh(peer, unhex(kRfc5903I));
    EXPECT_EQ(1, s.result);
    EXPECT_EQ(hex(unhex(kRfc5903Girx)), hex(s.secret));
    EXPECT_EQ(1, device.record().opened);
    EXPECT_EQ(32u, device.record().bytes_served);
    expect_clean_opens(device);
  }
}

}  // namespace
}  // namespace ecc_test
