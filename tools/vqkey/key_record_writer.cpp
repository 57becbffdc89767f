#include "key_record_writer.h"

#include <libxml/tree.h>

#include <cstdint>

#include "key_file.h"
#include "key_record.h"

namespace vqkey {
namespace {

using velquora::store::is_element_named;

const xmlChar* as_xml(const char* text) noexcept { return reinterpret_cast<const xmlChar*>(text); }

// Gives `element` exactly `text` as its one text child.
bool set_text(xmlNode* element, const char* text) {
  xmlNode* node = xmlNewText(as_xml(text));
  if (node == nullptr) return false;
  xmlNodeSetContent(element, nullptr);
  return xmlAddChild(element, node) != nullptr;
}

// The replacement walk of the library's adder: every "key" child gets the
// new key text, every "metadata" child the metadata when it is given; a
// missing key child, and a missing metadata child for non-empty metadata,
// are appended.
bool replace_texts(xmlNode* record, const char* key_text,
                   const std::optional<std::string>& metadata) {
  bool key_set = false;
  bool metadata_set = false;
  for (xmlNode* c = record->children; c != nullptr; c = c->next) {
    if (is_element_named(c, as_xml("key"))) {
      if (!set_text(c, key_text)) return false;
      key_set = true;
    } else if (metadata && is_element_named(c, as_xml("metadata"))) {
      if (!set_text(c, metadata->c_str())) return false;
      metadata_set = true;
    }
  }
  if (!key_set && xmlNewTextChild(record, nullptr, as_xml("key"), as_xml(key_text)) == nullptr) {
    return false;
  }
  if (metadata && !metadata->empty() && !metadata_set &&
      xmlNewTextChild(record, nullptr, as_xml("metadata"), as_xml(metadata->c_str())) == nullptr) {
    return false;
  }
  return true;
}

// A new record as the adder writes it: uid, key_name, handle, key, then
// metadata when it is non-empty; texts escaped, no whitespace between.
xmlNode* new_record(const std::string& uid, const std::string& key_name, const char* handle,
                    const char* key_text, const std::optional<std::string>& metadata) {
  xmlNode* record = xmlNewNode(nullptr, as_xml("key_content"));
  if (record == nullptr) return nullptr;
  const bool ok =
      xmlNewTextChild(record, nullptr, as_xml("uid"), as_xml(uid.c_str())) != nullptr &&
      xmlNewTextChild(record, nullptr, as_xml("key_name"), as_xml(key_name.c_str())) != nullptr &&
      xmlNewTextChild(record, nullptr, as_xml("handle"), as_xml(handle)) != nullptr &&
      xmlNewTextChild(record, nullptr, as_xml("key"), as_xml(key_text)) != nullptr &&
      (!metadata || metadata->empty() ||
       xmlNewTextChild(record, nullptr, as_xml("metadata"), as_xml(metadata->c_str())) != nullptr);
  if (!ok) {
    xmlFreeNode(record);
    return nullptr;
  }
  return record;
}

}  // namespace

WriteResult write_key_record(const char* name, const std::string& uid,
                             const std::string& key_name, const char* key_text,
                             const std::optional<std::string>& metadata, bool replace) {
  // Placeholder until the key-file transaction's save side is in place.
  (void)name;
  (void)uid;
  (void)key_name;
  (void)key_text;
  (void)metadata;
  (void)replace;
  (void)&new_record;
  (void)&replace_texts;
  return WriteResult::not_saved;
}

}  // namespace vqkey
