// Key records and the two searches over them.
//
// A record is a "key_content" element; its fields are child elements whose
// element text is the text of their first child node. Text is read from that
// node alone, never by gathering a subtree's content: a hostile file can make
// gathered content grow to gigabytes from a few kilobytes of entity
// references.
#ifndef VELQUORA_KEY_RECORD_H
#define VELQUORA_KEY_RECORD_H

#include <libxml/tree.h>

#include <initializer_list>

#include "velquora_key_management_utils.h"

namespace velquora::store {

// True when `node` is an element named `name`.
bool is_element_named(const xmlNode* node, const xmlChar* name) noexcept;

// The element text of `node`: the content of its first child node when that
// node is text (or CDATA). Null when the element has no child node or its
// first child carries no text.
const xmlChar* element_text(const xmlNode* node) noexcept;

// The record walk of the searches: visits every record at or below
// `rootNode` and its following siblings, in document order, and returns the
// first record for which visit(record) is true (null when there is none).
// Records are never searched inside; other elements are searched through;
// nothing else is entered. The children of an entity reference in
// particular are the entity's declaration, outside the document tree and
// shared by every reference to it, so they are not records of the file.
// Without recursion, so that a deeply nested file cannot exhaust the stack.
template <typename Visit>
xmlNode* walk_records(xmlNode* rootNode, Visit&& visit) {
  if (rootNode == nullptr) return nullptr;
  const xmlNode* const above = rootNode->parent;
  xmlNode* node = rootNode;
  while (node != nullptr) {
    if (is_element_named(node, XML_NodeName_Key_Content)) {
      if (visit(*node)) return node;
    } else if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node->next == nullptr) {
      node = node->parent;
      if (node == above || node == nullptr) return nullptr;
    }
    node = node->next;
  }
  return nullptr;
}

// The first record at or below `rootNode` and its following siblings, in
// document order, that matches:
//   - by uid and key name (`uid` given, `handle` null): a "uid" child with
//     text `uid`, then, unless `key_name` is null, a later "key_name" child
//     with text `key_name`;
//   - by handle (`uid` null, `handle` given): any "handle" child with text
//     `handle`.
// Records are never searched inside; other elements are searched through.
// Null when nothing matches, for a null `rootNode`, and when neither `uid`
// nor `handle` is given.
xmlNode* find_node_from_input_root(xmlNode* rootNode, const xmlChar* uid, const xmlChar* handle,
                                   const xmlChar* key_name) noexcept;

// The hex key text of the record `rootNode`: the text of the first "key"
// child that has a child node, pointing into the tree. Null when there is
// no such child or its first child carries no text.
xmlChar* getRawKeyFromNode(xmlNode* rootNode) noexcept;

// The root element "tmp_tree_root" of the volatile key tree, created on the
// first call without a document; the same element on every later call. Null
// only when it cannot be created, in which case the next call tries again.
// Never released. Callers serialise their use of the tree.
xmlNodePtr getTmpTreeRootNode() noexcept;

// ---- Writing records ----------------------------------------------------------

// One field of a new record: the child's element name and its text, or null
// text for a field the record leaves out.
struct Field {
  const xmlChar* name;
  const char* text;
};

// A new "key_content" element, belonging to no document yet, with one child
// element per field that has text, in the order given. Each text is stored as
// text, so "&" and "<" are escaped when the file is saved and read back as
// they were given. Null when memory runs out.
xmlNodePtr new_record(std::initializer_list<Field> fields) noexcept;

// Appends a new child element `name` with the text `text` after the last
// child of `record`. False when memory runs out.
bool append_field(xmlNode* record, const xmlChar* name, const char* text) noexcept;

// Replaces everything inside `element` by the text `text` (nothing at all for
// an empty text). `text` may point into the element's own content. False,
// with the element unchanged, when memory runs out.
bool set_element_text(xmlNode* element, const char* text) noexcept;

// The first child of `record` that is an element named `name`, or null.
xmlNode* first_child_named(xmlNode* record, const xmlChar* name) noexcept;

// Unlinks `record` from its tree and releases it with all its children. A
// record that is the document's root element stays as an empty element, so
// that the document keeps a root.
void remove_record(xmlNode* record) noexcept;

// True when `text` can be stored in a key file and read back as it is: valid
// UTF-8 of characters that XML 1.0 allows. libxml2 writes other text as
// nothing at all, which would save a record without its uid or key name.
bool is_storable_text(const char* text) noexcept;

// True when `root`, the root element of a key file, can hold new records:
// a root element that is itself a record cannot, since records inside a
// record are never found.
bool holds_records(const xmlNode* root) noexcept;

}  // namespace velquora::store

#endif  // VELQUORA_KEY_RECORD_H
