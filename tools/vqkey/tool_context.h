// A library context for one uid, owned for the length of a subcommand.
#ifndef VQKEY_TOOL_CONTEXT_H
#define VQKEY_TOOL_CONTEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "velquora_key_driver.h"

namespace vqkey {

// The library's name for a result code, with what it means.
std::string describe_result(KeyLibraryErrorCode rc);

class ToolContext {
 public:
  // Opens the context; fails with the cause.
  explicit ToolContext(const std::string& uid);
  ~ToolContext() { key_lib_close(buf_); }
  ToolContext(const ToolContext&) = delete;
  ToolContext& operator=(const ToolContext&) = delete;

  const uint8_t* buf() const noexcept { return buf_; }
  const std::string& uid() const noexcept { return uid_; }

  // Fails unless `rc` is KeyLibrary_OK, naming `what` and the result.
  void expect(KeyLibraryErrorCode rc, const std::string& what) const;
  // As expect(); a key that could not be loaded from the store is reported
  // with the store's reason (file missing, record missing, wrong length).
  void expect(KeyLibraryErrorCode rc, const std::string& what, const std::string& key_name,
              std::size_t key_bytes) const;

  // The root key from "srk" or "crk".
  void load_root_key(const std::string& record);

 private:
  uint8_t buf_[sizeof(void*)] = {};
  std::string uid_;
};

}  // namespace vqkey

#endif  // VQKEY_TOOL_CONTEXT_H
