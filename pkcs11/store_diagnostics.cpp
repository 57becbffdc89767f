/*
 * Turns the condition of a store directory and its two key files into messages for people and into
 * the token's model text. store_problems checks the directory first and stops there if that fails;
 * otherwise it scans the private file and then the public one, and problem_of words the fault of
 * each.
 */
#include "pkcs11/store_diagnostics.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>

namespace velquora::pkcs11 {
namespace {

using store::FileState;
using store::KeyFileKind;

// Both texts, 9 and 11 characters long, fit the 16-byte model field of CK_TOKEN_INFO.
constexpr char kModel[] = "key store";
constexpr char kPublicOnlyModel[] = "public only";

// What is wrong with the key file `scan` found, in words that follow its
// path; empty when nothing is.
std::string problem_of(const store::Store& store, const store::FileScan& scan) {
  switch (scan.state) {
    case FileState::ok:
    case FileState::missing:
      return {};
    case FileState::not_readable:
      return scan.error != 0 ? std::string("cannot be read: ") + std::strerror(scan.error)
                             : std::string("cannot be read");
    case FileState::not_regular:
      return "not a regular file";
    case FileState::unparsable:
      break;
  }
  // A file the store does not trust reads as one that does not parse; the
  // store's own reason, "<name>: not used: ...", says why.
  if (const std::optional<std::string> why = store::untrusted_reason(store, scan.file)) {
    const std::string name = std::string(scan.name()) + ": ";
    // The caller's line already names the path, so a leading "<name>: " is cut and "not used: ..."
    // remains; a reason without that prefix is kept whole.
    return why->compare(0, name.size(), name) == 0 ? why->substr(name.size()) : *why;
  }
  return "cannot be parsed (not well-formed XML)";
}

}  // namespace

std::vector<std::string> store_problems(const std::string& directory) {
  std::vector<std::string> lines;
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) {
    lines.push_back("store directory " + directory + ": " + std::strerror(errno) +
                    "; no tokens are shown");
    return lines;
  }
  if (!S_ISDIR(st.st_mode)) {
    // stat succeeded and left no error in errno, so the cause is given as ENOTDIR directly.
    lines.push_back("store directory " + directory + ": " + std::strerror(ENOTDIR) +
                    "; no tokens are shown");
    return lines;
  }
  const store::Store store{directory.c_str()};
  for (const KeyFileKind file : {KeyFileKind::private_file, KeyFileKind::public_file}) {
    const store::FileScan scan = store::scan_key_file(store, file);
    const std::string problem = problem_of(store, scan);
    if (problem.empty()) continue;
    // back() needs a non-empty string, which holds here because stat fails on an empty path.
    const char* separator = directory.back() == '/' ? "" : "/";
    lines.push_back("key file " + directory + separator + scan.name() + ": " + problem +
                    "; its keys are not shown");
  }
  return lines;
}

std::string_view token_model(FileState private_file) noexcept {
  switch (private_file) {
    case FileState::ok:
    case FileState::missing:
      return kModel;
    case FileState::not_readable:
    case FileState::not_regular:
    case FileState::unparsable:
      return kPublicOnlyModel;
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new state is not handled.
  return kModel;
}

}  // namespace velquora::pkcs11
