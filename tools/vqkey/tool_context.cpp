/*
 * Ties a library context to one uid and turns the library's result codes into failures a user can
 * act on. The constructor opens the context in buf_, load_root_key() and the expect() overloads
 * work on the open context, and the destructor closes it. Where a key was not found or has the
 * wrong length, the cause comes from diagnose_key().
 */
#include "tool_context.h"

#include "base/key_names.h"
#include "output.h"
#include "store_view.h"

namespace vqkey {
namespace {

// The records a root key is loaded from, each with the library's loader.
struct RootKey {
  const char* record;
  KeyLibraryErrorCode (*load)(const uint8_t*, bool);
};
constexpr RootKey kRootKeys[] = {
    {velquora::kSrkName, set_srk_as_hmac_root_signing_key},
    {velquora::kCrkName, set_crk_as_hmac_root_signing_key},
};

}  // namespace

std::string describe_result(KeyLibraryErrorCode rc) {
  switch (rc) {
    case KeyLibrary_OK:
      return "KeyLibrary_OK";
    case KeyLibrary_ERROR:
      return "KeyLibrary_ERROR (general failure)";
    case KeyLibrary_BAD_PARAMETER:
      return "KeyLibrary_BAD_PARAMETER (an argument was refused)";
    case KeyLibrary_MEMORY:
      return "KeyLibrary_MEMORY (out of memory)";
    case KeyLibrary_KEY_NOT_FOUND:
      return "KeyLibrary_KEY_NOT_FOUND (no usable key)";
    case KeyLibrary_INVALID_KEY:
      return "KeyLibrary_INVALID_KEY (a key has the wrong length)";
    case KeyLibrary_CRYPTO:
      // Peer keys are checked before they reach the library.
      return "KeyLibrary_CRYPTO (a cryptographic step failed: a stored private key that is not "
             "a valid P-256 key, or no random source)";
  }
  // A code without a case keeps its number, so 42 would read "result 42".
  return "result " + std::to_string(static_cast<int>(rc));
}

ToolContext::ToolContext(const std::string& uid) : uid_(uid) {
  if (uid.empty()) usage_error("the uid is empty");
  const KeyLibraryErrorCode rc = key_lib_open(uid.c_str(), nullptr, nullptr, buf_);
  // Thrown from the constructor, so the destructor never closes a context
  // that was not opened.
  if (rc != KeyLibrary_OK)
    fail("cannot open a context for uid " + uid + ": " + describe_result(rc));
}

void ToolContext::expect(KeyLibraryErrorCode rc, const std::string& what) const {
  if (rc != KeyLibrary_OK) fail(what + ": " + describe_result(rc));
}

void ToolContext::expect(KeyLibraryErrorCode rc, const std::string& what,
                         const std::string& key_name, std::size_t key_bytes) const {
  // Only these two codes send the search back to the store. If diagnose_key() finds a usable key
  // there, its empty answer leaves the plain result code to be reported below.
  if (rc == KeyLibrary_KEY_NOT_FOUND || rc == KeyLibrary_INVALID_KEY) {
    const std::string cause = diagnose_key(uid_, key_name, key_bytes);
    if (!cause.empty()) fail(what + ": " + cause);
  }
  expect(rc, what);
}

void ToolContext::load_root_key(const std::string& record) {
  for (const RootKey& root : kRootKeys) {
    // An exact, case-sensitive match; the row found supplies both the loader and the key name used
    // in a diagnosis.
    if (record == root.record) {
      expect(root.load(buf_, true), "root key", root.record, KEY_LIBRARY_SYMMETRIC_KEY_LEN);
      return;
    }
  }
  // Reached when no row matched, before any loader ran. The names are spelled out here, so a new
  // row in kRootKeys needs this text changed too.
  usage_error("the root key comes from \"" + std::string(velquora::kSrkName) + "\" or \"" +
              velquora::kCrkName + "\", not \"" + record + "\"");
}

}  // namespace vqkey
