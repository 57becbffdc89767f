// Small text helpers shared by the key store's families.
#ifndef VELQUORA_STORE_TEXT_H
#define VELQUORA_STORE_TEXT_H

#include <libxml/xmlstring.h>

#include <cstddef>
#include <cstring>

#include "key_driver/store/key_record.h"

namespace velquora::store {

inline const xmlChar* as_xml(const char* text) noexcept {
  return reinterpret_cast<const xmlChar*>(text);
}
inline const char* as_text(const xmlChar* text) noexcept {
  return reinterpret_cast<const char*>(text);
}

// What glibc prints for a null %s, without passing it a null pointer.
inline const char* printable(const char* text) noexcept {
  return text != nullptr ? text : "(null)";
}

// Metadata is stored only when it is given and not empty.
inline const char* stored_metadata(const char* metadata) noexcept {
  return metadata != nullptr && metadata[0] != '\0' ? metadata : nullptr;
}

// The adders' line for a record of the same uid and key name that is there
// already.
inline constexpr char kDuplicateRecordLine[] =
    "error: Cannot add key for uid 0x%s and key name %s! Key with same uid and key_name already "
    "exists\n";

inline bool has_size(const char* text, std::size_t len) noexcept {
  return std::strlen(text) == len;
}

// The record of (uid, key_name) below `root`; a null key name matches the
// uid's first record.
inline xmlNode* find_by_uid(xmlNode* root, const char* uid, const char* key_name) noexcept {
  return find_node_from_input_root(root, as_xml(uid), nullptr, as_xml(key_name));
}

inline xmlNode* find_by_handle(xmlNode* root, const char* handle) noexcept {
  return find_node_from_input_root(root, nullptr, as_xml(handle), nullptr);
}

}  // namespace velquora::store

#endif  // VELQUORA_STORE_TEXT_H
