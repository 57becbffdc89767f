// The CKA_ID of a generated key as its record's metadata keeps it, both
// ways: the text written for an ID, and which metadata texts are read back
// as one. The expected texts are written out by hand.
#include "pkcs11/object_ids.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using velquora::pkcs11::id_of_metadata;
using velquora::pkcs11::metadata_of_id;
using Bytes = std::vector<uint8_t>;

Bytes counting(std::size_t n, uint8_t first) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

struct IdCase {
  const char* name;
  Bytes id;
  std::string metadata;
};

TEST(ObjectIds, IdsAndTheirMetadataText) {
  const IdCase cases[] = {
      {"1 byte", {0x42}, "pkcs11-id=42"},
      {"1 byte, zero", {0x00}, "pkcs11-id=00"},
      {"2 bytes", {0x42, 0x42}, "pkcs11-id=4242"},
      {"2 bytes, high nibbles", {0xab, 0xcd}, "pkcs11-id=abcd"},
      {"20 bytes", counting(20, 0xf0),
       "pkcs11-id=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203"},
      {"64 bytes", counting(64, 0x00),
       "pkcs11-id="
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.metadata, metadata_of_id(c.id));
    const std::optional<Bytes> back = id_of_metadata(c.metadata);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(c.id, *back);
  }
}

TEST(ObjectIds, AnEmptyIdHasNoMetadata) {
  EXPECT_EQ("", metadata_of_id({}));
  EXPECT_FALSE(id_of_metadata("").has_value());
}

TEST(ObjectIds, OtherMetadataIsNoId) {
  const char* const cases[] = {
      "pkcs11-id=",            // no digits: an empty ID is never written
      "pkcs11-id=4",           // odd number of digits
      "pkcs11-id=42424",       // odd, longer
      "pkcs11-id=4A",          // upper case is not the written form
      "pkcs11-id=ABCD",        //
      "pkcs11-id=4242 ",       // trailing text
      "pkcs11-id=4242\n",      //
      "pkcs11-id=42zz",        // no hex digits
      "pkcs11-id=42;x",        //
      " pkcs11-id=4242",       // leading text
      "PKCS11-ID=4242",        // another prefix
      "pkcs11-id:4242",        //
      "pkcs11-id4242",         //
      "pkcs11-i",              // shorter than the prefix
      "4242",                  // hex without the prefix
      "device certificate 7",  // other text
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(id_of_metadata(text).has_value());
  }
  // A NUL inside the text is not the end of it.
  EXPECT_FALSE(id_of_metadata(std::string("pkcs11-id=42\0" "42", 15)).has_value());
}

}  // namespace
