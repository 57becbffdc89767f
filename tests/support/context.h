// A context opened for a test and closed when it goes out of scope. The
// context word sits at an odd offset, as a caller's byte buffer may place it.
#ifndef VELQUORA_TESTS_CONTEXT_H
#define VELQUORA_TESTS_CONTEXT_H

#include <cstring>

#include "velquora_key_driver.h"

namespace testctx {

class OpenContext {
 public:
  explicit OpenContext(const char* uid = "00112233445566778899aabbccddeeff") {
    rc_ = key_lib_open(uid, nullptr, nullptr, buf());
  }
  ~OpenContext() {
    if (rc_ == KeyLibrary_OK) key_lib_close(buf());
  }
  OpenContext(const OpenContext&) = delete;
  OpenContext& operator=(const OpenContext&) = delete;

  KeyLibraryErrorCode open_result() const { return rc_; }
  uint8_t* buf() { return storage_ + 1; }
  KeyLibraryContext record() const {
    KeyLibraryContext ctx;
    std::memcpy(&ctx, storage_ + 1, sizeof ctx);
    return ctx;
  }

 private:
  uint8_t storage_[sizeof(void*) + 8] = {};
  KeyLibraryErrorCode rc_;
};

}  // namespace testctx

#endif  // VELQUORA_TESTS_CONTEXT_H
