#include "key_driver/store/lookup.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/messages.h"
#include "key_driver/store/hex_text.h"
#include "key_driver/store/key_record.h"
#include "key_driver/store/store_text.h"
#include "velquora_key_management_utils.h"

namespace velquora::store {
namespace {

// get_key and get_key_handle search the private key file first.
constexpr const char* kLookupOrder[] = {kPrivateKeyFile, kPublicKeyFile};

uint32_t clamp_to_u32(std::size_t n) noexcept {
  constexpr std::size_t kMax = std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(n < kMax ? n : kMax);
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
bool copy_handle_and_metadata(const xmlNode& record, char* metadata_out_buff,
                              unsigned int metadata_out_buff_size, char* handle_out_buff,
                              unsigned int handle_out_buff_size) noexcept {
  bool copied = false;
  for (const xmlNode* child = record.children; child != nullptr; child = child->next) {
    const xmlChar* text = element_text(child);
    if (text == nullptr) continue;
    if (is_element_named(child, XML_NodeName_Handle)) {
      if (copy_field(text, handle_out_buff, handle_out_buff_size)) {
        copied = true;
      } else {
        velquora::say_line(
            "[get_key_handle] error: Handle output buffer size is not large enough to hold the "
            "handle string");
      }
    } else if (metadata_out_buff != nullptr && is_element_named(child, XML_NodeName_metadata)) {
      if (copy_field(text, metadata_out_buff, metadata_out_buff_size)) return true;
      velquora::say_line(
          "[get_key_handle] error: Metadata output buffer size is not large enough to hold the "
          "metadata string");
    }
  }
  return copied;
}

// What get_key found in one key file.
enum class KeyText { no_record, no_text, decoded, not_decoded };

}  // namespace

StoreResult lookup_key(const Store& store, const char* uid, const char* key_name, uint8_t* key,
                       uint32_t* key_buf_len_p) noexcept {
  StoreResult status = StoreResult::failed;
  for (const char* file : kLookupOrder) {
    const Read<KeyText> read = with_key_file(store, file, [&](xmlNode& root) {
      xmlNode* record = find_by_uid(&root, uid, key_name);
      if (record == nullptr) return KeyText::no_record;
      const xmlChar* text = getRawKeyFromNode(record);
      if (text == nullptr || text[0] == 0) return KeyText::no_text;
      const std::size_t n = decoded_length(std::strlen(as_text(text)));
      StoreResult decoded = StoreResult::failed;
      if (*key_buf_len_p >= n) decoded = convert_hex_key(as_text(text), key, *key_buf_len_p);
      *key_buf_len_p = clamp_to_u32(n);
      return decoded == StoreResult::ok ? KeyText::decoded : KeyText::not_decoded;
    });
    if (read.state == FileRead::unparsable) {
      velquora::say("[get_key] error: could not parse file %s\n", file);
      continue;
    }
    if (read.value == KeyText::no_record) continue;
    if (read.value == KeyText::no_text) {
      velquora::say("[get_key] Failed to extract raw key for uid/key-name %s/%s\n", uid,
                    printable(key_name));
      continue;
    }
    // Key text was found: the public key file is not consulted, whatever
    // became of it.
    if (read.value == KeyText::decoded) status = StoreResult::ok;
    break;
  }
  if (status != StoreResult::ok) velquora::say_line("[get_key] error: can't find key");
  return status;
}

StoreResult lookup_handle(const Store& store, const char* uid, const char* key_name,
                          char* metadata_out_buff, unsigned int metadata_out_buff_size,
                          char* handle_out_buff, unsigned int handle_out_buff_size) noexcept {
  StoreResult status = StoreResult::failed;
  // Both files, always: what the public key file yields overwrites what the
  // private one did.
  for (const char* file : kLookupOrder) {
    const Read<bool> read = with_key_file(store, file, [&](xmlNode& root) {
      const xmlNode* record = find_by_uid(&root, uid, key_name);
      return record != nullptr &&
             copy_handle_and_metadata(*record, metadata_out_buff, metadata_out_buff_size,
                                      handle_out_buff, handle_out_buff_size);
    });
    if (read.state == FileRead::unparsable) {
      velquora::say("[get_key_handle] error: could not parse file %s\n", file);
      continue;
    }
    if (read.value) status = StoreResult::ok;
  }
  if (status != StoreResult::ok) velquora::say_line("error: can't find key");
  return status;
}

bool private_key_file_holds(const Store& store, const char* uid, const char* key_name) noexcept {
  const Read<bool> read = with_key_file(store, kPrivateKeyFile, [&](xmlNode& root) {
    return find_by_uid(&root, uid, key_name) != nullptr;
  });
  if (read.state == FileRead::unparsable) {
    velquora::say(
        "[key_driver._prv_keyfile_contains_key(uid, key)] error: could not parse file %s\n",
        kPrivateKeyFile);
  }
  return read.value;
}

}  // namespace velquora::store
