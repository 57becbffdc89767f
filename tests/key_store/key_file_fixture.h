// Test support for anything that reads key files: each test runs in a fresh
// temporary directory of its own (the store resolves the key file names
// against the current working directory) and writes its fixtures there.
#ifndef VELQUORA_TESTS_KEY_FILE_FIXTURE_H
#define VELQUORA_TESTS_KEY_FILE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/hex.h"

namespace velquora_test {

inline constexpr char kPrvFile[] = "key_contents_prv.xml";
inline constexpr char kPubFile[] = "key_contents_pub.xml";

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "velquora-test-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir_ = pattern;
    std::filesystem::current_path(dir_);
  }

  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes `text` to `name`. A private key file it creates is made 0600,
  // as a store keeps it (a save into one others may read is refused); a file
  // that is there keeps its mode.
  static void write_file(const char* name, const std::string& text) {
    write_with_mode(name, text, std::filesystem::path(name).filename() == kPrvFile);
  }

  // Writes `text` to `name`, a file that holds private keys under another
  // name (the target of a link from the store, say): made 0600 when created.
  static void write_private_file(const char* name, const std::string& text) {
    write_with_mode(name, text, true);
  }

  // The whole content of a file; "(missing)" when it cannot be opened.
  static std::string read_file(const char* name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return "(missing)";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;

 private:
  static void write_with_mode(const char* name, const std::string& text, bool is_private) {
    std::error_code ignored;
    const bool fresh = !std::filesystem::exists(name, ignored);
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ASSERT_TRUE(out.good()) << name;
    if (fresh && is_private) {
      std::filesystem::permissions(
          name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
          std::filesystem::perm_options::replace);
    }
  }

  std::filesystem::path old_cwd_;
};

// Everything the callable writes to standard output.
template <typename F>
std::string stdout_of(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

using testhex::hex;
using testhex::unhex;

// `n` hex digits cycling through 0-9a-f, starting at `first`.
inline std::string hex_digits(std::size_t n, unsigned first = 0) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kDigits[(first + i) % 16];
  return out;
}

}  // namespace velquora_test

#endif  // VELQUORA_TESTS_KEY_FILE_FIXTURE_H
