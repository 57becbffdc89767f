#include "key_record_writer.h"

#include <libxml/tree.h>

#include <cstdint>

#include "key_file.h"
#include "key_handle.h"
#include "key_record.h"
#include "velquora_key_management_utils.h"

namespace vqkey {
namespace {

using velquora::store::append_field;
using velquora::store::Change;
using velquora::store::change_key_file;
using velquora::store::find_node_from_input_root;
using velquora::store::get_new_key_handle;
using velquora::store::is_element_named;
using velquora::store::kHandleBufferSize;
using velquora::store::new_record;
using velquora::store::set_element_text;
using velquora::store::StoreLock;
using velquora::store::WriteBack;

const xmlChar* as_xml(const char* text) noexcept { return reinterpret_cast<const xmlChar*>(text); }

constexpr uint32_t kOk = 0;
constexpr uint32_t kFailed = 1;

// The replacement walk of the library's adder: every "key" child gets the
// new key text and, when metadata is given, every "metadata" child the
// metadata; a missing key child, and a missing metadata child for non-empty
// metadata, are appended.
bool replace_texts(xmlNode* record, const char* key_text,
                   const std::optional<std::string>& metadata) {
  bool key_set = false;
  bool metadata_set = false;
  for (xmlNode* c = record->children; c != nullptr; c = c->next) {
    if (is_element_named(c, XML_NodeName_KEY)) {
      if (!set_element_text(c, key_text)) return false;
      key_set = true;
    } else if (metadata && is_element_named(c, XML_NodeName_metadata)) {
      if (!set_element_text(c, metadata->c_str())) return false;
      metadata_set = true;
    }
  }
  if (!key_set && !append_field(record, XML_NodeName_KEY, key_text)) return false;
  if (metadata && !metadata->empty() && !metadata_set &&
      !append_field(record, XML_NodeName_metadata, metadata->c_str())) {
    return false;
  }
  return true;
}

}  // namespace

WriteResult write_key_record(const char* name, const std::string& uid, const std::string& key_name,
                             const char* key_text, const std::optional<std::string>& metadata,
                             bool replace) {
  WriteResult outcome = WriteResult::file_unusable;
  const uint32_t rc =
      change_key_file(name, "vqkey", [&](xmlDoc* doc, const StoreLock& held) -> Change {
        xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
        if (root == nullptr) {
          outcome = WriteResult::file_unusable;
          return {WriteBack::no, kFailed};
        }
        xmlNode* record =
            find_node_from_input_root(root, as_xml(uid.c_str()), nullptr, as_xml(key_name.c_str()));
        if (record != nullptr) {
          if (!replace) {
            outcome = WriteResult::exists;
            return {WriteBack::no, kFailed};
          }
          outcome = WriteResult::replaced;
          // A change that ran out of memory half way is not saved.
          if (!replace_texts(record, key_text, metadata)) {
            outcome = WriteResult::not_saved;
            return {WriteBack::no, kFailed};
          }
          return {WriteBack::yes, kOk};
        }
        // The handle is allocated under the same lock as the save, so no other
        // writer, in this process or another, can take it meanwhile.
        char handle[kHandleBufferSize];
        if (get_new_key_handle(handle, sizeof handle, held) != 0) {
          outcome = WriteResult::no_handle;
          return {WriteBack::no, kFailed};
        }
        xmlNode* added =
            new_record({{XML_NodeName_UID, uid.c_str()},
                        {XML_NodeName_key_Name, key_name.c_str()},
                        {XML_NodeName_Handle, handle},
                        {XML_NodeName_KEY, key_text},
                        {XML_NodeName_metadata,
                         metadata && !metadata->empty() ? metadata->c_str() : nullptr}});
        if (added == nullptr || xmlAddChild(root, added) == nullptr) {
          xmlFreeNode(added);
          outcome = WriteResult::not_saved;
          return {WriteBack::no, kFailed};
        }
        outcome = WriteResult::added;
        return {WriteBack::yes, kOk};
      });
  // A failed save makes the transaction's result 1 after a successful edit.
  if (rc != kOk && (outcome == WriteResult::added || outcome == WriteResult::replaced)) {
    return WriteResult::not_saved;
  }
  return outcome;
}

}  // namespace vqkey
