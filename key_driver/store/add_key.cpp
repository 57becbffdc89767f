#include "key_driver/store/add_key.h"

#include <cstdio>

#include "base/messages.h"
#include "key_driver/store/key_record.h"
#include "key_driver/store/record_edit.h"
#include "key_driver/store/store_text.h"
#include "key_driver/store/system_calls.h"

namespace velquora::store {
namespace {

// Every call that reaches its search waits this long after releasing the
// store lock.
constexpr unsigned kWriterWaitSeconds = 5;

constexpr Reporter kAddReporter{
    "add_nonvolatile_based_key", "[add_nonvolatile_based_key] error: could not parse file %s\n",
    "[add_nonvolatile_based_key] error: could retrieve root element after parsing file %s\n"};

}  // namespace

StoreResult add_persistent_key(const Store& store, const char* uid, const char* key_name,
                               const char* key, const char* metadata, bool is_private_key,
                               bool allow_replace) noexcept {
  const char* const file = is_private_key ? kPrivateKeyFile : kPublicKeyFile;
  if (!has_size(uid, kUidLength) || !has_size(key, kKeyTextLength)) {
    velquora::say_line(
        "[add_nonvolatile_based_key] error: size of input parameter (e.g., uid or key) is not "
        "valid");
    return StoreResult::failed;
  }
  // Text that a key file cannot hold (libxml2 would save it as nothing) is
  // refused before any file is read.
  if (!is_storable_text(uid) || !is_storable_text(key_name) || !is_storable_text(key) ||
      (metadata != nullptr && !is_storable_text(metadata))) {
    velquora::say_line("[add_nonvolatile_based_key] error: input text is not valid in a key file");
    return StoreResult::failed;
  }
  const Outcome outcome = change_key_file(
      store, file, kAddReporter, [&](xmlNode& root, const StoreLock& held) -> Change {
        // From here on the file is written back, refusals included.
        xmlNode* record = find_by_uid(&root, uid, key_name);
        if (record == nullptr) {
          return answer_append(append_record_with_new_handle(store, root, file,
                                                             {uid, key_name, key, metadata}, held),
                               kAddReporter, file, WriteBack::yes);
        }
        if (!allow_replace) {
          velquora::say(kDuplicateRecordLine, uid, key_name);
          return kWrittenBackFailure;
        }
        // A change that runs out of memory half way is not saved.
        return replace_key_and_metadata(*record, key, metadata) ? kSaved : kUnchangedFailure;
      });
  // The store lock is free again: only the calling thread waits, and only
  // when the search was reached.
  if (outcome.reached == Reached::edited) sys::calls().sleep(kWriterWaitSeconds);
  return outcome.result;
}

}  // namespace velquora::store
