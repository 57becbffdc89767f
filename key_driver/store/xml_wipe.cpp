#include "key_driver/store/xml_wipe.h"

#include <libxml/dict.h>
#include <libxml/entities.h>
#include <mbedtls/platform_util.h>

#include <cstring>

namespace velquora::store {
namespace {

xmlDict* dict_of(const xmlNode* node) noexcept {
  return node->doc != nullptr ? node->doc->dict : nullptr;
}

// Zeroes a string the tree owns. A dictionary string is shared by every use
// of it in the document and lives until the dictionary goes: it is left as
// it is.
void wipe_string(xmlChar* text, xmlDict* dict) noexcept {
  if (text == nullptr) return;
  if (dict != nullptr && xmlDictOwns(dict, text) == 1) return;
  mbedtls_platform_zeroize(text, std::strlen(reinterpret_cast<const char*>(text)));
}

bool carries_text(xmlElementType type) noexcept {
  return type == XML_TEXT_NODE || type == XML_CDATA_SECTION_NODE || type == XML_COMMENT_NODE ||
         type == XML_PI_NODE;
}

// The content of a text-carrying node. Short text may be stored inline, in
// the node's own `properties` and `nsDef` fields: it is zeroed in place like
// any other content it owns (it is no dictionary string).
void wipe_content(xmlNode* node) noexcept {
  if (carries_text(node->type)) wipe_string(node->content, dict_of(node));
}

// An attribute's value is the list of its children: text nodes and entity
// references, nothing nested deeper.
void wipe_attribute(xmlAttr* attribute) noexcept {
  for (xmlNode* child = attribute->children; child != nullptr; child = child->next) {
    wipe_content(child);
  }
}

// What a node owns itself, apart from its children. The `content` field is
// read only for node types whose layout has it: declarations lay out other
// fields there.
void wipe_own(xmlNode* node) noexcept {
  switch (node->type) {
    case XML_ELEMENT_NODE:
      for (xmlAttr* attribute = node->properties; attribute != nullptr;
           attribute = attribute->next) {
        wipe_attribute(attribute);
      }
      break;
    case XML_ATTRIBUTE_NODE:
      wipe_attribute(reinterpret_cast<xmlAttr*>(node));
      break;
    case XML_ENTITY_DECL: {
      auto* entity = reinterpret_cast<xmlEntity*>(node);
      xmlDict* dict = entity->doc != nullptr ? entity->doc->dict : nullptr;
      wipe_string(entity->content, dict);
      wipe_string(entity->orig, dict);
      break;
    }
    default:
      wipe_content(node);
      break;
  }
}

// Whether the walk enters a node's children. An entity reference's children
// are its declaration, reached through the subset instead; an attribute's
// children are handled with the attribute.
bool entered(xmlElementType type) noexcept {
  return type == XML_ELEMENT_NODE || type == XML_DOCUMENT_NODE || type == XML_HTML_DOCUMENT_NODE ||
         type == XML_DOCUMENT_FRAG_NODE || type == XML_DTD_NODE || type == XML_ENTITY_DECL;
}

}  // namespace

void wipe_text(xmlNode* subtree) noexcept {
  if (subtree == nullptr) return;
  xmlNode* node = subtree;
  for (;;) {
    wipe_own(node);
    if (entered(node->type) && node->children != nullptr) {
      node = node->children;
      continue;
    }
    // The next node in document order that is still inside `subtree`.
    for (;;) {
      if (node == subtree) return;
      if (node->next != nullptr) {
        node = node->next;
        break;
      }
      node = node->parent;
      if (node == nullptr) return;
    }
  }
}

void free_node_wiped(xmlNode* node) noexcept {
  if (node == nullptr) return;
  wipe_text(node);
  xmlFreeNode(node);
}

void free_doc_wiped(xmlDoc* doc) noexcept {
  if (doc == nullptr) return;
  // The internal subset is normally also the document's first child; the
  // external one never is. Zeroing twice does no harm.
  wipe_text(reinterpret_cast<xmlNode*>(doc));
  wipe_text(reinterpret_cast<xmlNode*>(doc->intSubset));
  if (doc->extSubset != doc->intSubset) wipe_text(reinterpret_cast<xmlNode*>(doc->extSubset));
  xmlFreeDoc(doc);
}

}  // namespace velquora::store
