#include "pkcs11/object_ids.h"

#include "base/hex_encode.h"

namespace velquora::pkcs11 {
namespace {

constexpr std::string_view kIdPrefix = "pkcs11-id=";

// The value of a lowercase hex digit, or -1: upper case is not the form
// metadata_of_id writes, so it is no ID's.
int lowercase_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string metadata_of_id(const std::vector<uint8_t>& id) {
  if (id.empty()) return {};
  std::string text(kIdPrefix);
  text.resize(kIdPrefix.size() + 2 * id.size());
  encode_hex(id.data(), id.size(), text.data() + kIdPrefix.size());
  return text;
}

std::optional<std::vector<uint8_t>> id_of_metadata(std::string_view metadata) {
  if (metadata.substr(0, kIdPrefix.size()) != kIdPrefix) return std::nullopt;
  const std::string_view digits = metadata.substr(kIdPrefix.size());
  if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> id(digits.size() / 2);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int high = lowercase_digit(digits[2 * i]);
    const int low = lowercase_digit(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return id;
}

}  // namespace velquora::pkcs11
