// Hex helpers for tests: expected values are written as hex text, and a
// failed comparison shows both sides in hex.
#ifndef VELQUORA_TESTS_HEX_H
#define VELQUORA_TESTS_HEX_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testhex {

inline std::vector<uint8_t> unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string hex(const uint8_t* b, std::size_t n) {
  std::string s;
  char buf[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", b[i]);
    s += buf;
  }
  return s;
}

inline std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

}  // namespace testhex

#endif  // VELQUORA_TESTS_HEX_H
