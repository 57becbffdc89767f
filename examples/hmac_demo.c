/* A minimal client: opens a context, installs a root key, makes a tag over a
 * message, verifies it, shows that a changed tag fails, and closes. */
#include <stdio.h>
#include <string.h>

#include "velquora_key_driver.h"

static void print_hex(const char *label, const uint8_t *b, size_t n) {
  printf("%s", label);
  for (size_t i = 0; i < n; i++) printf("%02x", b[i]);
  printf("\n");
}

int main(void) {
  /* Every library call below takes this same pointer-sized buffer (8 bytes on a 64-bit platform),
     so it must stay in scope until key_lib_close. */
  uint8_t context_buf[sizeof(void *)];
  uint8_t root_key[32];
  uint8_t tag[KEY_LIBRARY_HMAC_TAG_LEN];
  const char *msg = "power on, counter 0x000102";
  bool ok = false;
  KeyLibraryErrorCode rc;

  for (size_t i = 0; i < sizeof root_key; i++) root_key[i] = (uint8_t)i;

  rc = key_lib_open("0123456789abcdef0123456789abcdef", NULL, NULL, context_buf);
  if (rc != KeyLibrary_OK) {
    fprintf(stderr, "key_lib_open: %d\n", rc);
    return 1;
  }
  rc = set_hmac_root_signing_key(context_buf, (const char *)root_key, sizeof root_key);
  /* Each step runs only while rc is still OK, so the first failure skips the rest, keeps its code
     for the final report and still reaches key_lib_close. */
  if (rc == KeyLibrary_OK)
    rc = gen_root_sha256_hmac(context_buf, (const uint8_t *)msg, (uint32_t)strlen(msg), tag);
  if (rc == KeyLibrary_OK) {
    printf("message: %s\n", msg);
    print_hex("tag:     ", tag, sizeof tag);
    rc = verify_root_sha256_hmac(context_buf, (const uint8_t *)msg, (uint32_t)strlen(msg), tag, &ok);
    printf("verify:  %s\n", ok ? "valid" : "INVALID");
  }
  if (rc == KeyLibrary_OK) {
    /* Flips the lowest bit of the last byte, for example 0x3c to 0x3d, leaving the other 31 bytes
       equal. */
    tag[31] ^= 1;
    /* ok still holds the first check's result here, so "rejected" depends on this call storing
       false. */
    rc = verify_root_sha256_hmac(context_buf, (const uint8_t *)msg, (uint32_t)strlen(msg), tag, &ok);
    printf("changed: %s\n", ok ? "valid" : "rejected");
  }
  key_lib_close(context_buf);
  memset(root_key, 0, sizeof root_key);
  if (rc != KeyLibrary_OK) {
    fprintf(stderr, "error: %d\n", rc);
    return 1;
  }
  return 0;
}
