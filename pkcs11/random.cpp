#include "pkcs11/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace velquora::pkcs11 {

// getrandom(2) may return fewer bytes than asked (a signal during a large
// request), or fail with EINTR before any; both are asked again for the rest.
CK_RV generate_random(CK_BYTE_PTR bytes, CK_ULONG len) {
  if (bytes == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
  std::size_t filled = 0;
  while (filled < len) {
    const ssize_t got = ::getrandom(bytes + filled, len - filled, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return CKR_FUNCTION_FAILED;
    }
    filled += static_cast<std::size_t>(got);
  }
  return CKR_OK;
}

CK_RV seed_random(CK_BYTE_PTR seed, CK_ULONG seed_len) {
  if (seed == nullptr && seed_len != 0) return CKR_ARGUMENTS_BAD;
  return CKR_RANDOM_SEED_NOT_SUPPORTED;
}

}  // namespace velquora::pkcs11
