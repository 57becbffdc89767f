// Releasing libxml2 trees that may hold key text.
//
// libxml2 frees node content without clearing it, so a parsed key file
// would leave every key it holds in freed heap memory. These functions zero
// the text a tree owns first, then release it the usual way.
//
// What is zeroed: the content of text, CDATA, comment and processing
// instruction nodes, the text children of attributes, and the content of
// entity declarations. What is not: strings that belong to the document's
// dictionary, which are shared (element names, short and blank text the
// parser interns) and freed with the document; and an entity reference's
// content, which is the declaration's, not the reference's.
#ifndef VELQUORA_XML_WIPE_H
#define VELQUORA_XML_WIPE_H

#include <libxml/tree.h>

namespace velquora::store {

// Zeroes the text owned by `subtree` and everything below it (see above),
// leaving the structure in place. Null does nothing. Without recursion, so
// that a deeply nested file cannot exhaust the stack.
void wipe_text(xmlNode* subtree) noexcept;

// wipe_text(node), then xmlFreeNode(node): the node must already be unlinked
// from any tree. Null does nothing.
void free_node_wiped(xmlNode* node) noexcept;

// Zeroes the text of the whole document, its internal and external subsets
// included, then xmlFreeDoc(doc). Null does nothing.
void free_doc_wiped(xmlDoc* doc) noexcept;

}  // namespace velquora::store

#endif  // VELQUORA_XML_WIPE_H
