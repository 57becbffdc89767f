/* Uses the public headers from C99: they must compile without C++ and be
 * callable as plain C functions. */
#include "ecc.h"
#include "velquora_key_driver.h"
#include "velquora_key_management_utils.h"
#include "velquora_messages.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                    \
    }                                                                \
  } while (0)

/* A message handler written in C: counts the lines and keeps the last. */
static int lines_seen = 0;
static char last_line[128];
static void on_line(const char *line, void *user) {
  lines_seen += *(const int *)user;
  strncpy(last_line, line, sizeof last_line - 1);
}

int main(void) {
  /* An odd-aligned context word, as a caller's byte buffer may give. */
  uint8_t storage[sizeof(void *) + 1];
  uint8_t *context_buf = storage + 1;
  uint8_t key[32];
  uint8_t tag[KEY_LIBRARY_HMAC_TAG_LEN];
  /* RFC 4868 AUTH256-1: key 0x0b x 32, data "Hi There". */
  static const uint8_t expected[32] = {
      0x19, 0x8a, 0x60, 0x7e, 0xb4, 0x4b, 0xfb, 0xc6, 0x99, 0x03, 0xa0, 0xf1, 0xcf, 0x2b, 0xbd, 0xc5,
      0xba, 0x0a, 0xa3, 0xf3, 0xd9, 0xae, 0x3c, 0x1c, 0x7a, 0x3b, 0x16, 0x96, 0xa0, 0xb6, 0x8c, 0xf7};
  const char *msg = "Hi There";
  bool verified = false;

  memset(key, 0x0b, sizeof key);
  CHECK(key_lib_open("00112233445566778899aabbccddeeff", NULL, NULL, context_buf) == KeyLibrary_OK);
  CHECK(gen_root_sha256_hmac(context_buf, (const uint8_t *)msg, 8, tag) == KeyLibrary_KEY_NOT_FOUND);
  CHECK(set_hmac_root_signing_key(context_buf, (const char *)key, sizeof key) == KeyLibrary_OK);
  CHECK(gen_root_sha256_hmac(context_buf, (const uint8_t *)msg, 8, tag) == KeyLibrary_OK);
  CHECK(memcmp(tag, expected, sizeof tag) == 0);
  CHECK(verify_root_sha256_hmac(context_buf, (const uint8_t *)msg, 8, tag, &verified) == KeyLibrary_OK);
  CHECK(verified);
  CHECK(key_lib_clear_keys(context_buf) == KeyLibrary_OK);
  CHECK(gen_root_sha256_hmac(context_buf, (const uint8_t *)msg, 8, tag) == KeyLibrary_KEY_NOT_FOUND);
  CHECK(key_lib_close(context_buf) == KeyLibrary_OK);

  /* The element-name constants are usable as unsigned-char text. */
  CHECK(strcmp((const char *)XML_NodeName_Key_Content, "key_content") == 0);
  CHECK(strcmp((const char *)XML_NodeName_metadata, "metadata") == 0);
  CHECK(ECC_P256_UNCOMPRESSED_BYTES == 65);

  {
    /* The library's lines reach a C handler, without their newline. */
    static const int one = 1;
    velquora_set_message_handler(on_line, (void *)&one);
    CHECK(!contains_csk(NULL));
    velquora_set_message_handler(NULL, NULL);
    CHECK(lines_seen == 1);
    CHECK(strcmp(last_line, "[key_driver.contains_csk] ERROR input uid is NULL") == 0);
  }

  if (failures == 0) printf("c_api_test: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
