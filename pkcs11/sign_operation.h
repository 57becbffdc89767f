// One signing or verifying operation of a session: the mechanism, the key
// bytes it was started with (wiped when it ends) and the running digest or
// HMAC of a multi-part operation.
#ifndef VELQUORA_PKCS11_SIGN_OPERATION_H
#define VELQUORA_PKCS11_SIGN_OPERATION_H

#include <cstddef>
#include <cstdint>

#include "base/md_context.h"
#include "base/wiped_bytes.h"
#include "ecc.h"
#include "pkcs11/pkcs11_api.h"

namespace velquora::pkcs11 {

// The signing and verifying mechanisms of the module.
inline constexpr CK_MECHANISM_TYPE kSignMechanisms[] = {
    CKM_ECDSA,        CKM_ECDSA_SHA1,   CKM_ECDSA_SHA224, CKM_ECDSA_SHA256,
    CKM_ECDSA_SHA384, CKM_ECDSA_SHA512, CKM_SHA256_HMAC};

bool is_sign_mechanism(CK_MECHANISM_TYPE mechanism) noexcept;

// Bytes of a signature or tag of `mechanism`.
CK_ULONG signature_bytes(CK_MECHANISM_TYPE mechanism) noexcept;

class SignOperation {
 public:
  enum class Role { sign, verify };

  // key: the 32-byte private key (ECDSA sign) or HMAC key, or the 65-byte
  // uncompressed public key (ECDSA verify).
  SignOperation(CK_MECHANISM_TYPE mechanism, Role role, const uint8_t* key,
                std::size_t key_len) noexcept;
  SignOperation(const SignOperation&) = delete;
  SignOperation& operator=(const SignOperation&) = delete;

  // CKR_OK once the digest or HMAC engine is ready; anything else means the
  // operation cannot be used.
  CK_RV start() noexcept;

  CK_MECHANISM_TYPE mechanism() const noexcept { return mechanism_; }
  bool multi_part_started() const noexcept { return updated_; }
  // Whether the mechanism takes its data in parts (CKM_ECDSA does not).
  bool allows_parts() const noexcept { return mechanism_ != CKM_ECDSA; }

  CK_RV update(const uint8_t* data, std::size_t len) noexcept;
  // Writes signature_bytes() bytes of signature or tag over all the data.
  CK_RV sign_final(uint8_t* signature) noexcept;
  // CKR_OK, CKR_SIGNATURE_INVALID or CKR_SIGNATURE_LEN_RANGE.
  CK_RV verify_final(const uint8_t* signature, std::size_t len) noexcept;

 private:
  // The 32-byte ECDSA hash of the data, as ECDSA on P-256 reads a hash as
  // an integer (its leftmost 32 bytes when longer, zeros in front when
  // shorter): of the data itself for CKM_ECDSA, of its digest by the
  // mechanism's hash otherwise.
  CK_RV ecdsa_hash(uint8_t* hash) noexcept;

  CK_MECHANISM_TYPE mechanism_;
  Role role_;
  WipedBytes<ECC_P256_UNCOMPRESSED_BYTES> key_;
  std::size_t key_len_;
  MdContext md_;  // freed with the operation, which wipes the HMAC pads and digest state
  std::size_t digest_len_ = 0;  // bytes of the mechanism's digest
  bool updated_ = false;
  // CKM_ECDSA keeps its one piece of data here, as ECDSA reads it.
  WipedBytes<ECC_P256_BYTES> raw_hash_;
  bool has_raw_hash_ = false;
};

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_SIGN_OPERATION_H
