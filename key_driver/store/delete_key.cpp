#include "key_driver/store/delete_key.h"

#include <cstdio>
#include <optional>

#include "base/messages.h"
#include "key_driver/store/key_record.h"
#include "key_driver/store/store_text.h"

namespace velquora::store {
namespace {

// The place order of each deletion after the volatile key tree.
constexpr const char* kDeleteByHandleOrder[] = {kPublicKeyFile, kPrivateKeyFile};
constexpr const char* kDeleteByKeyTypeOrder[] = {kPrivateKeyFile, kPublicKeyFile};

constexpr Reporter kByHandleReporter{"delete_key_by_handle", "error: could not parse file %s\n",
                                     "warn: missing data in key file %s\n"};
constexpr Reporter kByKeyTypeReporter{
    "delete_key_by_key_type", "[delete_key_by_key_type] error: could not parse file %s\n",
    "[delete_key_by_key_type] warn: missing data in key file %s\n"};

// Removes the first record that `find` yields from the first of `files`
// that holds one, with the result of that file's save; nothing when no file
// holds one.
template <typename Find, std::size_t N>
std::optional<StoreResult> delete_from_files(const Store& store, const char* const (&files)[N],
                                             const Reporter& reporter, Find&& find) noexcept {
  for (const char* file : files) {
    const Outcome outcome =
        change_key_file(store, file, reporter, [&](xmlNode& root, const StoreLock&) {
          xmlNode* record = find(&root);
          if (record == nullptr) return kUnchangedFailure;
          remove_record(record);
          return kSaved;
        });
    if (outcome.write_back == WriteBack::yes) return outcome.result;
    // A file that exists but cannot be read, or a store that cannot be
    // locked, may hold the record: deleting another one of the same name
    // elsewhere would be wrong.
    if (outcome.reached == Reached::unreadable || outcome.reached == Reached::not_locked) {
      return StoreResult::failed;
    }
  }
  return std::nullopt;
}

// Removes the record `find` yields from the volatile key tree; true when
// there was one.
template <typename Find>
bool delete_volatile(Find&& find) noexcept {
  xmlNode* tree = getTmpTreeRootNode();
  if (tree == nullptr) return false;
  xmlNode* record = find(tree);
  if (record == nullptr) return false;
  remove_record(record);
  return true;
}

}  // namespace

StoreResult delete_by_handle(const Store& store, const char* handle) noexcept {
  const auto find = [handle](xmlNode* root) { return find_by_handle(root, handle); };
  if (delete_volatile(find)) return StoreResult::ok;
  if (const auto result = delete_from_files(store, kDeleteByHandleOrder, kByHandleReporter, find)) {
    return *result;
  }
  velquora::say("error: can't find key with handle %s\n", handle);
  return StoreResult::failed;
}

StoreResult delete_by_key_type(const Store& store, const char* uid, const char* key_name) noexcept {
  const auto find = [uid, key_name](xmlNode* root) { return find_by_uid(root, uid, key_name); };
  if (delete_volatile(find)) return StoreResult::ok;
  return delete_from_files(store, kDeleteByKeyTypeOrder, kByKeyTypeReporter, find)
      .value_or(StoreResult::failed);
}

}  // namespace velquora::store
