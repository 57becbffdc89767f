// The key store's exported functions: each checks its arguments as its
// contract says and calls its family (hex_text, lookup, volatile_key,
// add_key, delete_key, copy_key), which works on the store of the current
// working directory. Internal results become 0 or 1 here.
#include "velquora_key_management_utils.h"

#include <cstdio>

#include "base/key_check.h"
#include "base/key_names.h"
#include "base/messages.h"
#include "ecc/p256_point.h"
#include "key_driver/store/add_key.h"
#include "key_driver/store/copy_key.h"
#include "key_driver/store/delete_key.h"
#include "key_driver/store/hex_text.h"
#include "key_driver/store/key_file.h"
#include "key_driver/store/lookup.h"
#include "key_driver/store/volatile_key.h"

using velquora::store::kPrivateKeyFile;
using velquora::store::kPublicKeyFile;
using velquora::store::Store;
using velquora::store::to_code;

namespace {


// Every exported function works on the store of the working directory.
constexpr Store kStore{};

}  // namespace

// ---- Hex key text ------------------------------------------------------------

uint32_t _convert_hex_char_key_to_bytes(const char* keyContent, uint8_t* raw_key,
                                        uint32_t raw_key_buf_len) {
  if (keyContent == nullptr || raw_key == nullptr) return 1;
  // The decoded length is (characters + 1) / 2, so "abc" needs 2 bytes and becomes 0xAB 0xC0. With
  // a capacity of 1 the call returns 1 and writes nothing.
  return to_code(velquora::store::convert_hex_key(keyContent, raw_key, raw_key_buf_len));
}

uint32_t GetPrivateKeyFromString(uint8_t* key, const char* string) {
  if (key == nullptr || string == nullptr) return 1;
  velquora::store::parse_fixed_length(key, string, ECC_P256_BYTES);
  return 0;
}

uint32_t GetPublicKeyFromString(uint8_t* key, const char* string) {
  if (key == nullptr || string == nullptr) return 1;
  velquora::store::parse_fixed_length(key, string, velquora::ecc::kRawPublicKeyBytes);
  return 0;
}

// ---- Lookup and presence queries -----------------------------------------------

uint32_t get_key(const unsigned char* uid, const char* key_name, uint8_t* key,
                 uint32_t* key_buf_len_p) {
  // key_name is left out of this check because NULL is a valid request for the uid's first record.
  if (uid == nullptr || key == nullptr || key_buf_len_p == nullptr) return 1;
  // The length is updated even when the key does not fit: with a capacity of 16 and a 64-character
  // key text the result is 1 and *key_buf_len_p becomes 32, which tells the caller the size to
  // retry with.
  return to_code(velquora::store::lookup_key(kStore, reinterpret_cast<const char*>(uid), key_name,
                                             key, key_buf_len_p));
}

uint32_t get_key_handle(const char* uid, const char* key_name, char* metadata_out_buff,
                        unsigned int metadata_out_buff_size, char* handle_out_buff,
                        unsigned int handle_out_buff_size) {
  if (uid == nullptr || handle_out_buff == nullptr) return 1;
  // Success means that a handle or a metadata text was copied, so a caller that passes a metadata
  // buffer cannot take 0 as proof that the handle buffer was filled.
  return to_code(velquora::store::lookup_handle(kStore, uid, key_name, metadata_out_buff,
                                                metadata_out_buff_size, handle_out_buff,
                                                handle_out_buff_size));
}

// A record without key text counts as present, so true here does not promise that get_key() will
// succeed. Unlike contains_key(), which answers false, a NULL argument ends the process.
bool _prv_keyfile_contains_key(const char* uid, const char* key_name) {
  VELQUORA_CHECK(uid != NULL && key_name != NULL);
  return velquora::store::private_key_file_holds(kStore, uid, key_name);
}

bool contains_crk(const char* uid) {
  if (uid == nullptr) return false;
  return velquora::store::private_key_file_holds(kStore, uid, velquora::kCrkName);
}

bool contains_csk(const char* uid) {
  if (uid == nullptr) {
    velquora::say_text("[key_driver.contains_csk] ERROR input uid is NULL");
    return false;
  }
  return velquora::store::private_key_file_holds(kStore, uid, velquora::kClientSessionKeyName);
}

bool contains_key(const char* uid, const char* keyname) {
  if (uid == nullptr || keyname == nullptr) return false;
  return velquora::store::private_key_file_holds(kStore, uid, keyname);
}

// ---- Volatile keys -------------------------------------------------------------

uint32_t add_volatile_key(const char* key_hex, char* handle_out_buff,
                          unsigned int handle_out_buff_size) {
  VELQUORA_CHECK(key_hex != NULL && handle_out_buff != NULL);
  // The new handle is one above the highest in both key files and the volatile tree: after 41
  // comes "42", which needs a buffer of 3 bytes with its terminator.
  return to_code(velquora::store::add_bare_volatile_key(kStore, key_hex, handle_out_buff,
                                                        handle_out_buff_size));
}

uint32_t add_volatile_based_key(const char* uid, const char* key_name, const char* key,
                                const char* metadata, char* handle_out_buff,
                                unsigned int handle_out_buff_size) {
  // metadata is optional and so not checked. The uid and key lengths (32 and 64 characters) are
  // left to the call below.
  if (uid == nullptr || key_name == nullptr || key == nullptr || handle_out_buff == nullptr) {
    return 1;
  }
  return to_code(velquora::store::add_full_volatile_key(kStore, uid, key_name, key, metadata,
                                                        handle_out_buff, handle_out_buff_size));
}

// ---- Persistent keys -------------------------------------------------------------

uint32_t add_nonvolatile_based_key(const char* uid, const char* key_name, const char* key,
                                   const char* metadata, const bool is_private_key,
                                   const bool allow_replace) {
  // Returning here skips the 5-second wait, which applies only to calls that get as far as
  // searching the key file.
  if (uid == nullptr || key_name == nullptr || key == nullptr) return 1;
  // When a record is replaced, NULL metadata keeps the old metadata.
  return to_code(velquora::store::add_persistent_key(kStore, uid, key_name, key, metadata,
                                                     is_private_key, allow_replace));
}

uint32_t add_crk(const char* uid, const char* key_hex, const char* metadata) {
  if (uid == nullptr) return 1;
  return add_nonvolatile_based_key(uid, velquora::kCrkName, key_hex, metadata, true, false);
}

uint32_t add_csk(const char* uid, const char* key_hex, const char* metadata) {
  if (uid == nullptr) return 1;
  return add_nonvolatile_based_key(uid, velquora::kClientSessionKeyName, key_hex, metadata, true, false);
}

// ---- Deleting ----------------------------------------------------------------------

uint32_t delete_key_by_handle(const char* handle) {
  VELQUORA_CHECK(handle != NULL);
  // The search order is volatile tree, public file, private file, whereas deletion by key type
  // tries the private file before the public one.
  return to_code(velquora::store::delete_by_handle(kStore, handle));
}

uint32_t delete_key_by_key_type(const char* uid, const char* key_name) {
  VELQUORA_CHECK(uid != NULL && key_name != NULL);
  return to_code(velquora::store::delete_by_key_type(kStore, uid, key_name));
}

uint32_t delete_crk(const char* uid) {
  if (uid == nullptr) return 1;
  return delete_key_by_key_type(uid, velquora::kCrkName);
}

// ---- Copying, reading out and re-pointing --------------------------------------------

uint32_t copy_private_key(const char* uid, const char* key_name, const char* copy_name) {
  if (uid == nullptr || key_name == nullptr || copy_name == nullptr) return 1;
  return to_code(velquora::store::copy_key(kStore, uid, key_name, copy_name));
}

uint32_t export_prv_key_in_clear_as_hex(const char* uid, const char* key_name, char* hex_key,
                                        uint32_t* key_len) {
  // The arguments are passed on unchecked, since failures here are reported with a printed line.
  // The capacity must exceed the text length: 64 characters need at least 65 bytes, and *key_len
  // then becomes 64, without the terminator.
  return to_code(velquora::store::get_key_as_hex(kStore, "export_prv_key_in_clear_as_hex",
                                                 kPrivateKeyFile, uid, key_name, hex_key, key_len));
}

uint32_t read_public_key_as_hex(const char* uid, const char* key_name, char* hex_key,
                                uint32_t* key_len) {
  return to_code(velquora::store::get_key_as_hex(kStore, "read_public_key_as_hex", kPublicKeyFile,
                                                 uid, key_name, hex_key, key_len));
}

uint32_t set_new_srk_key_data_for_uid(const char* uid, const char* handle) {
  // The handle is looked up in the private key file alone, but under any uid, so the key text may
  // come from another uid's record. NULL arguments go through so that the failure line can show
  // them as "(null)".
  return to_code(velquora::store::repoint_srk(kStore, uid, handle));
}
