// Small builders for key file fixtures in the store's own record shape.
#ifndef VELQUORA_TESTS_RECORDS_H
#define VELQUORA_TESTS_RECORDS_H

#include <string>

namespace velquora_test {

inline constexpr char kUid[] = "0123456789abcdef0123456789abcdef";
inline constexpr char kOtherUid[] = "fedcba9876543210fedcba9876543210";

// A key file: an XML declaration and a root element around `records`.
inline std::string key_file(const std::string& records) {
  return "<?xml version=\"1.0\"?>\n<keys>\n" + records + "</keys>\n";
}

// One record with the children the store writes, in its order; metadata only
// when given.
inline std::string rec(const std::string& uid, const std::string& key_name,
                       const std::string& handle, const std::string& key,
                       const std::string& metadata = "") {
  std::string out = "  <key_content><uid>" + uid + "</uid><key_name>" + key_name +
                    "</key_name><handle>" + handle + "</handle><key>" + key + "</key>";
  if (!metadata.empty()) out += "<metadata>" + metadata + "</metadata>";
  return out + "</key_content>\n";
}

}  // namespace velquora_test

#endif  // VELQUORA_TESTS_RECORDS_H
