// Key store: hex key text, key lookup and presence queries, volatile keys,
// adding, deleting, copying, reading out and re-pointing key records.
#include "velquora_key_management_utils.h"

#include <libxml/tree.h>
#include <mbedtls/platform_util.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "key_check.h"
#include "key_file.h"
#include "key_handle.h"
#include "key_record.h"

using velquora::store::Change;
using velquora::store::change_key_file;
using velquora::store::find_node_from_input_root;
using velquora::store::get_new_key_handle;
using velquora::store::getRawKeyFromNode;
using velquora::store::getTmpTreeRootNode;
using velquora::store::is_element_named;
using velquora::store::kHandleBufferSize;
using velquora::store::kPrivateKeyFile;
using velquora::store::kPublicKeyFile;
using velquora::store::new_record;
using velquora::store::ParsedKeyFile;
using velquora::store::read_key_file;
using velquora::store::remove_record;
using velquora::store::set_element_text;
using velquora::store::StoreLock;
using velquora::store::WriteBack;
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

// ---- Writing: shared pieces ------------------------------------------------------

// Every call of the persistent adder that reaches its search waits this long
// after releasing the store lock.
constexpr unsigned kWriterWaitSeconds = 5;
constexpr std::size_t kUidLength = 32;
constexpr std::size_t kKeyTextLength = 64;
constexpr char kSrkName[] = "srk";

constexpr Change kUnchangedFailure{WriteBack::no, 1};
constexpr Change kWrittenBackFailure{WriteBack::yes, 1};
constexpr Change kSaved{WriteBack::yes, 0};

// Metadata is stored only when it is given and not empty.
const char* stored_metadata(const char* metadata) noexcept {
  return metadata != nullptr && metadata[0] != '\0' ? metadata : nullptr;
}

bool has_size(const char* text, std::size_t len) noexcept { return std::strlen(text) == len; }

// Text that a key file cannot hold (libxml2 would save it as nothing) is
// refused before any file is read.
bool storable(const char* text) noexcept { return velquora::store::is_storable_text(text); }

xmlNode* find_by_uid(xmlNode* root, const char* uid, const char* key_name) noexcept {
  return find_node_from_input_root(root, as_xml(uid), nullptr, as_xml(key_name));
}

xmlNode* find_by_handle(xmlNode* root, const char* handle) noexcept {
  return find_node_from_input_root(root, nullptr, as_xml(handle), nullptr);
}

// Appends `record` as the last child of `parent`; releases it if that fails.
bool append_record(xmlNode* parent, xmlNode* record) noexcept {
  if (record == nullptr) return false;
  if (xmlAddChild(parent, record) == nullptr) {
    xmlFreeNode(record);
    return false;
  }
  return true;
}

const char* const kDuplicateLine =
    "error: Cannot add key for uid 0x%s and key name %s! Key with same uid and key_name already "
    "exists\n";

// ---- Volatile keys ---------------------------------------------------------------

uint32_t allocate_handle(char* handle_out_buff, unsigned int handle_out_buff_size) noexcept {
  const StoreLock held;
  return get_new_key_handle(handle_out_buff, handle_out_buff_size, held);
}

uint32_t add_bare_volatile_key(const char* key_hex, char* handle_out_buff,
                               unsigned int handle_out_buff_size) noexcept {
  xmlNode* tree = getTmpTreeRootNode();
  if (tree == nullptr) {
    std::puts("[add_volatile_key] Failed to retrieve Temporary Key Tree root node!");
    return 1;
  }
  if (allocate_handle(handle_out_buff, handle_out_buff_size) != 0) {
    std::puts("[add_volatile_key] error: could not get new key handle");
    return 1;
  }
  xmlNode* record = new_record({{XML_NodeName_Handle, handle_out_buff}, {XML_NodeName_KEY, key_hex}});
  return append_record(tree, record) ? 0 : 1;
}

uint32_t delete_by_key_type(const char* uid, const char* key_name) noexcept;

uint32_t add_full_volatile_key(const char* uid, const char* key_name, const char* key,
                               const char* metadata, char* handle_out_buff,
                               unsigned int handle_out_buff_size) noexcept {
  if (!has_size(uid, kUidLength) || !has_size(key, kKeyTextLength)) return 1;
  xmlNode* tree = getTmpTreeRootNode();
  if (tree == nullptr) return 1;
  // Only the volatile key tree is looked at: a record with the same uid and
  // key name in a key file neither blocks the addition nor is changed.
  if (find_by_uid(tree, uid, key_name) != nullptr) {
    (void)delete_by_key_type(uid, key_name);
    if (find_by_uid(tree, uid, key_name) != nullptr) {
      std::printf(kDuplicateLine, uid, key_name);
      return 1;
    }
  }
  if (allocate_handle(handle_out_buff, handle_out_buff_size) != 0) return 1;
  xmlNode* record = new_record({{XML_NodeName_UID, uid},
                                {XML_NodeName_key_Name, key_name},
                                {XML_NodeName_Handle, handle_out_buff},
                                {XML_NodeName_KEY, key},
                                {XML_NodeName_metadata, stored_metadata(metadata)}});
  return append_record(tree, record) ? 0 : 1;
}

// ---- Adding persistent keys --------------------------------------------------------

// `doc` is the tree of `file`, parsed under `held`, and `root` its root
// element; the handle allocation counts that tree rather than parsing the
// file again.
Change append_new_record(xmlDoc* doc, xmlNode* root, const char* uid, const char* key_name,
                         const char* key, const char* metadata, const char* file,
                         const StoreLock& held) noexcept {
  if (!velquora::store::holds_records(root)) {
    std::printf(
        "[add_nonvolatile_based_key] error: could retrieve root element after parsing file %s\n",
        file);
    return kWrittenBackFailure;
  }
  char handle[kHandleBufferSize];
  if (get_new_key_handle(handle, sizeof handle, held, ParsedKeyFile{file, doc}) != 0) {
    std::puts("[add_nonvolatile_based_key] error: could not get new key handle");
    return kWrittenBackFailure;
  }
  xmlNode* record = new_record({{XML_NodeName_UID, uid},
                                {XML_NodeName_key_Name, key_name},
                                {XML_NodeName_Handle, handle},
                                {XML_NodeName_KEY, key},
                                {XML_NodeName_metadata, stored_metadata(metadata)}});
  return append_record(root, record) ? kSaved : kWrittenBackFailure;
}

// Gives every "key" child of `record` the text `key` and, when metadata is
// given, every "metadata" child the text `metadata`; appends the ones that
// are missing (metadata only when not empty). A change that runs out of
// memory half way is not saved.
Change replace_key_and_metadata(xmlNode* record, const char* key, const char* metadata) noexcept {
  bool key_set = false;
  bool metadata_set = false;
  for (xmlNode* child = record->children; child != nullptr; child = child->next) {
    if (is_element_named(child, XML_NodeName_KEY)) {
      if (!set_element_text(child, key)) return kUnchangedFailure;
      key_set = true;
    } else if (metadata != nullptr && is_element_named(child, XML_NodeName_metadata)) {
      if (!set_element_text(child, metadata)) return kUnchangedFailure;
      metadata_set = true;
    }
  }
  if (!key_set && !velquora::store::append_field(record, XML_NodeName_KEY, key)) {
    return kUnchangedFailure;
  }
  if (!metadata_set && stored_metadata(metadata) != nullptr &&
      !velquora::store::append_field(record, XML_NodeName_metadata, metadata)) {
    return kUnchangedFailure;
  }
  return kSaved;
}

uint32_t add_persistent_key(const char* uid, const char* key_name, const char* key,
                            const char* metadata, bool is_private_key,
                            bool allow_replace) noexcept {
  const char* const file = is_private_key ? kPrivateKeyFile : kPublicKeyFile;
  if (!has_size(uid, kUidLength) || !has_size(key, kKeyTextLength)) {
    std::puts("[add_nonvolatile_based_key] error: size of input parameter (e.g., uid or key) is not "
              "valid");
    return 1;
  }
  if (!storable(uid) || !storable(key_name) || !storable(key) ||
      (metadata != nullptr && !storable(metadata))) {
    std::puts("[add_nonvolatile_based_key] error: input text is not valid in a key file");
    return 1;
  }
  bool searched = false;
  const uint32_t result = change_key_file(
      file, "add_nonvolatile_based_key", [&](xmlDoc* doc, const StoreLock& held) -> Change {
        if (doc == nullptr) {
          std::printf("[add_nonvolatile_based_key] error: could not parse file %s\n", file);
          return kUnchangedFailure;
        }
        xmlNode* root = xmlDocGetRootElement(doc);
        if (root == nullptr) {
          std::printf(
              "[add_nonvolatile_based_key] error: could retrieve root element after parsing file "
              "%s\n",
              file);
          return kUnchangedFailure;
        }
        // From here on the file is written back, refusals included, and the
        // caller waits.
        searched = true;
        xmlNode* record = find_by_uid(root, uid, key_name);
        if (record == nullptr) {
          return append_new_record(doc, root, uid, key_name, key, metadata, file, held);
        }
        if (!allow_replace) {
          std::printf(kDuplicateLine, uid, key_name);
          return kWrittenBackFailure;
        }
        return replace_key_and_metadata(record, key, metadata);
      });
  // The store lock is free again: only the calling thread waits.
  if (searched) sleep(kWriterWaitSeconds);
  return result;
}

// ---- Deleting ----------------------------------------------------------------------

// The place order of each deletion after the volatile key tree.
constexpr const char* kDeleteByHandleOrder[] = {kPublicKeyFile, kPrivateKeyFile};
constexpr const char* kDeleteByKeyTypeOrder[] = {kPrivateKeyFile, kPublicKeyFile};

// Removes the first record that `find` yields below the root of `file`:
// true when there was one, `result` then telling whether the file was saved.
template <typename Find>
bool delete_from_file(const char* file, const char* reporter, const char* parse_line,
                      const char* missing_data_line, Find&& find, uint32_t& result) noexcept {
  bool found = false;
  result = change_key_file(file, reporter, [&](xmlDoc* doc, const StoreLock&) -> Change {
    if (doc == nullptr) {
      std::printf(parse_line, file);
      return kUnchangedFailure;
    }
    xmlNode* root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
      std::printf(missing_data_line, file);
      return kUnchangedFailure;
    }
    xmlNode* record = find(root);
    if (record == nullptr) return kUnchangedFailure;
    found = true;
    remove_record(record);
    return kSaved;
  });
  return found;
}

uint32_t delete_by_handle(const char* handle) noexcept {
  const auto find = [handle](xmlNode* root) { return find_by_handle(root, handle); };
  if (xmlNode* tree = getTmpTreeRootNode()) {
    if (xmlNode* record = find(tree)) {
      remove_record(record);
      return 0;
    }
  }
  for (const char* file : kDeleteByHandleOrder) {
    uint32_t result = 1;
    if (delete_from_file(file, "delete_key_by_handle", "error: could not parse file %s\n",
                         "warn: missing data in key file %s\n", find, result)) {
      return result;
    }
  }
  std::printf("error: can't find key with handle %s\n", handle);
  return 1;
}

uint32_t delete_by_key_type(const char* uid, const char* key_name) noexcept {
  const auto find = [uid, key_name](xmlNode* root) { return find_by_uid(root, uid, key_name); };
  if (xmlNode* tree = getTmpTreeRootNode()) {
    if (xmlNode* record = find(tree)) {
      remove_record(record);
      return 0;
    }
  }
  for (const char* file : kDeleteByKeyTypeOrder) {
    uint32_t result = 1;
    if (delete_from_file(file, "delete_key_by_key_type",
                         "[delete_key_by_key_type] error: could not parse file %s\n",
                         "[delete_key_by_key_type] warn: missing data in key file %s\n", find,
                         result)) {
      return result;
    }
  }
  return 1;
}

// ---- Copying, reading out and re-pointing -------------------------------------------

uint32_t copy_key(const char* uid, const char* key_name, const char* copy_name) noexcept {
  if (uid[0] == '\0') {
    std::puts("[copy_prv_key] error: length of input parameter uid is not valid");
    return 1;
  }
  if (!storable(uid) || !storable(copy_name)) {
    std::puts("[copy_prv_key] error: input text is not valid in a key file");
    return 1;
  }
  const char* const file = kPrivateKeyFile;
  return change_key_file(file, "copy_prv_key", [&](xmlDoc* doc, const StoreLock& held) -> Change {
    if (doc == nullptr) {
      std::printf("[copy_prv_key] error: could not parse file %s\n", file);
      return kUnchangedFailure;
    }
    xmlNode* root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
      std::printf("[copy_prv_key] error: could retrieve root element after parsing file %s\n",
                  file);
      return kUnchangedFailure;
    }
    if (find_by_uid(root, uid, copy_name) != nullptr) {
      std::printf(
          "[copy_prv_key] error: Cannot add key for uid 0x%s and key name %s! Key with same uid "
          "and key_name already exists\n",
          uid, copy_name);
      return kUnchangedFailure;
    }
    xmlNode* source = find_by_uid(root, uid, key_name);
    if (source == nullptr) {
      std::printf("[copy_prv_key] error: no key with found with  uid=%s; key name=%s\n", uid,
                  key_name);
      return kWrittenBackFailure;
    }
    const xmlChar* key_text = getRawKeyFromNode(source);
    if (key_text == nullptr || key_text[0] == 0) {
      std::printf(
          "[copy_prv_key] error: Failed to extract key data from key with uid=%s; key name=%s\n",
          uid, key_name);
      return kUnchangedFailure;
    }
    if (!velquora::store::holds_records(root)) {
      std::printf("[copy_prv_key] error: could retrieve root element after parsing file %s\n",
                  file);
      return kUnchangedFailure;
    }
    // The tree is still as parsed: the allocation counts it in place of the
    // file.
    char handle[kHandleBufferSize];
    if (get_new_key_handle(handle, sizeof handle, held, ParsedKeyFile{file, doc}) != 0) {
      std::puts("[copy_prv_key] error: could not get new key handle");
      return kWrittenBackFailure;
    }
    // Never metadata, whatever the source has.
    xmlNode* record = new_record({{XML_NodeName_UID, uid},
                                  {XML_NodeName_key_Name, copy_name},
                                  {XML_NodeName_Handle, handle},
                                  {XML_NodeName_KEY, as_text(key_text)}});
    return append_record(root, record) ? kSaved : kWrittenBackFailure;
  });
}

// The read-outs: the hex key text of a record, as stored. Only the parse
// happens under the store lock.
uint32_t _get_key_as_hex(const char* calling_function, const char* key_store_filename,
                         const char* uid, const char* key_name, char* hex_key,
                         uint32_t* key_len) noexcept {
  if (uid == nullptr || key_name == nullptr || hex_key == nullptr || key_len == nullptr) {
    std::printf("[%s] error: bad argument!\n", calling_function);
    return 1;
  }
  const XmlDocPtr doc = read_key_file(key_store_filename);
  // Checked only after the parse: an empty uid is reported even when the
  // file cannot be parsed.
  if (uid[0] == '\0') {
    std::printf("[%s] error: length of input parameter uid is not valid\n", calling_function);
    return 1;
  }
  if (!doc) {
    std::printf("[%s] error: could not parse file %s\n", calling_function, key_store_filename);
    return 1;
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) {
    std::printf("[%s] error: could retrieve root element after parsing file %s\n",
                calling_function, key_store_filename);
    return 1;
  }
  xmlNode* record = find_by_uid(root, uid, key_name);
  if (record == nullptr) {
    std::printf("[%s] error: no key with found with  uid=%s; key name=%s\n", calling_function, uid,
                key_name);
    return 1;
  }
  const xmlChar* key_text = getRawKeyFromNode(record);
  if (key_text == nullptr || key_text[0] == 0) {
    std::printf("[%s] error: Failed to extract key data from key with uid=%s; key name=%s\n",
                calling_function, uid, key_name);
    return 1;
  }
  const std::size_t n = std::strlen(as_text(key_text));
  if (n >= *key_len) {
    std::printf("[%s] error: output buffer not large enough to hold key! uid=%s; key name=%s\n",
                calling_function, uid, key_name);
    return 1;
  }
  std::memcpy(hex_key, key_text, n + 1);
  *key_len = static_cast<uint32_t>(n);
  return 0;
}

uint32_t repoint_srk(const char* uid, const char* handle) noexcept {
  const char* const file = kPrivateKeyFile;
  return change_key_file(
      file, "key_driver.set_new_srk_key_data_for_uid", [&](xmlDoc* doc, const StoreLock&) -> Change {
        if (doc == nullptr) {
          std::printf("[key_driver.set_new_srk_key_data_for_uid] error: could not parse file %s\n",
                      file);
          return kUnchangedFailure;
        }
        xmlNode* root = xmlDocGetRootElement(doc);
        // A null uid or handle matches no record.
        xmlNode* destination = root != nullptr ? find_by_uid(root, uid, kSrkName) : nullptr;
        if (destination == nullptr) {
          std::printf(
              "[key_driver.set_new_srk_key_data_for_uid] error: Failed to find key type 'srk' for "
              "UID %s\n",
              printable(uid));
          return kUnchangedFailure;
        }
        xmlNode* source = find_by_handle(root, handle);
        if (source == nullptr) {
          std::printf(
              "[key_driver.set_new_srk_key_data_for_uid] error: Failed to find key with handle %s\n",
              printable(handle));
          return kUnchangedFailure;
        }
        xmlNode* key_field = velquora::store::first_child_named(destination, XML_NodeName_KEY);
        if (key_field == nullptr) {
          std::printf(
              "[key_driver.set_new_srk_key_data_for_uid] error: Missing key data field for srk "
              "with UID %s\n",
              uid);
          return kUnchangedFailure;
        }
        const xmlChar* key_text = getRawKeyFromNode(source);
        if (key_text == nullptr) {
          std::printf(
              "[key_driver.set_new_srk_key_data_for_uid] error: Missing key data for handle %s\n",
              handle);
          return kUnchangedFailure;
        }
        // The source may be the destination itself; the text is copied first.
        if (!set_element_text(key_field, as_text(key_text))) return kUnchangedFailure;
        return kSaved;
      });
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

// ---- Volatile keys -------------------------------------------------------------

uint32_t add_volatile_key(const char* key_hex, char* handle_out_buff,
                          unsigned int handle_out_buff_size) {
  VELQUORA_CHECK(key_hex != NULL && handle_out_buff != NULL);
  return add_bare_volatile_key(key_hex, handle_out_buff, handle_out_buff_size);
}

uint32_t add_volatile_based_key(const char* uid, const char* key_name, const char* key,
                                const char* metadata, char* handle_out_buff,
                                unsigned int handle_out_buff_size) {
  if (uid == nullptr || key_name == nullptr || key == nullptr || handle_out_buff == nullptr) {
    return 1;
  }
  return add_full_volatile_key(uid, key_name, key, metadata, handle_out_buff,
                               handle_out_buff_size);
}

// ---- Persistent keys -------------------------------------------------------------

uint32_t add_nonvolatile_based_key(const char* uid, const char* key_name, const char* key,
                                   const char* metadata, const bool is_private_key,
                                   const bool allow_replace) {
  if (uid == nullptr || key_name == nullptr || key == nullptr) return 1;
  return add_persistent_key(uid, key_name, key, metadata, is_private_key, allow_replace);
}

uint32_t add_crk(const char* uid, const char* key_hex, const char* metadata) {
  if (uid == nullptr) return 1;
  return add_nonvolatile_based_key(uid, kCrkName, key_hex, metadata, true, false);
}

uint32_t add_csk(const char* uid, const char* key_hex, const char* metadata) {
  if (uid == nullptr) return 1;
  return add_nonvolatile_based_key(uid, kCskName, key_hex, metadata, true, false);
}

// ---- Deleting ----------------------------------------------------------------------

uint32_t delete_key_by_handle(const char* handle) {
  VELQUORA_CHECK(handle != NULL);
  return delete_by_handle(handle);
}

uint32_t delete_key_by_key_type(const char* uid, const char* key_name) {
  VELQUORA_CHECK(uid != NULL && key_name != NULL);
  return delete_by_key_type(uid, key_name);
}

uint32_t delete_crk(const char* uid) {
  if (uid == nullptr) return 1;
  return delete_key_by_key_type(uid, kCrkName);
}

// ---- Copying, reading out and re-pointing --------------------------------------------

uint32_t copy_private_key(const char* uid, const char* key_name, const char* copy_name) {
  if (uid == nullptr || key_name == nullptr || copy_name == nullptr) return 1;
  return copy_key(uid, key_name, copy_name);
}

uint32_t export_prv_key_in_clear_as_hex(const char* uid, const char* key_name, char* hex_key,
                                        uint32_t* key_len) {
  return _get_key_as_hex("export_prv_key_in_clear_as_hex", kPrivateKeyFile, uid, key_name,
                         hex_key, key_len);
}

uint32_t read_public_key_as_hex(const char* uid, const char* key_name, char* hex_key,
                                uint32_t* key_len) {
  return _get_key_as_hex("read_public_key_as_hex", kPublicKeyFile, uid, key_name, hex_key,
                         key_len);
}

uint32_t set_new_srk_key_data_for_uid(const char* uid, const char* handle) {
  return repoint_srk(uid, handle);
}
