// Key store, read side: hex key text, key lookup and presence queries.
#include "velquora_key_management_utils.h"

#include <libxml/tree.h>
#include <mbedtls/platform_util.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "key_check.h"
#include "key_file.h"
#include "key_record.h"

using velquora::store::find_node_from_input_root;
using velquora::store::getRawKeyFromNode;
using velquora::store::is_element_named;
using velquora::store::kPrivateKeyFile;
using velquora::store::kPublicKeyFile;
using velquora::store::read_key_file;
using velquora::store::XmlDocPtr;

namespace {

constexpr std::size_t kPrivateKeyBytes = 32;
constexpr std::size_t kPublicKeyBytes = 64;
constexpr char kCrkName[] = "crk";
constexpr char kCskName[] = "tmp_client_session_key";
// get_key and get_key_handle search the private key file first.
constexpr const char* kLookupOrder[] = {kPrivateKeyFile, kPublicKeyFile};

const xmlChar* as_xml(const char* text) noexcept { return reinterpret_cast<const xmlChar*>(text); }
const char* as_text(const xmlChar* text) noexcept { return reinterpret_cast<const char*>(text); }

// What glibc prints for a null %s, without passing it a null pointer.
const char* printable(const char* text) noexcept { return text != nullptr ? text : "(null)"; }

// ---- Hex key text ------------------------------------------------------------

// Two characters a byte, rounded up.
std::size_t decoded_length(std::size_t key_len_hex) noexcept {
  return key_len_hex / 2 + key_len_hex % 2;
}

// Nibble as the fixed-length parsers read it: the hex digit value, or 0 for
// any other character, the terminator included.
uint8_t nibble(char ch) noexcept {
  const auto c = static_cast<unsigned char>(ch);
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

uint8_t CharsToNumber(char ch1, char ch2) noexcept {
  return static_cast<uint8_t>(nibble(ch1) * 16 + nibble(ch2));
}

// Writes exactly `len` bytes: pairs of characters while the text lasts, then
// zeros. The text is never read past its terminator.
void parse_fixed_length(uint8_t* key, const char* string, std::size_t len) noexcept {
  bool string_completed = false;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (string_completed) {
      key[i] = 0;
      continue;
    }
    const char ch1 = string[pos];
    const char ch2 = ch1 == '\0' ? '\0' : string[pos + 1];
    if (ch1 == '\0' || ch2 == '\0') string_completed = true;
    key[i] = CharsToNumber(ch1, ch2);
    pos += 2;
  }
}

// Value of a character in the pairwise conversion: hex digits their value,
// any other character its own code.
uint8_t pair_value(uint8_t c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return c;
}

// Converts the working copy in place: byte k becomes the low 8 bits of
// value(2k) * 16 + value(2k + 1). A pair's byte lands at or before the pair's
// first position, which has just been read, so nothing still to be read is
// disturbed. With an odd count the last character is the high nibble of the
// last byte and its low nibble is 0, as in the fixed-length parsers.
void char2bytes(uint8_t* in_array, std::size_t in_array_size) noexcept {
  for (std::size_t i = 0; i < in_array_size; ++i) {
    in_array[i] = pair_value(in_array[i]);
    if (i % 2 == 1) in_array[i / 2] = static_cast<uint8_t>(in_array[i - 1] * 16 + in_array[i]);
  }
  if (in_array_size % 2 == 1) {
    const std::size_t last = in_array_size - 1;
    in_array[last / 2] = static_cast<uint8_t>(in_array[last] * 16);
  }
}

// Heap scratch for key text, wiped before it is released.
class WipedHeapBytes {
 public:
  explicit WipedHeapBytes(std::size_t len) noexcept
      : bytes_(static_cast<uint8_t*>(std::malloc(len))), len_(len) {}
  ~WipedHeapBytes() {
    if (bytes_ != nullptr) {
      mbedtls_platform_zeroize(bytes_, len_);
      std::free(bytes_);
    }
  }
  WipedHeapBytes(const WipedHeapBytes&) = delete;
  WipedHeapBytes& operator=(const WipedHeapBytes&) = delete;
  uint8_t* get() const noexcept { return bytes_; }

 private:
  uint8_t* bytes_;
  std::size_t len_;
};

uint32_t convert_hex_key(const char* keyContent, uint8_t* raw_key,
                         uint32_t raw_key_buf_len) noexcept {
  const std::size_t key_len_hex = std::strlen(keyContent);
  const std::size_t key_len_bytes = decoded_length(key_len_hex);
  if (key_len_bytes > raw_key_buf_len) return 1;
  if (key_len_bytes == kPrivateKeyBytes) {
    parse_fixed_length(raw_key, keyContent, kPrivateKeyBytes);
    return 0;
  }
  if (key_len_bytes == kPublicKeyBytes) {
    parse_fixed_length(raw_key, keyContent, kPublicKeyBytes);
    return 0;
  }
  if (key_len_hex == 0) return 0;

  WipedHeapBytes tmp_key(key_len_hex);
  if (tmp_key.get() == nullptr) return 1;
  std::memcpy(tmp_key.get(), keyContent, key_len_hex);
  char2bytes(tmp_key.get(), key_len_hex);
  std::memcpy(raw_key, tmp_key.get(), key_len_bytes);
  return 0;
}

// ---- Lookups -------------------------------------------------------------------

uint32_t clamp_to_u32(std::size_t n) noexcept {
  constexpr std::size_t kMax = std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(n < kMax ? n : kMax);
}

xmlNode* find_record(const XmlDocPtr& doc, const char* uid, const char* key_name) noexcept {
  return find_node_from_input_root(xmlDocGetRootElement(doc.get()), as_xml(uid), nullptr,
                                   as_xml(key_name));
}

uint32_t lookup_key(const char* uid, const char* key_name, uint8_t* key,
                    uint32_t* key_buf_len_p) noexcept {
  uint32_t status = 1;
  for (const char* file : kLookupOrder) {
    const XmlDocPtr doc = read_key_file(file);
    if (!doc) {
      std::printf("[get_key] error: could not parse file %s\n", file);
      continue;
    }
    xmlNode* record = find_record(doc, uid, key_name);
    if (record == nullptr) continue;
    const xmlChar* text = getRawKeyFromNode(record);
    if (text == nullptr || text[0] == 0) {
      std::printf("[get_key] Failed to extract raw key for uid/key-name %s/%s\n", uid,
                  printable(key_name));
      continue;
    }
    const std::size_t n = decoded_length(std::strlen(as_text(text)));
    if (*key_buf_len_p >= n) status = convert_hex_key(as_text(text), key, *key_buf_len_p);
    *key_buf_len_p = clamp_to_u32(n);
    // Key text was found: the public key file is not consulted, whatever
    // became of it.
    break;
  }
  if (status != 0) std::puts("[get_key] error: can't find key");
  return status;
}

// Copies `text` with its terminator into `out`, which is zeroed over its
// whole size first. False, with `out` untouched, when it does not fit.
bool copy_field(const xmlChar* text, char* out, unsigned int out_size) noexcept {
  const std::size_t len = std::strlen(as_text(text));
  if (len + 1 > out_size) return false;
  std::memset(out, 0, out_size);
  std::memcpy(out, text, len + 1);
  return true;
}

// Takes the handle and, when asked, the metadata of one record; true when
// anything was copied.
bool copy_handle_and_metadata(const xmlNode* record, char* metadata_out_buff,
                              unsigned int metadata_out_buff_size, char* handle_out_buff,
                              unsigned int handle_out_buff_size) noexcept {
  bool copied = false;
  for (const xmlNode* child = record->children; child != nullptr; child = child->next) {
    const xmlChar* text = velquora::store::element_text(child);
    if (text == nullptr) continue;
    if (is_element_named(child, XML_NodeName_Handle)) {
      if (copy_field(text, handle_out_buff, handle_out_buff_size)) {
        copied = true;
      } else {
        std::puts(
            "[get_key_handle] error: Handle output buffer size is not large enough to hold the "
            "handle string");
      }
    } else if (metadata_out_buff != nullptr && is_element_named(child, XML_NodeName_metadata)) {
      if (copy_field(text, metadata_out_buff, metadata_out_buff_size)) return true;
      std::puts(
          "[get_key_handle] error: Metadata output buffer size is not large enough to hold the "
          "metadata string");
    }
  }
  return copied;
}

uint32_t lookup_handle(const char* uid, const char* key_name, char* metadata_out_buff,
                       unsigned int metadata_out_buff_size, char* handle_out_buff,
                       unsigned int handle_out_buff_size) noexcept {
  uint32_t status = 1;
  // Both files, always: what the public key file yields overwrites what the
  // private one did.
  for (const char* file : kLookupOrder) {
    const XmlDocPtr doc = read_key_file(file);
    if (!doc) {
      std::printf("[get_key_handle] error: could not parse file %s\n", file);
      continue;
    }
    const xmlNode* record = find_record(doc, uid, key_name);
    if (record == nullptr) continue;
    if (copy_handle_and_metadata(record, metadata_out_buff, metadata_out_buff_size,
                                 handle_out_buff, handle_out_buff_size)) {
      status = 0;
    }
  }
  if (status != 0) std::puts("error: can't find key");
  return status;
}

bool private_key_file_holds(const char* uid, const char* key_name) noexcept {
  const XmlDocPtr doc = read_key_file(kPrivateKeyFile);
  if (!doc) {
    std::printf("[key_driver._prv_keyfile_contains_key(uid, key)] error: could not parse file %s\n",
                kPrivateKeyFile);
    return false;
  }
  return find_record(doc, uid, key_name) != nullptr;
}

}  // namespace

// ---- Hex key text ------------------------------------------------------------

uint32_t _convert_hex_char_key_to_bytes(const char* keyContent, uint8_t* raw_key,
                                        uint32_t raw_key_buf_len) {
  if (keyContent == nullptr || raw_key == nullptr) return 1;
  return convert_hex_key(keyContent, raw_key, raw_key_buf_len);
}

uint32_t GetPrivateKeyFromString(uint8_t* key, const char* string) {
  if (key == nullptr || string == nullptr) return 1;
  parse_fixed_length(key, string, kPrivateKeyBytes);
  return 0;
}

uint32_t GetPublicKeyFromString(uint8_t* key, const char* string) {
  if (key == nullptr || string == nullptr) return 1;
  parse_fixed_length(key, string, kPublicKeyBytes);
  return 0;
}

// ---- Lookup and presence queries -----------------------------------------------

uint32_t get_key(const unsigned char* uid, const char* key_name, uint8_t* key,
                 uint32_t* key_buf_len_p) {
  if (uid == nullptr || key == nullptr || key_buf_len_p == nullptr) return 1;
  return lookup_key(reinterpret_cast<const char*>(uid), key_name, key, key_buf_len_p);
}

uint32_t get_key_handle(const char* uid, const char* key_name, char* metadata_out_buff,
                        unsigned int metadata_out_buff_size, char* handle_out_buff,
                        unsigned int handle_out_buff_size) {
  if (uid == nullptr || handle_out_buff == nullptr) return 1;
  return lookup_handle(uid, key_name, metadata_out_buff, metadata_out_buff_size, handle_out_buff,
                       handle_out_buff_size);
}

bool _prv_keyfile_contains_key(const char* uid, const char* key_name) {
  VELQUORA_CHECK(uid != NULL && key_name != NULL);
  return private_key_file_holds(uid, key_name);
}

bool contains_crk(const char* uid) {
  if (uid == nullptr) return false;
  return private_key_file_holds(uid, kCrkName);
}

bool contains_csk(const char* uid) {
  if (uid == nullptr) {
    std::fputs("[key_driver.contains_csk] ERROR input uid is NULL", stdout);
    return false;
  }
  return private_key_file_holds(uid, kCskName);
}

bool contains_key(const char* uid, const char* keyname) {
  if (uid == nullptr || keyname == nullptr) return false;
  return private_key_file_holds(uid, keyname);
}
