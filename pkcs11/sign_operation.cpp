#include "pkcs11/sign_operation.h"

#include <mbedtls/md.h>

#include <cstring>

#include "base/constant_time.h"

namespace velquora::pkcs11 {

bool is_sign_mechanism(CK_MECHANISM_TYPE mechanism) noexcept {
  for (const CK_MECHANISM_TYPE m : kSignMechanisms) {
    if (m == mechanism) return true;
  }
  return false;
}

CK_ULONG signature_bytes(CK_MECHANISM_TYPE mechanism) noexcept {
  return mechanism == CKM_SHA256_HMAC ? CK_ULONG{32} : CK_ULONG{ECC_P256_SIGNATURE_BYTES};
}

SignOperation::SignOperation(CK_MECHANISM_TYPE mechanism, Role role, const uint8_t* key,
                             std::size_t key_len) noexcept
    : mechanism_(mechanism), role_(role), key_len_(key_len) {
  if (key_len_ > sizeof key_.b) key_len_ = 0;
  std::memcpy(key_.b, key, key_len_);
}

CK_RV SignOperation::start() noexcept {
  if (key_len_ == 0) return CKR_GENERAL_ERROR;
  if (mechanism_ == CKM_ECDSA) return CKR_OK;
  const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  const bool hmac = mechanism_ == CKM_SHA256_HMAC;
  if (sha256 == nullptr || mbedtls_md_setup(md_.get(), sha256, hmac ? 1 : 0) != 0) {
    return CKR_HOST_MEMORY;
  }
  const int rc =
      hmac ? mbedtls_md_hmac_starts(md_.get(), key_.b, key_len_) : mbedtls_md_starts(md_.get());
  return rc == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV SignOperation::update(const uint8_t* data, std::size_t len) noexcept {
  updated_ = true;
  if (mechanism_ == CKM_ECDSA) {
    if (has_raw_hash_ || len == 0) return CKR_DATA_LEN_RANGE;
    const std::size_t used = len < sizeof raw_hash_.b ? len : sizeof raw_hash_.b;
    std::memcpy(raw_hash_.b + (sizeof raw_hash_.b - used), data, used);
    has_raw_hash_ = true;
    return CKR_OK;
  }
  if (len == 0) return CKR_OK;
  const int rc = mechanism_ == CKM_SHA256_HMAC ? mbedtls_md_hmac_update(md_.get(), data, len)
                                               : mbedtls_md_update(md_.get(), data, len);
  return rc == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV SignOperation::ecdsa_hash(uint8_t* hash) noexcept {
  if (mechanism_ == CKM_ECDSA) {
    if (!has_raw_hash_) return CKR_DATA_LEN_RANGE;
    std::memcpy(hash, raw_hash_.b, sizeof raw_hash_.b);
    return CKR_OK;
  }
  return mbedtls_md_finish(md_.get(), hash) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV SignOperation::sign_final(uint8_t* signature) noexcept {
  if (role_ != Role::sign) return CKR_OPERATION_NOT_INITIALIZED;
  if (mechanism_ == CKM_SHA256_HMAC) {
    WipedBytes<32> tag;
    if (mbedtls_md_hmac_finish(md_.get(), tag.b) != 0) return CKR_FUNCTION_FAILED;
    std::memcpy(signature, tag.b, sizeof tag.b);
    return CKR_OK;
  }
  WipedBytes<ECC_P256_BYTES> hash;
  const CK_RV rv = ecdsa_hash(hash.b);
  if (rv != CKR_OK) return rv;
  uint8_t rs[ECC_P256_SIGNATURE_BYTES];
  if (ecdsa_sign(key_.b, hash.b, rs) != 1) return CKR_FUNCTION_FAILED;
  std::memcpy(signature, rs, sizeof rs);
  return CKR_OK;
}

CK_RV SignOperation::verify_final(const uint8_t* signature, std::size_t len) noexcept {
  if (role_ != Role::verify) return CKR_OPERATION_NOT_INITIALIZED;
  if (len != signature_bytes(mechanism_)) return CKR_SIGNATURE_LEN_RANGE;
  if (mechanism_ == CKM_SHA256_HMAC) {
    WipedBytes<32> tag;
    if (mbedtls_md_hmac_finish(md_.get(), tag.b) != 0) return CKR_FUNCTION_FAILED;
    return equal_in_constant_time(tag.b, signature, sizeof tag.b) ? CKR_OK : CKR_SIGNATURE_INVALID;
  }
  WipedBytes<ECC_P256_BYTES> hash;
  const CK_RV rv = ecdsa_hash(hash.b);
  if (rv != CKR_OK) return rv;
  return ecdsa_verify(key_.b, hash.b, signature) == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

}  // namespace velquora::pkcs11
