/* A client of the installed library: builds against its public headers and
 * links libvelquora.so.1, through pkg-config or find_package(velquora).
 *
 * It turns hex key text into a root key, derives a session key from a
 * counter value, makes and checks a session tag, then makes a P-256 key pair
 * and signs and verifies a digest with it. No key files are needed. */
#include <stdio.h>
#include <string.h>

#include "ecc.h"
#include "velquora_key_driver.h"
#include "velquora_key_management_utils.h"

static const char kRootKeyHex[] =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

static void print_hex(const char *label, const uint8_t *b, size_t n) {
  size_t i;
  printf("%s", label);
  for (i = 0; i < n; i++) printf("%02x", b[i]);
  printf("\n");
}

static int fail(const char *what, int code) {
  fprintf(stderr, "client: %s failed (%d)\n", what, code);
  return 1;
}

int main(void) {
  uint8_t context_buf[sizeof(void *)];
  uint8_t root_key[KEY_LIBRARY_SYMMETRIC_KEY_LEN];
  uint8_t tag[KEY_LIBRARY_HMAC_TAG_LEN];
  uint8_t public_key[ECC_P256_COMPRESSED_BYTES];
  uint8_t private_key[ECC_P256_BYTES];
  uint8_t signature[ECC_P256_SIGNATURE_BYTES];
  const uint8_t counter[] = {0x00, 0x01, 0x02};
  const char *msg = "hello from an installed client";
  const uint32_t msg_len = (uint32_t)strlen(msg);
  bool ok = false;
  KeyLibraryErrorCode rc;
  int status = 0;

  if (GetPrivateKeyFromString(root_key, kRootKeyHex) != 0)
    return fail("GetPrivateKeyFromString", 1);

  rc = key_lib_open("0123456789abcdef0123456789abcdef", NULL, NULL, context_buf);
  if (rc != KeyLibrary_OK) return fail("key_lib_open", rc);

  rc = set_hmac_root_signing_key(context_buf, (const char *)root_key, sizeof root_key);
  if (rc == KeyLibrary_OK)
    rc = derive_hmac_session_key(context_buf, counter, sizeof counter, false);
  if (rc == KeyLibrary_OK)
    rc = gen_session_sha256_hmac(context_buf, (const uint8_t *)msg, msg_len, tag);
  if (rc == KeyLibrary_OK) {
    print_hex("session tag: ", tag, sizeof tag);
    rc = verify_session_sha256_hmac(context_buf, (const uint8_t *)msg, msg_len, tag, &ok);
  }
  if (rc != KeyLibrary_OK || !ok) status = fail("session tag", rc);
  key_lib_close(context_buf);

  /* The tag serves as the 32-byte digest to sign. */
  if (status == 0 && ecc_make_key(public_key, private_key) != 1) status = fail("ecc_make_key", 0);
  if (status == 0 && ecdsa_sign(private_key, tag, signature) != 1) status = fail("ecdsa_sign", 0);
  if (status == 0) {
    print_hex("signature:   ", signature, sizeof signature);
    if (ecdsa_verify(public_key, tag, signature) != 1) status = fail("ecdsa_verify", 0);
  }
  if (status == 0) {
    tag[0] ^= 1;
    if (ecdsa_verify(public_key, tag, signature) != 0)
      status = fail("rejecting a changed digest", 0);
  }

  /* A real client wipes key buffers with a call the compiler cannot drop. */
  memset(root_key, 0, sizeof root_key);
  memset(private_key, 0, sizeof private_key);
  if (status == 0) printf("client: all checks passed\n");
  return status;
}
