#include "key_driver/store/record_edit.h"

#include <cstdio>
#include <cstring>

#include "base/messages.h"
#include "key_driver/store/key_handle.h"
#include "key_driver/store/key_record.h"
#include "key_driver/store/store_text.h"
#include "key_driver/store/xml_wipe.h"
#include "velquora_key_management_utils.h"

namespace velquora::store {

Appended append_record_with_new_handle(const Store& store, xmlNode& root, const char* file,
                                       const NewRecord& record, const StoreLock& held,
                                       HandleText* given, ParsedKeyFile other) noexcept {
  if (!holds_records(&root)) return Appended::root_is_record;
  char handle[kHandleBufferSize];
  if (get_new_key_handle(store, handle, sizeof handle, held, ParsedKeyFile{file, root.doc}, other) !=
      StoreResult::ok) {
    return Appended::no_handle;
  }
  xmlNode* added = new_record({{XML_NodeName_UID, record.uid},
                               {XML_NodeName_key_Name, record.key_name},
                               {XML_NodeName_Handle, handle},
                               {XML_NodeName_KEY, record.key},
                               {XML_NodeName_metadata, stored_metadata(record.metadata)}});
  if (added == nullptr) return Appended::no_memory;
  if (xmlAddChild(&root, added) == nullptr) {
    free_node_wiped(added);
    return Appended::no_memory;
  }
  if (given != nullptr) std::memcpy(given->text, handle, sizeof handle);
  return Appended::yes;
}

Change answer_append(Appended appended, const Reporter& reporter, const char* file,
                     WriteBack refusal) noexcept {
  switch (appended) {
    case Appended::yes:
      return kSaved;
    case Appended::root_is_record:
      velquora::say(reporter.no_root_line, file);
      return {refusal, StoreResult::failed};
    case Appended::no_handle:
      velquora::say("[%s] error: could not get new key handle\n", reporter.name);
      return kWrittenBackFailure;
    case Appended::no_memory:
      break;
  }
  return kWrittenBackFailure;
}

bool replace_key_and_metadata(xmlNode& record, const char* key, const char* metadata) noexcept {
  bool key_set = false;
  bool metadata_set = false;
  for (xmlNode* child = record.children; child != nullptr; child = child->next) {
    if (is_element_named(child, XML_NodeName_KEY)) {
      if (!set_element_text(child, key)) return false;
      key_set = true;
    } else if (metadata != nullptr && is_element_named(child, XML_NodeName_metadata)) {
      if (!set_element_text(child, metadata)) return false;
      metadata_set = true;
    }
  }
  if (!key_set && !append_field(&record, XML_NodeName_KEY, key)) return false;
  if (!metadata_set && stored_metadata(metadata) != nullptr &&
      !append_field(&record, XML_NodeName_metadata, metadata)) {
    return false;
  }
  return true;
}

}  // namespace velquora::store
