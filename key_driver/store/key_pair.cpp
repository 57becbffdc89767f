// Adding a key pair's two records as one transaction of the store
// (add_key_pair_records, store_records.h): both files read, both records
// appended under their new handles and both files saved under one exclusive
// store lock, and taken out again when the pair cannot be saved whole.
#include <libxml/tree.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/messages.h"
#include "ecc/p256_point.h"
#include "key_driver/store/hex_text.h"
#include "key_driver/store/key_file.h"
#include "key_driver/store/key_handle.h"
#include "key_driver/store/key_record.h"
#include "key_driver/store/record_edit.h"
#include "key_driver/store/store_records.h"
#include "key_driver/store/store_text.h"
#include "velquora_key_management_utils.h"

namespace velquora::store {
namespace {

constexpr std::size_t kPublicKeyTextLength = 2 * ecc::kRawPublicKeyBytes;

bool is_key_text(const char* text, std::size_t chars) noexcept {
  return text != nullptr && std::strlen(text) == chars && is_strict_hex(text, chars);
}

bool is_optional_text(const char* text) noexcept {
  return text == nullptr || is_storable_text(text);
}

// Whether the pair's texts can be stored and read back as given (libxml2
// writes other text as nothing) and its keys have their lengths.
bool is_storable_pair(const NewKeyPair& pair) noexcept {
  if (pair.uid == nullptr || pair.private_name == nullptr || !is_storable_text(pair.uid) ||
      !is_storable_text(pair.private_name) || !is_optional_text(pair.private_metadata) ||
      !is_key_text(pair.private_key_hex, kKeyTextLength)) {
    return false;
  }
  if (pair.public_name == nullptr) return true;
  return is_storable_text(pair.public_name) && is_optional_text(pair.public_metadata) &&
         is_key_text(pair.public_key_hex, kPublicKeyTextLength);
}

AddedPair refused(PairResult result) { return {result, std::nullopt, std::nullopt, std::nullopt}; }

PairResult refusal_of(Appended appended) noexcept {
  return appended == Appended::no_handle ? PairResult::no_handle : PairResult::not_saved;
}

// Takes the record (uid, key_name) with the handle `handle` out of the key
// file `name` again, once a save of the pair has failed: the file is read
// afresh (a save that failed after its rename may have put the record
// there), and saved without the record when it holds it. True when the file
// does not hold the record any more.
bool take_back(KeyFileTransaction& transaction, const char* name, const char* uid,
               const char* key_name, const HandleText& handle) {
  xmlNode* root = transaction.read(name);
  if (root == nullptr) return false;
  xmlNode* record = find_by_uid(root, uid, key_name);
  if (record == nullptr) return true;
  // Under the lock no other writer added a record of that name since the
  // pair's check found none: only this call's record can be it.
  const xmlNode* handle_field = first_child_named(record, XML_NodeName_Handle);
  const xmlChar* text = handle_field != nullptr ? element_text(handle_field) : nullptr;
  if (text == nullptr || std::strcmp(as_text(text), handle.text) != 0) return true;
  remove_record(record);
  return transaction.save(name);
}

}  // namespace

AddedPair add_key_pair_records(const Store& store, const NewKeyPair& pair, const char* reporter) {
  if (!is_storable_pair(pair)) return refused(PairResult::not_saved);
  const bool with_public = pair.public_name != nullptr;
  KeyFileTransaction transaction(store, reporter);
  if (!transaction.held()) return refused(PairResult::file_unusable);
  xmlNode* private_root = transaction.read(kPrivateKeyFile);
  if (private_root == nullptr) return refused(PairResult::file_unusable);
  xmlNode* public_root = with_public ? transaction.read(kPublicKeyFile) : nullptr;
  if (with_public && public_root == nullptr) return refused(PairResult::file_unusable);

  if (find_by_uid(private_root, pair.uid, pair.private_name) != nullptr) {
    return {PairResult::name_taken, KeyFileKind::private_file, std::nullopt, std::nullopt};
  }
  if (with_public && find_by_uid(public_root, pair.uid, pair.public_name) != nullptr) {
    return {PairResult::name_taken, KeyFileKind::public_file, std::nullopt, std::nullopt};
  }

  // Both handles are allocated over both trees before anything is saved: the
  // public record's allocation counts the private tree with its new record,
  // so the two differ, and both exceed every handle of the store.
  HandleText private_handle;
  const Appended private_added = append_record_with_new_handle(
      store, *private_root, kPrivateKeyFile,
      {pair.uid, pair.private_name, pair.private_key_hex, pair.private_metadata},
      transaction.lock(), &private_handle,
      ParsedKeyFile{kPublicKeyFile, with_public ? public_root->doc : nullptr});
  if (private_added != Appended::yes) return refused(refusal_of(private_added));
  HandleText public_handle;
  if (with_public) {
    const Appended public_added = append_record_with_new_handle(
        store, *public_root, kPublicKeyFile,
        {pair.uid, pair.public_name, pair.public_key_hex, pair.public_metadata},
        transaction.lock(), &public_handle, ParsedKeyFile{kPrivateKeyFile, private_root->doc});
    if (public_added != Appended::yes) return refused(refusal_of(public_added));
  }

  // A save that failed may still have renamed its file into place (only the
  // directory's sync failed): each failure takes the records back out.
  const auto say_left = [&](const char* kind, const char* name, const char* key_name) {
    velquora::say("[%s] error: the %s key record of uid 0x%s and key name %s stays in file %s\n",
                  reporter, kind, pair.uid, key_name, name);
  };
  if (!transaction.save(kPrivateKeyFile)) {
    if (!take_back(transaction, kPrivateKeyFile, pair.uid, pair.private_name, private_handle)) {
      say_left("private", kPrivateKeyFile, pair.private_name);
    }
    return refused(PairResult::not_saved);
  }
  if (with_public && !transaction.save(kPublicKeyFile)) {
    if (!take_back(transaction, kPrivateKeyFile, pair.uid, pair.private_name, private_handle)) {
      say_left("private", kPrivateKeyFile, pair.private_name);
    }
    if (!take_back(transaction, kPublicKeyFile, pair.uid, pair.public_name, public_handle)) {
      say_left("public", kPublicKeyFile, pair.public_name);
    }
    return refused(PairResult::not_saved);
  }
  AddedPair added{PairResult::added, std::nullopt, std::string(private_handle.text), std::nullopt};
  if (with_public) added.public_handle = std::string(public_handle.text);
  return added;
}

}  // namespace velquora::store
