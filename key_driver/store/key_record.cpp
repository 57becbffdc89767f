#include "key_driver/store/key_record.h"

#include <libxml/chvalid.h>
#include <libxml/xmlstring.h>

#include <cstddef>
#include <cstdint>

#include "key_driver/store/xml_wipe.h"
#include "velquora_key_management_utils.h"

namespace velquora::store {
namespace {

constexpr xmlChar kTmpTreeRootName[] = "tmp_tree_root";

// Root of the volatile key tree: null until first needed, then an element
// that belongs to no document and lives until the process ends.
xmlNodePtr tmpTree_rootNode = nullptr;

bool text_equals(const xmlNode* field, const xmlChar* text) noexcept {
  const xmlChar* own = element_text(field);
  return own != nullptr && xmlStrcmp(own, text) == 0;
}

bool matches_uid_and_key_name(const xmlNode* record, const xmlChar* uid,
                              const xmlChar* key_name) noexcept {
  const xmlNode* child = record->children;
  while (child != nullptr &&
         !(is_element_named(child, XML_NodeName_UID) && text_equals(child, uid))) {
    child = child->next;
  }
  if (child == nullptr) return false;
  if (key_name == nullptr) return true;
  // Only a key name after the matching uid counts.
  for (child = child->next; child != nullptr; child = child->next) {
    if (is_element_named(child, XML_NodeName_key_Name) && text_equals(child, key_name)) return true;
  }
  return false;
}

bool matches_handle(const xmlNode* record, const xmlChar* handle) noexcept {
  for (const xmlNode* child = record->children; child != nullptr; child = child->next) {
    if (is_element_named(child, XML_NodeName_Handle) && text_equals(child, handle)) return true;
  }
  return false;
}

bool record_matches(const xmlNode* record, const xmlChar* uid, const xmlChar* handle,
                    const xmlChar* key_name) noexcept {
  if (uid != nullptr) return matches_uid_and_key_name(record, uid, key_name);
  return matches_handle(record, handle);
}

}  // namespace

bool is_element_named(const xmlNode* node, const xmlChar* name) noexcept {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, name) == 0;
}

const xmlChar* element_text(const xmlNode* node) noexcept {
  const xmlNode* first = node->children;
  if (first == nullptr) return nullptr;
  if (first->type != XML_TEXT_NODE && first->type != XML_CDATA_SECTION_NODE) return nullptr;
  if (first->content == nullptr || first->content[0] == 0) return nullptr;
  return first->content;
}

xmlNode* find_node_from_input_root(xmlNode* rootNode, const xmlChar* uid, const xmlChar* handle,
                                   const xmlChar* key_name) noexcept {
  if (uid == nullptr && handle == nullptr) return nullptr;
  return walk_records(rootNode, [&](const xmlNode& record) {
    return record_matches(&record, uid, handle, key_name);
  });
}

xmlChar* getRawKeyFromNode(xmlNode* rootNode) noexcept {
  if (rootNode == nullptr) return nullptr;
  for (xmlNode* child = rootNode->children; child != nullptr; child = child->next) {
    if (is_element_named(child, XML_NodeName_KEY) && child->children != nullptr) {
      // The tree is the caller's; the text is handed out as the tree holds it.
      return const_cast<xmlChar*>(element_text(child));
    }
  }
  return nullptr;
}

xmlNodePtr getTmpTreeRootNode() noexcept {
  if (tmpTree_rootNode == nullptr) tmpTree_rootNode = xmlNewNode(nullptr, kTmpTreeRootName);
  return tmpTree_rootNode;
}

xmlNodePtr new_record(std::initializer_list<Field> fields) noexcept {
  xmlNodePtr record = xmlNewNode(nullptr, XML_NodeName_Key_Content);
  if (record == nullptr) return nullptr;
  for (const Field& field : fields) {
    if (field.text != nullptr && !append_field(record, field.name, field.text)) {
      free_node_wiped(record);
      return nullptr;
    }
  }
  return record;
}

bool append_field(xmlNode* record, const xmlChar* name, const char* text) noexcept {
  // xmlNewTextChild, unlike xmlNewChild, takes the text as text and not as
  // markup in which "&" would start an entity reference.
  return xmlNewTextChild(record, nullptr, name, reinterpret_cast<const xmlChar*>(text)) != nullptr;
}

bool set_element_text(xmlNode* element, const char* text) noexcept {
  // The new text node is made before the old content goes: `text` may be
  // that content. The old content is wiped as it goes: it may be key text.
  xmlNode* replacement = nullptr;
  if (text[0] != '\0') {
    replacement = xmlNewDocText(element->doc, reinterpret_cast<const xmlChar*>(text));
    if (replacement == nullptr) return false;
  }
  while (xmlNode* child = element->children) {
    xmlUnlinkNode(child);
    free_node_wiped(child);
  }
  if (replacement != nullptr && xmlAddChild(element, replacement) == nullptr) {
    free_node_wiped(replacement);
    return false;
  }
  return true;
}

xmlNode* first_child_named(xmlNode* record, const xmlChar* name) noexcept {
  for (xmlNode* child = record->children; child != nullptr; child = child->next) {
    if (is_element_named(child, name)) return child;
  }
  return nullptr;
}

void remove_record(xmlNode* record) noexcept {
  // A document keeps its root element, or the file no longer parses and the
  // store can no longer be used. A record that is the root element loses
  // its fields instead: what stays is no record.
  if (record->parent != nullptr && record->parent->type == XML_DOCUMENT_NODE) {
    while (xmlNode* child = record->children) {
      xmlUnlinkNode(child);
      free_node_wiped(child);
    }
    return;
  }
  xmlUnlinkNode(record);
  free_node_wiped(record);
}

bool is_storable_text(const char* text) noexcept {
  // Lead byte ranges of 2, 3 and 4 byte forms, and the least character each
  // may encode: anything else is malformed or an overlong form.
  constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    std::size_t n;
    uint32_t c;
    if (*p < 0x80) {
      n = 1;
      c = *p;
    } else if (*p >= 0xc2 && *p < 0xe0) {
      n = 2;
      c = *p & 0x1fu;
    } else if (*p >= 0xe0 && *p < 0xf0) {
      n = 3;
      c = *p & 0x0fu;
    } else if (*p >= 0xf0 && *p < 0xf5) {
      n = 4;
      c = *p & 0x07u;
    } else {
      return false;
    }
    for (std::size_t i = 1; i < n; ++i) {
      // The terminator is no continuation byte, so this stops at the end.
      if ((p[i] & 0xc0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3fu);
    }
    if (c < kLeast[n] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff) || !xmlIsChar(c)) {
      return false;
    }
    p += n;
  }
  return true;
}

bool holds_records(const xmlNode* root) noexcept {
  return !is_element_named(root, XML_NodeName_Key_Content);
}

}  // namespace velquora::store
