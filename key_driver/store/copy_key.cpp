#include "key_driver/store/copy_key.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/key_names.h"
#include "base/messages.h"
#include "key_driver/store/key_record.h"
#include "key_driver/store/record_edit.h"
#include "key_driver/store/store_text.h"
#include "velquora_key_management_utils.h"

namespace velquora::store {
namespace {


constexpr Reporter kCopyReporter{
    "copy_prv_key", "[copy_prv_key] error: could not parse file %s\n",
    "[copy_prv_key] error: could retrieve root element after parsing file %s\n"};

// What a read-out found of the record it looks for.
enum class Found { no_record, no_text, too_long, copied };

}  // namespace

StoreResult copy_key(const Store& store, const char* uid, const char* key_name,
                     const char* copy_name) noexcept {
  if (uid[0] == '\0') {
    velquora::say_line("[copy_prv_key] error: length of input parameter uid is not valid");
    return StoreResult::failed;
  }
  if (!is_storable_text(uid) || !is_storable_text(copy_name)) {
    velquora::say_line("[copy_prv_key] error: input text is not valid in a key file");
    return StoreResult::failed;
  }
  const char* const file = kPrivateKeyFile;
  return change_key_file(
             store, file, kCopyReporter,
             [&](xmlNode& root, const StoreLock& held) -> Change {
               if (find_by_uid(&root, uid, copy_name) != nullptr) {
                 velquora::say(
                     "[copy_prv_key] error: Cannot add key for uid 0x%s and key name %s! Key with "
                     "same uid and key_name already exists\n",
                     uid, copy_name);
                 return kUnchangedFailure;
               }
               xmlNode* source = find_by_uid(&root, uid, key_name);
               if (source == nullptr) {
                 velquora::say(
                     "[copy_prv_key] error: no key with found with  uid=%s; key name=%s\n", uid,
                     key_name);
                 return kWrittenBackFailure;
               }
               const xmlChar* key_text = getRawKeyFromNode(source);
               if (key_text == nullptr || key_text[0] == 0) {
                 velquora::say(
                     "[copy_prv_key] error: Failed to extract key data from key with uid=%s; key "
                     "name=%s\n",
                     uid, key_name);
                 return kUnchangedFailure;
               }
               // Never metadata, whatever the source has.
               return answer_append(
                   append_record_with_new_handle(
                       store, root, file, {uid, copy_name, as_text(key_text), nullptr}, held),
                   kCopyReporter, file, WriteBack::no);
             })
      .result;
}

StoreResult get_key_as_hex(const Store& store, const char* calling_function,
                           const char* key_store_filename, const char* uid, const char* key_name,
                           char* hex_key, uint32_t* key_len) noexcept {
  if (uid == nullptr || key_name == nullptr || hex_key == nullptr || key_len == nullptr) {
    velquora::say("[%s] error: bad argument!\n", calling_function);
    return StoreResult::failed;
  }
  const Read<Found> read = with_key_file(store, key_store_filename, [&](xmlNode& root) {
    xmlNode* record = find_by_uid(&root, uid, key_name);
    if (record == nullptr) return Found::no_record;
    const xmlChar* key_text = getRawKeyFromNode(record);
    if (key_text == nullptr || key_text[0] == 0) return Found::no_text;
    const std::size_t n = std::strlen(as_text(key_text));
    if (n >= *key_len) return Found::too_long;
    std::memcpy(hex_key, key_text, n + 1);
    *key_len = static_cast<uint32_t>(n);
    return Found::copied;
  });
  // Checked only after the parse: an empty uid is reported even when the
  // file cannot be parsed. An empty uid matches no record, so nothing was
  // copied.
  if (uid[0] == '\0') {
    velquora::say("[%s] error: length of input parameter uid is not valid\n", calling_function);
    return StoreResult::failed;
  }
  switch (read.state) {
    case FileRead::unparsable:
      velquora::say("[%s] error: could not parse file %s\n", calling_function, key_store_filename);
      return StoreResult::failed;
    case FileRead::no_root:
      velquora::say("[%s] error: could retrieve root element after parsing file %s\n",
                    calling_function, key_store_filename);
      return StoreResult::failed;
    case FileRead::searched:
      break;
  }
  switch (read.value) {
    case Found::no_record:
      velquora::say("[%s] error: no key with found with  uid=%s; key name=%s\n", calling_function,
                    uid, key_name);
      return StoreResult::failed;
    case Found::no_text:
      velquora::say("[%s] error: Failed to extract key data from key with uid=%s; key name=%s\n",
                    calling_function, uid, key_name);
      return StoreResult::failed;
    case Found::too_long:
      velquora::say("[%s] error: output buffer not large enough to hold key! uid=%s; key name=%s\n",
                    calling_function, uid, key_name);
      return StoreResult::failed;
    case Found::copied:
      break;
  }
  return StoreResult::ok;
}

StoreResult repoint_srk(const Store& store, const char* uid, const char* handle) noexcept {
  // Without a root element there is no "srk" record either: the same line.
  const Reporter reporter{
      "key_driver.set_new_srk_key_data_for_uid",
      "[key_driver.set_new_srk_key_data_for_uid] error: could not parse file %s\n",
      "[key_driver.set_new_srk_key_data_for_uid] error: Failed to find key type 'srk' for UID %s\n",
      printable(uid)};
  return change_key_file(
             store, kPrivateKeyFile, reporter,
             [&](xmlNode& root, const StoreLock&) -> Change {
               // A null uid or handle matches no record.
               xmlNode* destination = find_by_uid(&root, uid, kSrkName);
               if (destination == nullptr) {
                 velquora::say(reporter.no_root_line, printable(uid));
                 return kUnchangedFailure;
               }
               xmlNode* source = find_by_handle(&root, handle);
               if (source == nullptr) {
                 velquora::say(
                     "[key_driver.set_new_srk_key_data_for_uid] error: Failed to find key with "
                     "handle %s\n",
                     printable(handle));
                 return kUnchangedFailure;
               }
               xmlNode* key_field = first_child_named(destination, XML_NodeName_KEY);
               if (key_field == nullptr) {
                 velquora::say(
                     "[key_driver.set_new_srk_key_data_for_uid] error: Missing key data field for "
                     "srk with UID %s\n",
                     uid);
                 return kUnchangedFailure;
               }
               const xmlChar* key_text = getRawKeyFromNode(source);
               if (key_text == nullptr) {
                 velquora::say(
                     "[key_driver.set_new_srk_key_data_for_uid] error: Missing key data for handle "
                     "%s\n",
                     handle);
                 return kUnchangedFailure;
               }
               // The source may be the destination itself; the text is copied first.
               if (!set_element_text(key_field, as_text(key_text))) return kUnchangedFailure;
               return kSaved;
             })
      .result;
}

}  // namespace velquora::store
