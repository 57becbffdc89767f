// The point decompression, d·G and the point check the library's internals
// and the tool share, against SEC 2's base point, RFC 6979's public key and
// OpenSSL's decoding of the same bytes.
#include "ecc/p256_point.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ecc/test_support.h"
#include "ecc/vectors.h"

namespace ecc_test {
namespace {

constexpr std::size_t kRawLen = 64;

// X || Y as OpenSSL decodes a compressed key; empty when it rejects it.
Bytes peer_raw(const Bytes& compressed) {
  const Bytes uncompressed = peer_decode(compressed, false);
  if (uncompressed.empty()) return {};
  return Bytes(uncompressed.begin() + 1, uncompressed.end());
}

struct Decompressed {
  bool ok;
  Bytes raw;
};
Decompressed decompress(const Bytes& compressed) {
  Bytes raw = sentinel(kRawLen);
  const bool ok = velquora::ecc::decompress_public_key(compressed.data(), raw.data());
  return {ok, raw};
}

TEST(PointDecompression, MatchesTheStandardsAndOpenSsl) {
  const Bytes p = unhex(kP);
  const Bytes gx = unhex(kGx);
  const Bytes gy = unhex(kGy);
  const Bytes ux = unhex(kRfc6979Ux);
  const Bytes uy = unhex(kRfc6979Uy);
  // Small enough that X + p still fits in 32 bytes.
  const Bytes small_x = first_x_with_point(1);
  const Bytes no_root_x = first_x_without_point(1);
  ASSERT_TRUE(peer_x_has_point(small_x));
  ASSERT_FALSE(peer_x_has_point(no_root_x));

  struct Case {
    const char* name;
    Bytes compressed;
    bool valid;
    Bytes published;  // X || Y from the standard, where it gives one
  };
  const Case cases[] = {
      // G's Y ends in F5: odd.
      {"SEC 2 base point, 0x03 (its own Y)", 0x03 + gx, true, concat(gx, gy)},
      {"SEC 2 base point, 0x02 (p - Y)", 0x02 + gx, true, concat(gx, sub32(p, gy))},
      // The RFC's Uy ends in 99: odd.
      {"RFC 6979 key, 0x03 (its own Y)", 0x03 + ux, true, concat(ux, uy)},
      {"RFC 6979 key, 0x02 (p - Y)", 0x02 + ux, true, concat(ux, sub32(p, uy))},
      {"small X, 0x02", 0x02 + small_x, true, {}},
      {"small X, 0x03", 0x03 + small_x, true, {}},
      {"X without a square root, 0x02", 0x02 + no_root_x, false, {}},
      {"X without a square root, 0x03", 0x03 + no_root_x, false, {}},
      {"X = p", 0x02 + p, false, {}},
      {"X = small X + p", 0x03 + add32(small_x, p), false, {}},
      {"X = 2^256 - 1", 0x02 + Bytes(32, 0xff), false, {}},
      {"first byte 0x04", 0x04 + gx, false, {}},
      {"first byte 0x00", 0x00 + gx, false, {}},
      {"first byte 0x01", 0x01 + gx, false, {}},
      {"first byte 0x06", 0x06 + gx, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(33u, c.compressed.size());
    const Bytes expected = peer_raw(c.compressed);
    // The peer agrees with the row, and with the standard where it speaks.
    ASSERT_EQ(c.valid, !expected.empty());
    if (!c.published.empty()) {
      EXPECT_EQ(hex(c.published), hex(expected));
    }

    const Decompressed ours = decompress(c.compressed);
    EXPECT_EQ(c.valid, ours.ok);
    // Nothing is written for a rejected key.
    EXPECT_EQ(hex(c.valid ? expected : sentinel(kRawLen)), hex(ours.raw));
  }
}

TEST(PointDecompression, CompletesOpenSslKeysOfBothParities) {
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE("key " + std::to_string(i));
    const PeerKey key = peer_generate();
    const Bytes x(key.pub_compressed.begin() + 1, key.pub_compressed.end());
    for (const uint8_t first : {uint8_t{0x02}, uint8_t{0x03}}) {
      SCOPED_TRACE(first == 0x02 ? "0x02" : "0x03");
      const Bytes compressed = first + x;
      const Bytes expected = peer_raw(compressed);
      ASSERT_EQ(kRawLen, expected.size());
      if (first == key.pub_compressed[0]) {
        EXPECT_EQ(hex(Bytes(key.pub_uncompressed.begin() + 1, key.pub_uncompressed.end())),
                  hex(expected));
      }
      const Decompressed ours = decompress(compressed);
      EXPECT_TRUE(ours.ok);
      EXPECT_EQ(hex(expected), hex(ours.raw));
    }
  }
}

TEST(PointDecompression, RefusesNullPointers) {
  const Bytes compressed = 0x03 + unhex(kGx);
  Bytes raw = sentinel(kRawLen);
  EXPECT_FALSE(velquora::ecc::decompress_public_key(nullptr, raw.data()));
  EXPECT_FALSE(velquora::ecc::decompress_public_key(compressed.data(), nullptr));
  EXPECT_EQ(hex(sentinel(kRawLen)), hex(raw));
}

// d·G against the standards' key pairs and OpenSSL's multiplication; the
// scalars outside [1, n-1] are refused with nothing written.
TEST(PublicKeyOf, MatchesTheStandardsAndOpenSsl) {
  const Bytes n = unhex(kN);
  const Bytes one = unhex(std::string(63, '0') + "1");
  const Bytes random_d = peer_generate().priv;
  struct Case {
    const char* name;
    Bytes d;
    bool valid;
    Bytes published;  // X || Y from the standard, where it gives one
  };
  const Case cases[] = {
      {"d = 1 is G", one, true, concat(unhex(kGx), unhex(kGy))},
      {"RFC 6979 key", unhex(kRfc6979X), true, concat(unhex(kRfc6979Ux), unhex(kRfc6979Uy))},
      {"d = n - 1", sub32(n, one), true, {}},
      {"random d", random_d, true, {}},
      {"d = 0", Bytes(32, 0), false, {}},
      {"d = n", n, false, {}},
      {"d = 2^256 - 1", Bytes(32, 0xff), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes raw = sentinel(kRawLen);
    const bool ok = velquora::ecc::public_key_of(c.d.data(), raw.data());
    ASSERT_EQ(c.valid, ok);
    if (!c.valid) {
      EXPECT_EQ(hex(sentinel(kRawLen)), hex(raw));
      continue;
    }
    const Bytes peer = peer_public_of(c.d, false);
    ASSERT_EQ(kRawLen + 1, peer.size());
    EXPECT_EQ(hex(Bytes(peer.begin() + 1, peer.end())), hex(raw));
    if (!c.published.empty()) {
      EXPECT_EQ(hex(c.published), hex(raw));
    }
  }
}

TEST(PublicKeyOf, RefusesNullPointers) {
  const Bytes d = unhex(kRfc6979X);
  Bytes raw = sentinel(kRawLen);
  EXPECT_FALSE(velquora::ecc::public_key_of(nullptr, raw.data()));
  EXPECT_FALSE(velquora::ecc::public_key_of(d.data(), nullptr));
  EXPECT_EQ(hex(sentinel(kRawLen)), hex(raw));
}

// The point check against the standards' points and simple non-points: a
// row's verdict is OpenSSL's decoding of the same 65-byte form too.
TEST(IsOnCurve, MatchesTheStandardsAndOpenSsl) {
  const Bytes p = unhex(kP);
  const Bytes gx = unhex(kGx);
  const Bytes gy = unhex(kGy);
  const Bytes one = unhex(std::string(63, '0') + "1");
  const Bytes small_x = first_x_with_point(1);
  const Bytes small_point = peer_raw(0x02 + small_x);
  ASSERT_EQ(kRawLen, small_point.size());
  const Bytes small_y(small_point.begin() + 32, small_point.end());
  Bytes gy_plus_one = gy;
  gy_plus_one.back() ^= 0x01;  // F5 to F4: G's Y off by one
  struct Case {
    const char* name;
    Bytes xy;
    bool on_curve;
  };
  const Case cases[] = {
      {"SEC 2 base point", concat(gx, gy), true},
      {"SEC 2 base point negated (p - Y)", concat(gx, sub32(p, gy)), true},
      {"RFC 6979 public key", concat(unhex(kRfc6979Ux), unhex(kRfc6979Uy)), true},
      {"small X with its Y", small_point, true},
      {"base point with Y off by one", concat(gx, gy_plus_one), false},
      {"(1, 1)", concat(one, one), false},
      {"all zeros, the stand-in for the point at infinity", Bytes(64, 0x00), false},
      {"X = small X + p, with the Y of small X", concat(add32(small_x, p), small_y), false},
      {"X = p", concat(p, gy), false},
      {"Y = 2^256 - 1", concat(gx, Bytes(32, 0xff)), false},
      {"Y and X swapped", concat(gy, gx), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(kRawLen, c.xy.size());
    // OpenSSL agrees with the row.
    ASSERT_EQ(c.on_curve, !peer_decode(0x04 + c.xy, false).empty());
    EXPECT_EQ(c.on_curve, velquora::ecc::is_on_curve(c.xy.data()));
  }
  EXPECT_FALSE(velquora::ecc::is_on_curve(nullptr));
}

}  // namespace
}  // namespace ecc_test
