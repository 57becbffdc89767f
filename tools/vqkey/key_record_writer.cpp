#include "key_record_writer.h"

#include <libxml/tree.h>

#include <cstdint>

#include "key_file.h"
#include "record_edit.h"
#include "key_record.h"
#include "velquora_key_management_utils.h"

namespace vqkey {

using velquora::store::Appended;
using velquora::store::append_record_with_new_handle;
using velquora::store::Change;
using velquora::store::change_key_file;
using velquora::store::find_node_from_input_root;
using velquora::store::kSaved;
using velquora::store::kUnchangedFailure;
using velquora::store::Outcome;
using velquora::store::Reached;
using velquora::store::replace_key_and_metadata;
using velquora::store::Reporter;
using velquora::store::Store;
using velquora::store::StoreLock;
using velquora::store::StoreResult;
using velquora::store::WriteBack;

namespace {

const xmlChar* as_xml(const char* text) noexcept { return reinterpret_cast<const xmlChar*>(text); }

// The tool names the cause of an unusable file itself.
constexpr Reporter kToolReporter{"vqkey", nullptr, nullptr};

}  // namespace

WriteResult write_key_record(const char* name, const std::string& uid, const std::string& key_name,
                             const char* key_text, const std::optional<std::string>& metadata,
                             bool replace) {
  const char* const metadata_text = metadata ? metadata->c_str() : nullptr;
  // What the edit decided, and why; only the edit writes it.
  WriteResult decided = WriteResult::file_unusable;
  const Outcome outcome = change_key_file(
      Store{}, name, kToolReporter, [&](xmlNode& root, const StoreLock& held) -> Change {
        const auto decide = [&decided](Change change, WriteResult result) {
          decided = result;
          return change;
        };
        xmlNode* record =
            find_node_from_input_root(&root, as_xml(uid.c_str()), nullptr, as_xml(key_name.c_str()));
        if (record != nullptr) {
          if (!replace) return decide(kUnchangedFailure, WriteResult::exists);
          // A change that ran out of memory half way is not saved.
          if (!replace_key_and_metadata(*record, key_text, metadata_text)) {
            return decide(kUnchangedFailure, WriteResult::not_saved);
          }
          return decide(kSaved, WriteResult::replaced);
        }
        // The handle is allocated under the same lock as the save, so no other
        // writer, in this process or another, can take it meanwhile.
        switch (append_record_with_new_handle(Store{}, root, name,
                                              {uid.c_str(), key_name.c_str(), key_text,
                                               metadata_text},
                                              held)) {
          case Appended::yes:
            return decide(kSaved, WriteResult::added);
          case Appended::no_handle:
            return decide(kUnchangedFailure, WriteResult::no_handle);
          case Appended::root_is_record:
          case Appended::no_memory:
            break;
        }
        return decide(kUnchangedFailure, WriteResult::not_saved);
      });
  if (outcome.reached != Reached::edited) return WriteResult::file_unusable;
  // A failed save makes the transaction's result failed after a successful edit.
  if (outcome.write_back == WriteBack::yes && outcome.result != StoreResult::ok) {
    return WriteResult::not_saved;
  }
  return decided;
}

}  // namespace vqkey
