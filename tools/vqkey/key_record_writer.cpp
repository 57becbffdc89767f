#include "key_record_writer.h"

#include <libxml/tree.h>

#include "key_driver/store/key_file.h"
#include "key_driver/store/key_record.h"
#include "key_driver/store/record_edit.h"
#include "key_driver/store/store_text.h"

namespace vqkey {

using velquora::store::append_record_with_new_handle;
using velquora::store::Appended;
using velquora::store::as_xml;
using velquora::store::Change;
using velquora::store::change_key_file;
using velquora::store::find_node_from_input_root;
using velquora::store::kSaved;
using velquora::store::kUnchangedFailure;
using velquora::store::NewRecord;
using velquora::store::Outcome;
using velquora::store::Reached;
using velquora::store::replace_key_and_metadata;
using velquora::store::Reporter;
using velquora::store::Store;
using velquora::store::StoreLock;
using velquora::store::StoreResult;
using velquora::store::WriteBack;

namespace {

// The tool names the cause of an unusable file itself.
constexpr Reporter kToolReporter{"vqkey", nullptr, nullptr};

// What the edit of one key file decided: what the transaction is to do, and
// what the tool reports when it has done it.
struct Decision {
  WriteResult result;

  Change change() const noexcept {
    return result == WriteResult::added || result == WriteResult::replaced ? kSaved
                                                                           : kUnchangedFailure;
  }
};

struct Request {
  const char* file;
  NewRecord record;
  bool replace;
};

// The edit: replaces the record (uid, key_name) when there is one and
// `replace` is set, appends a new record under a new handle when there is
// none. The handle is allocated under the same lock as the save, so no other
// writer, in this process or another, can take it meanwhile.
Decision decide(xmlNode& root, const StoreLock& held, const Request& request) noexcept {
  const NewRecord& r = request.record;
  xmlNode* record = find_node_from_input_root(&root, as_xml(r.uid), nullptr, as_xml(r.key_name));
  if (record != nullptr) {
    if (!request.replace) return {WriteResult::exists};
    // A change that ran out of memory half way is not saved.
    if (!replace_key_and_metadata(*record, r.key, r.metadata)) return {WriteResult::not_saved};
    return {WriteResult::replaced};
  }
  switch (append_record_with_new_handle(Store{}, root, request.file, r, held)) {
    case Appended::yes:
      return {WriteResult::added};
    case Appended::no_handle:
      return {WriteResult::no_handle};
    case Appended::root_is_record:
    case Appended::no_memory:
      break;
  }
  return {WriteResult::not_saved};
}

// What the transaction came to, given what the edit decided.
WriteResult result_of(const Outcome& outcome, Decision decision) noexcept {
  if (outcome.reached != Reached::edited) return WriteResult::file_unusable;
  // A failed save makes the transaction's result failed after a successful edit.
  if (outcome.write_back == WriteBack::yes && outcome.result != StoreResult::ok) {
    return WriteResult::not_saved;
  }
  return decision.result;
}

}  // namespace

WriteResult write_key_record(const char* name, const std::string& uid, const std::string& key_name,
                             const char* key_text, const std::optional<std::string>& metadata,
                             bool replace) {
  const Request request{
      name,
      {uid.c_str(), key_name.c_str(), key_text, metadata ? metadata->c_str() : nullptr},
      replace};
  // The transaction takes an edit that answers with a Change; the decision
  // behind it is kept here for the result. The edit runs at most once.
  Decision decision{WriteResult::file_unusable};
  const Outcome outcome =
      change_key_file(Store{}, name, kToolReporter, [&](xmlNode& root, const StoreLock& held) {
        decision = decide(root, held, request);
        return decision.change();
      });
  return result_of(outcome, decision);
}

}  // namespace vqkey
