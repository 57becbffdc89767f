/*
 * Adds key records to the in-memory key tree, in a bare form (handle and key) and a full form with
 * uid, key name and metadata as well. Both fetch the tree's root first, then have a new handle
 * written into the caller's buffer, and build the record from that buffer, so the handle must be
 * ready before the record is made. One shared helper hangs the record under the root, or frees it
 * if that fails.
 */
#include "key_driver/store/volatile_key.h"

#include <cstdio>

#include "base/messages.h"
#include "key_driver/store/delete_key.h"
#include "key_driver/store/key_handle.h"
#include "key_driver/store/key_record.h"
#include "key_driver/store/store_text.h"
#include "key_driver/store/xml_wipe.h"
#include "velquora_key_management_utils.h"

namespace velquora::store {
namespace {

StoreResult allocate_handle(const Store& store, char* handle_out_buff,
                            unsigned int handle_out_buff_size) noexcept {
  // Lives only until this function returns, so it covers the choice of the handle and not the
  // append that the callers do afterwards.
  const StoreLock held;
  return get_new_key_handle(store, handle_out_buff, handle_out_buff_size, held);
}

// Appends `record` as the last child of the volatile tree; releases it if
// that fails.
StoreResult append_volatile(xmlNode* tree, xmlNode* record) noexcept {
  // The callers pass new_record's result on unchecked; a record that could not be built is turned
  // into a failure here.
  if (record == nullptr) return StoreResult::failed;
  if (xmlAddChild(tree, record) == nullptr) {
    // xmlAddChild does not free a node it fails to attach, so the record is still owned here, and
    // its key text is zeroed before release.
    free_node_wiped(record);
    return StoreResult::failed;
  }
  return StoreResult::ok;
}

}  // namespace

StoreResult add_bare_volatile_key(const Store& store, const char* key_hex, char* handle_out_buff,
                                  unsigned int handle_out_buff_size) noexcept {
  xmlNode* tree = getTmpTreeRootNode();
  if (tree == nullptr) {
    velquora::say_line("[add_volatile_key] Failed to retrieve Temporary Key Tree root node!");
    return StoreResult::failed;
  }
  if (allocate_handle(store, handle_out_buff, handle_out_buff_size) != StoreResult::ok) {
    velquora::say_line("[add_volatile_key] error: could not get new key handle");
    return StoreResult::failed;
  }
  return append_volatile(
      tree, new_record({{XML_NodeName_Handle, handle_out_buff}, {XML_NodeName_KEY, key_hex}}));
}

StoreResult add_full_volatile_key(const Store& store, const char* uid, const char* key_name,
                                  const char* key, const char* metadata, char* handle_out_buff,
                                  unsigned int handle_out_buff_size) noexcept {
  // These checks come before the delete below, so a uid or key of the wrong size leaves an
  // existing record untouched.
  if (!has_size(uid, kUidLength) || !has_size(key, kKeyTextLength)) return StoreResult::failed;
  xmlNode* tree = getTmpTreeRootNode();
  if (tree == nullptr) return StoreResult::failed;
  // Only the volatile key tree is looked at: a record with the same uid and
  // key name in a key file neither blocks the addition nor is changed.
  if (find_by_uid(tree, uid, key_name) != nullptr) {
    (void)delete_by_key_type(store, uid, key_name);
    // The delete's own result is ignored; this second lookup decides. If a record of the pair is
    // still in the tree, the addition is refused, so the pair never gets a second record here.
    if (find_by_uid(tree, uid, key_name) != nullptr) {
      velquora::say(kDuplicateRecordLine, uid, key_name);
      return StoreResult::failed;
    }
  }
  if (allocate_handle(store, handle_out_buff, handle_out_buff_size) != StoreResult::ok) {
    return StoreResult::failed;
  }
  return append_volatile(tree, new_record({{XML_NodeName_UID, uid},
                                           {XML_NodeName_key_Name, key_name},
                                           {XML_NodeName_Handle, handle_out_buff},
                                           {XML_NodeName_KEY, key},
                                           {XML_NodeName_metadata, stored_metadata(metadata)}}));
}

}  // namespace velquora::store
