// The message digests of the module (CKM_SHA_1 to CKM_SHA512, by mbedTLS),
// and one digesting operation of a session: the mechanism and the running
// digest state, wiped when the operation ends.
#ifndef VELQUORA_PKCS11_DIGEST_OPERATION_H
#define VELQUORA_PKCS11_DIGEST_OPERATION_H

#include <mbedtls/md.h>

#include <cstddef>
#include <cstdint>

#include "base/md_context.h"
#include "pkcs11/pkcs11_api.h"

namespace velquora::pkcs11 {

// The digesting mechanisms of the module.
inline constexpr CK_MECHANISM_TYPE kDigestMechanisms[] = {CKM_SHA_1, CKM_SHA224, CKM_SHA256,
                                                          CKM_SHA384, CKM_SHA512};

// mbedTLS's digest of the digesting mechanism `mechanism`; null for any
// other mechanism, or a digest this build of mbedTLS lacks.
const mbedtls_md_info_t* digest_info(CK_MECHANISM_TYPE mechanism) noexcept;

bool is_digest_mechanism(CK_MECHANISM_TYPE mechanism) noexcept;

class DigestOperation {
 public:
  explicit DigestOperation(CK_MECHANISM_TYPE mechanism) noexcept : mechanism_(mechanism) {}
  DigestOperation(const DigestOperation&) = delete;
  DigestOperation& operator=(const DigestOperation&) = delete;

  // CKR_OK once the digest engine is ready; anything else means the
  // operation cannot be used.
  CK_RV start() noexcept;

  // Bytes of the digest.
  CK_ULONG digest_bytes() const noexcept { return bytes_; }
  bool multi_part_started() const noexcept { return updated_; }

  CK_RV update(const uint8_t* data, std::size_t len) noexcept;
  // Writes digest_bytes() bytes of digest over all the data.
  CK_RV finish(uint8_t* digest) noexcept;

 private:
  CK_MECHANISM_TYPE mechanism_;
  CK_ULONG bytes_ = 0;
  MdContext md_;  // freed with the operation, which wipes the digest state
  bool updated_ = false;
};

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_DIGEST_OPERATION_H
