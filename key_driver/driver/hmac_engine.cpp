#include "key_driver/driver/hmac_engine.h"

#include <mbedtls/md.h>

#include <algorithm>
#include <cstdio>

#include "base/constant_time.h"
#include "base/md_context.h"
#include "base/messages.h"
#include "base/wiped_bytes.h"

namespace velquora::driver {

namespace {

// The engine is fed the message in pieces of this size.
constexpr std::size_t kHmacPiece = 32;

KeyLibraryErrorCode report_md_failure(const char* step, int ret) noexcept {
  // mbedTLS codes are negative; the line shows their magnitude.
  velquora::say("  ! %s() returned -0x%04x\n", step, 0u - static_cast<unsigned>(ret));
  return KeyLibrary_CRYPTO;
}

}  // namespace

KeyLibraryErrorCode hmac_sha256(const uint8_t* key, std::size_t key_len, const uint8_t* msg,
                                std::size_t msg_len, uint8_t* tag) noexcept {
  MdContext md;
  int ret = mbedtls_md_setup(md.get(), mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  if (ret != 0) return report_md_failure("mbedtls_md_setup", ret);
  ret = mbedtls_md_hmac_starts(md.get(), key, key_len);
  if (ret != 0) return report_md_failure("mbedtls_md_hmac_starts", ret);

  // The message is fed in consecutive 32-byte pieces (the last one shorter),
  // each read straight from the caller's buffer: the tag is that of one pass
  // over the whole message, memory use does not grow with its length, and no
  // copy of the message is made.
  for (std::size_t off = 0; off < msg_len; off += kHmacPiece) {
    const std::size_t piece = std::min(kHmacPiece, msg_len - off);
    ret = mbedtls_md_hmac_update(md.get(), msg + off, piece);
    if (ret != 0) return report_md_failure("mbedtls_md_hmac_update", ret);
  }

  ret = mbedtls_md_hmac_finish(md.get(), tag);
  if (ret != 0) return report_md_failure("mbedtls_md_hmac_finish", ret);
  return KeyLibrary_OK;
}

KeyLibraryErrorCode hmac_sha256_verify(const uint8_t* key, const uint8_t* msg, std::size_t msg_len,
                                       const uint8_t* tag, bool* verified) noexcept {
  WipedBytes<KEY_LIBRARY_HMAC_TAG_LEN> expected;
  const KeyLibraryErrorCode rc =
      hmac_sha256(key, KEY_LIBRARY_SYMMETRIC_KEY_LEN, msg, msg_len, expected.b);
  if (rc != KeyLibrary_OK) return rc;
  *verified = equal_in_constant_time(expected.b, tag, KEY_LIBRARY_HMAC_TAG_LEN);
  return KeyLibrary_OK;
}

}  // namespace velquora::driver
