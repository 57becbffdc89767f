/*
 * Signs and verifies with ECDSA on P-256 or with HMAC-SHA-256, one SignOperation object per
 * operation. The order is constructor, start(), update() as often as the mechanism allows, then
 * one final call that matches the role. Mechanisms that hash stream their data through the mbedTLS
 * context, while CKM_ECDSA bypasses it and keeps the client's hash. Both ECDSA paths meet in
 * ecdsa_hash, which yields the 32-byte integer the curve code takes; HMAC ends in its tag instead.
 */
#include "pkcs11/sign_operation.h"

#include <mbedtls/md.h>

#include <cstring>

#include "base/constant_time.h"
#include "pkcs11/digest_operation.h"

namespace velquora::pkcs11 {
namespace {

// The digesting mechanism inside a signing one; 0 for CKM_ECDSA, which
// takes its hash from the client.
CK_MECHANISM_TYPE digest_of(CK_MECHANISM_TYPE mechanism) noexcept {
  switch (mechanism) {
    case CKM_ECDSA_SHA1:
      return CKM_SHA_1;
    case CKM_ECDSA_SHA224:
      return CKM_SHA224;
    case CKM_ECDSA_SHA256:
    case CKM_SHA256_HMAC:
      return CKM_SHA256;
    case CKM_ECDSA_SHA384:
      return CKM_SHA384;
    case CKM_ECDSA_SHA512:
      return CKM_SHA512;
    default:
      return 0;
  }
}

// A hash of `len` bytes as the 32-byte integer ECDSA on P-256 signs: its
// leftmost 256 bits when longer, the whole hash with zeros in front when
// shorter.
void hash_as_integer(const uint8_t* hash, std::size_t len, uint8_t* e) noexcept {
  // A 20-byte SHA-1 hash gets 12 zero bytes in front; of a 64-byte SHA-512 hash the first 32 bytes
  // are used and no zeros are written.
  const std::size_t used = len < ECC_P256_BYTES ? len : ECC_P256_BYTES;
  std::memset(e, 0, ECC_P256_BYTES - used);
  std::memcpy(e + (ECC_P256_BYTES - used), hash, used);
}

}  // namespace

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
  // A constructor cannot return an error, so a key too long for the buffer becomes length 0, which
  // start() refuses.
  if (key_len_ > sizeof key_.b) key_len_ = 0;
  std::memcpy(key_.b, key, key_len_);
}

CK_RV SignOperation::start() noexcept {
  if (key_len_ == 0) return CKR_GENERAL_ERROR;
  if (mechanism_ == CKM_ECDSA) return CKR_OK;
  const mbedtls_md_info_t* digest = digest_info(digest_of(mechanism_));
  const bool hmac = mechanism_ == CKM_SHA256_HMAC;
  // The last argument makes mbedTLS allocate the HMAC pads, which mbedtls_md_hmac_starts needs.
  if (digest == nullptr || mbedtls_md_setup(md_.get(), digest, hmac ? 1 : 0) != 0) {
    return CKR_HOST_MEMORY;
  }
  digest_len_ = mbedtls_md_get_size(digest);
  const int rc =
      hmac ? mbedtls_md_hmac_starts(md_.get(), key_.b, key_len_) : mbedtls_md_starts(md_.get());
  return rc == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV SignOperation::update(const uint8_t* data, std::size_t len) noexcept {
  // Set before any check, so a refused or empty part counts as started too.
  updated_ = true;
  if (mechanism_ == CKM_ECDSA) {
    // The hash must come in one non-empty piece: a second could not be joined to one already cut
    // or padded to 32 bytes.
    if (has_raw_hash_ || len == 0) return CKR_DATA_LEN_RANGE;
    hash_as_integer(data, len, raw_hash_.b);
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
  WipedBytes<MBEDTLS_MD_MAX_SIZE> digest;
  if (mbedtls_md_finish(md_.get(), digest.b) != 0) return CKR_FUNCTION_FAILED;
  hash_as_integer(digest.b, digest_len_, hash);
  return CKR_OK;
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
  // The signature is built aside, so a failure leaves the caller's buffer untouched.
  uint8_t rs[ECC_P256_SIGNATURE_BYTES];
  if (ecdsa_sign(key_.b, hash.b, rs) != 1) return CKR_FUNCTION_FAILED;
  std::memcpy(signature, rs, sizeof rs);
  return CKR_OK;
}

CK_RV SignOperation::verify_final(const uint8_t* signature, std::size_t len) noexcept {
  if (role_ != Role::verify) return CKR_OPERATION_NOT_INITIALIZED;
  // Checked first because the tag comparison and ecdsa_verify below are not told how long
  // `signature` is.
  if (len != signature_bytes(mechanism_)) return CKR_SIGNATURE_LEN_RANGE;
  if (mechanism_ == CKM_SHA256_HMAC) {
    WipedBytes<32> tag;
    if (mbedtls_md_hmac_finish(md_.get(), tag.b) != 0) return CKR_FUNCTION_FAILED;
    // A comparison that stopped at the first differing byte would show through its timing how much
    // of a wrong tag was right.
    return equal_in_constant_time(tag.b, signature, sizeof tag.b) ? CKR_OK : CKR_SIGNATURE_INVALID;
  }
  WipedBytes<ECC_P256_BYTES> hash;
  const CK_RV rv = ecdsa_hash(hash.b);
  if (rv != CKR_OK) return rv;
  return ecdsa_verify(key_.b, hash.b, signature) == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

}  // namespace velquora::pkcs11
