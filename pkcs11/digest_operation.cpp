#include "pkcs11/digest_operation.h"

#include <mbedtls/md.h>

namespace velquora::pkcs11 {

const mbedtls_md_info_t* digest_info(CK_MECHANISM_TYPE mechanism) noexcept {
  switch (mechanism) {
    case CKM_SHA_1:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    case CKM_SHA224:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA224);
    case CKM_SHA256:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    case CKM_SHA384:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA384);
    case CKM_SHA512:
      return mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    default:
      return nullptr;
  }
}

bool is_digest_mechanism(CK_MECHANISM_TYPE mechanism) noexcept {
  for (const CK_MECHANISM_TYPE m : kDigestMechanisms) {
    if (m == mechanism) return true;
  }
  return false;
}

CK_RV DigestOperation::start() noexcept {
  const mbedtls_md_info_t* info = digest_info(mechanism_);
  if (info == nullptr) return CKR_MECHANISM_INVALID;
  if (mbedtls_md_setup(md_.get(), info, 0) != 0) return CKR_HOST_MEMORY;
  bytes_ = mbedtls_md_get_size(info);
  return mbedtls_md_starts(md_.get()) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV DigestOperation::update(const uint8_t* data, std::size_t len) noexcept {
  updated_ = true;
  if (len == 0) return CKR_OK;
  return mbedtls_md_update(md_.get(), data, len) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV DigestOperation::finish(uint8_t* digest) noexcept {
  return mbedtls_md_finish(md_.get(), digest) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

}  // namespace velquora::pkcs11
