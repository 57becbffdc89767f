// Fuzz target: the hex key text conversions on arbitrary text and
// capacities.
//
// Input: 4 bytes little-endian capacity, then the text (up to the first NUL
// byte, if any). Every output buffer is exactly as large as the conversion
// may write, and the text ends its allocation, so AddressSanitizer sees any
// stray read or write. The results are checked against a reference decoder
// written from the conversion rules, independent of the library's code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "hex_reference.h"
#include "velquora_key_management_utils.h"

namespace {

using velquora_fuzz::ExactBuffer;
using velquora_fuzz::ExactText;
using velquora_fuzz::Reader;
using velquora_fuzz::reference_decode;
using velquora_fuzz::reference_fixed;

std::string bytes_of(const uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const uint32_t capacity = in.u32();
  const std::vector<uint8_t> rest = in.rest();
  const std::string text(rest.begin(), std::find(rest.begin(), rest.end(), uint8_t{0}));
  const ExactText exact(text);
  const std::size_t decoded = (text.size() + 1) / 2;

  {
    ExactBuffer key(32);
    FUZZ_CHECK(GetPrivateKeyFromString(key.get(), exact.get()) == 0);
    FUZZ_CHECK(bytes_of(key.get(), 32) == reference_fixed(text, 32));
  }
  {
    ExactBuffer key(64);
    FUZZ_CHECK(GetPublicKeyFromString(key.get(), exact.get()) == 0);
    FUZZ_CHECK(bytes_of(key.get(), 64) == reference_fixed(text, 64));
  }
  {
    // The buffer is the capacity, or just the decoded length when the
    // capacity is larger: nothing past the decoded length may be written.
    const std::size_t room = capacity < decoded ? capacity : decoded;
    ExactBuffer key(room);
    const uint32_t rc = _convert_hex_char_key_to_bytes(exact.get(), key.get(), capacity);
    if (decoded > capacity) {
      FUZZ_CHECK(rc == 1);
      FUZZ_CHECK(key.untouched());
    } else {
      FUZZ_CHECK(rc == 0);
      FUZZ_CHECK(bytes_of(key.get(), decoded) == reference_decode(text));
    }
  }
  return 0;
}
