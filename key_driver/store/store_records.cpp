// The store's face for its clients: records read through the store's reader
// and record walk, and written through its transaction.
#include "key_driver/store/store_records.h"

#include <libxml/tree.h>
#include <mbedtls/md.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/md_context.h"
#include "base/wiped_bytes.h"
#include "key_driver/store/add_key.h"
#include "key_driver/store/delete_key.h"
#include "key_driver/store/key_file.h"
#include "key_driver/store/key_file_io.h"
#include "key_driver/store/key_handle.h"
#include "key_driver/store/key_record.h"
#include "key_driver/store/record_edit.h"
#include "key_driver/store/store_text.h"
#include "key_driver/store/system_calls.h"
#include "key_driver/store/trust.h"
#include "velquora_key_management_utils.h"

namespace velquora::store {

// Hands visit_records' visitor the key text of the record it visits.
struct RecordKeyOf {
  static RecordKey text(const char* key_text) noexcept { return RecordKey(key_text); }
};

namespace {

// ---- Fields --------------------------------------------------------------------

// The fields of one record as texts in the tree; null where the record has
// none by the rule they were read with.
struct Fields {
  const xmlChar* uid = nullptr;
  const xmlChar* key_name = nullptr;
  const xmlChar* handle = nullptr;
  const xmlChar* metadata = nullptr;
};

// The first child from `first` on that is an element `name` with text.
const xmlNode* first_with_text(const xmlNode* first, const xmlChar* name) noexcept {
  for (const xmlNode* c = first; c != nullptr; c = c->next) {
    if (is_element_named(c, name) && element_text(c) != nullptr) return c;
  }
  return nullptr;
}

const xmlChar* text_of(const xmlNode* field) noexcept {
  return field == nullptr ? nullptr : element_text(field);
}

// The text of the first child of `record` named `name`, whatever that child
// holds.
const xmlChar* first_child_text(const xmlNode& record, const xmlChar* name) noexcept {
  for (const xmlNode* c = record.children; c != nullptr; c = c->next) {
    if (is_element_named(c, name)) return element_text(c);
  }
  return nullptr;
}

Fields fields_of(const xmlNode& record, FieldRule rule) noexcept {
  Fields f;
  if (rule == FieldRule::first_child) {
    f.uid = first_child_text(record, XML_NodeName_UID);
    f.key_name = first_child_text(record, XML_NodeName_key_Name);
    f.handle = first_child_text(record, XML_NodeName_Handle);
    f.metadata = first_child_text(record, XML_NodeName_metadata);
    return f;
  }
  const xmlNode* uid = first_with_text(record.children, XML_NodeName_UID);
  f.uid = text_of(uid);
  // The key name a lookup pairs with the uid: only one after it counts.
  f.key_name =
      text_of(first_with_text(uid != nullptr ? uid->next : record.children, XML_NodeName_key_Name));
  f.handle = text_of(first_with_text(record.children, XML_NodeName_Handle));
  f.metadata = text_of(first_with_text(record.children, XML_NodeName_metadata));
  return f;
}

// The record's key text, as the lookups take it; null when it has none.
const char* key_text_of(xmlNode& record) noexcept {
  const xmlChar* key = getRawKeyFromNode(&record);
  return key != nullptr && key[0] != '\0' ? as_text(key) : nullptr;
}

std::optional<std::string> optional_text(const xmlChar* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(as_text(text));
}

// The check value of the strict hex key text `text` of `chars` characters:
// the key is decoded a block at a time into wiped scratch and hashed, and
// the digest is wiped after its first bytes are taken. None when SHA-256
// cannot be had.
std::optional<CheckValue> check_value_of(const char* text, std::size_t chars) noexcept {
  MdContext md;
  const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (sha256 == nullptr || mbedtls_md_setup(md.get(), sha256, 0) != 0 ||
      mbedtls_md_starts(md.get()) != 0) {
    return std::nullopt;
  }
  WipedBytes<32> block;
  for (std::size_t done = 0; done < chars / 2;) {
    const std::size_t n = std::min(sizeof block.b, chars / 2 - done);
    parse_fixed_length(block.b, text + 2 * done, n);
    if (mbedtls_md_update(md.get(), block.b, n) != 0) return std::nullopt;
    done += n;
  }
  WipedBytes<32> digest;
  if (mbedtls_md_finish(md.get(), digest.b) != 0) return std::nullopt;
  CheckValue value{};
  std::copy_n(digest.b, value.size(), value.begin());
  return value;
}

RecordView view_of(xmlNode& record, KeyFileKind file, FieldRule rule) {
  const Fields f = fields_of(record, rule);
  RecordView view;
  view.file = file;
  view.rule = rule;
  view.uid = optional_text(f.uid);
  view.key_name = optional_text(f.key_name);
  view.handle = optional_text(f.handle);
  view.metadata = optional_text(f.metadata);
  // Only the length of the key text is kept, never the text.
  if (const char* key = key_text_of(record)) {
    const std::size_t chars = std::strlen(key);
    view.key_bytes = decoded_length(chars);
    if (is_strict_hex(key, chars)) view.check_value = check_value_of(key, chars);
  }
  return view;
}

bool same_field(const xmlChar* text, const std::optional<std::string>& seen) noexcept {
  if (text == nullptr) return !seen.has_value();
  return seen.has_value() && *seen == as_text(text);
}

// Whether `record` is the record `seen`: the same uid, key name and handle,
// read by the rule `seen` was read with.
bool is_seen_record(const xmlNode& record, const RecordView& seen) noexcept {
  const Fields f = fields_of(record, seen.rule);
  return same_field(f.uid, seen.uid) && same_field(f.key_name, seen.key_name) &&
         same_field(f.handle, seen.handle);
}

xmlNode* find_seen_record(xmlNode& root, const RecordView& seen) noexcept {
  return walk_records(&root,
                      [&seen](const xmlNode& record) { return is_seen_record(record, seen); });
}

// ---- The file's state ------------------------------------------------------------

// The file's state before a parse; `error` takes the errno of a file that
// cannot be read. The file's name, its links followed, as a user reaches it.
FileState state_before_parse(const std::string& path, int& error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    error = errno;
    return errno == ENOENT ? FileState::missing : FileState::not_readable;
  }
  if (!S_ISREG(st.st_mode)) return FileState::not_regular;
  if (access(path.c_str(), R_OK) != 0) {
    error = errno;
    return FileState::not_readable;
  }
  return FileState::ok;
}

// A file that passed the look before the parse and then did not parse: it
// may have gone between the two looks.
FileState state_after_failed_parse(const std::string& path, int& error) {
  const FileState state = state_before_parse(path, error);
  return state == FileState::ok ? FileState::unparsable : state;
}

KeyFileStamp stamp_of(const struct stat& st) noexcept {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// ---- Writes ----------------------------------------------------------------------

// The transaction's reporter for a client: its name on the failure lines,
// nothing for a file that is missing or cannot be parsed.
Reporter client_reporter(const char* name) noexcept { return {name, nullptr, nullptr}; }

struct PutDecision {
  PutResult result;
  std::optional<std::string> handle;
};

// Replaces the record (uid, key_name) when there is one and `replace` is
// set, appends a new record under a new handle when there is none.
Decided<PutDecision> decide_put(const Store& store, xmlNode& root, const char* file,
                                const NewRecord& r, bool replace, const StoreLock& held) {
  xmlNode* record = find_by_uid(&root, r.uid, r.key_name);
  if (record != nullptr) {
    if (!replace) return {kUnchangedFailure, {PutResult::exists, std::nullopt}};
    // A change that ran out of memory half way is not saved.
    if (!replace_key_and_metadata(*record, r.key, r.metadata)) {
      return {kUnchangedFailure, {PutResult::not_saved, std::nullopt}};
    }
    return {kSaved,
            {PutResult::replaced, optional_text(fields_of(*record, FieldRule::search).handle)}};
  }
  HandleText handle;
  switch (append_record_with_new_handle(store, root, file, r, held, &handle)) {
    case Appended::yes:
      return {kSaved, {PutResult::added, std::string(handle.text)}};
    case Appended::no_handle:
      return {kUnchangedFailure, {PutResult::no_handle, std::nullopt}};
    case Appended::root_is_record:
    case Appended::no_memory:
      break;
  }
  return {kUnchangedFailure, {PutResult::not_saved, std::nullopt}};
}

// A transaction that did not reach its edit found the file unusable; one
// whose save failed saved nothing, whatever the edit decided.
enum class Came { unusable, not_saved, decided };

template <typename Decision>
Came how_it_came(const DecidedOutcome<Decision>& done) noexcept {
  if (done.outcome.reached != Reached::edited || !done.decision) return Came::unusable;
  if (done.outcome.write_back == WriteBack::yes && done.outcome.result != StoreResult::ok) {
    return Came::not_saved;
  }
  return Came::decided;
}

}  // namespace

const char* key_file_name(KeyFileKind file) noexcept {
  return file == KeyFileKind::private_file ? kPrivateKeyFile : kPublicKeyFile;
}

// ---- Reading ---------------------------------------------------------------------

bool RecordKey::has_length(std::size_t len) const noexcept {
  return text_ != nullptr && std::strlen(text_) == 2 * len && is_strict_hex(text_, 2 * len);
}

bool RecordKey::is_hex() const noexcept {
  return text_ != nullptr && *text_ != '\0' &&
         std::strspn(text_, "0123456789abcdefABCDEF") == std::strlen(text_);
}

bool RecordKey::read(uint8_t* out, std::size_t len) const noexcept {
  if (!has_length(len)) return false;
  parse_fixed_length(out, text_, len);
  return true;
}

bool visit_records(const Store& store, KeyFileKind file, FieldRule rule, RecordVisit visit,
                   KeyFileDigest* read_digest) {
  struct stat parsed {};
  FileSha256 sha256{};
  const bool wanted = read_digest != nullptr;
  const Read<bool> read = with_key_file(
      store, key_file_name(file),
      [&](xmlNode& root) {
        walk_records(&root, [&](xmlNode& record) {
          visit(view_of(record, file, rule), RecordKeyOf::text(key_text_of(record)));
          return false;  // visit every record
        });
        return true;
      },
      wanted ? &parsed : nullptr, wanted ? &sha256 : nullptr);
  if (read.state == FileRead::unparsable) return false;
  if (wanted) *read_digest = {stamp_of(parsed), sha256};
  return true;
}

FileScan scan_key_file(const Store& store, KeyFileKind file) {
  FileScan scan;
  scan.file = file;
  const std::string path = key_file_path(store, scan.name());
  scan.state = state_before_parse(path, scan.error);
  if (scan.state != FileState::ok) return scan;
  const bool parsed = visit_records(
      store, file, FieldRule::search,
      [&scan](const RecordView& record, const RecordKey&) { scan.records.push_back(record); });
  if (!parsed) {
    scan.records.clear();
    scan.state = state_after_failed_parse(path, scan.error);
  }
  return scan;
}

Lookup find_record(const Store& store, KeyFileKind file, const std::string& uid,
                   const std::string& key_name) {
  Lookup found;
  found.file.file = file;
  const std::string path = key_file_path(store, found.file.name());
  found.file.state = state_before_parse(path, found.file.error);
  if (found.file.state != FileState::ok) return found;
  auto read =
      with_key_file(store, key_file_name(file), [&](xmlNode& root) -> std::optional<RecordView> {
        xmlNode* record = find_by_uid(&root, uid.c_str(), key_name.c_str());
        if (record == nullptr) return std::nullopt;
        return view_of(*record, file, FieldRule::search);
      });
  if (read.state == FileRead::unparsable) {
    found.file.state = state_after_failed_parse(path, found.file.error);
    return found;
  }
  found.record = std::move(read.value);
  return found;
}

bool same_stamp(const KeyFileStamp& a, const KeyFileStamp& b) noexcept {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
         a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

std::optional<KeyFileStamp> stamp_key_file(const Store& store, KeyFileKind file) {
  struct stat st {};
  if (!key_file_status(store, key_file_name(file), st)) return std::nullopt;
  return stamp_of(st);
}

std::optional<std::string> untrusted_reason(const Store& store, KeyFileKind file) {
  return key_file_distrust(store, key_file_name(file));
}

bool trusted_through_group(const Store& store, KeyFileKind file) {
  struct stat st {};
  if (::stat(key_file_path(store, key_file_name(file)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  struct stat dir {};
  const struct stat* store_dir =
      ::stat(store.directory != nullptr ? store.directory : ".", &dir) == 0 ? &dir : nullptr;
  return !owner_trusted(st, store_dir) && !file_distrust(key_file_name(file), st, store_dir);
}

bool read_record_key(const Store& store, const RecordView& seen, uint8_t* out, std::size_t len,
                     KeyFileStamp* read_from, KeyFileDigest* read_digest) {
  struct stat parsed {};
  FileSha256 sha256{};
  const Read<bool> read = with_key_file(
      store, key_file_name(seen.file),
      [&](xmlNode& root) {
        xmlNode* record = find_seen_record(root, seen);
        return record != nullptr && RecordKeyOf::text(key_text_of(*record)).read(out, len);
      },
      read_from != nullptr || read_digest != nullptr ? &parsed : nullptr,
      read_digest != nullptr ? &sha256 : nullptr);
  if (read.state != FileRead::searched || !read.value) return false;
  if (read_from != nullptr) *read_from = stamp_of(parsed);
  if (read_digest != nullptr) *read_digest = {stamp_of(parsed), sha256};
  return true;
}

std::optional<KeyFileDigest> digest_key_file(const Store& store, KeyFileKind file) {
  struct stat read_file {};
  FileSha256 sha256{};
  if (!hash_key_file(store, key_file_name(file), read_file, sha256)) return std::nullopt;
  return KeyFileDigest{stamp_of(read_file), sha256};
}

// ---- Writing ---------------------------------------------------------------------

Put put_public_record(const Store& store, KeyFileKind file, const NewRecord& record, bool replace,
                      const char* reporter) {
  const char* name = key_file_name(file);
  const DecidedOutcome<PutDecision> done = change_key_file<PutDecision>(
      store, name, client_reporter(reporter), [&](xmlNode& root, const StoreLock& held) {
        return decide_put(store, root, name, record, replace, held);
      });
  switch (how_it_came(done)) {
    case Came::unusable:
      return {PutResult::file_unusable, std::nullopt};
    case Came::not_saved:
      return {PutResult::not_saved, std::nullopt};
    case Came::decided:
      break;
  }
  return {done.decision->result, done.decision->handle};
}

AddedRecord add_private_record(const Store& store, const char* uid, const char* key_name,
                               const char* key_hex) {
  const AddedKey added =
      add_persistent_key_giving_handle(store, uid, key_name, key_hex, nullptr, true, false);
  if (!added.handle) return {added.result, std::nullopt};
  return {added.result, std::string(added.handle->text)};
}

DeleteResult delete_record_if_same(const Store& store, const RecordView& seen,
                                   const char* reporter) {
  const DecidedOutcome<DeleteResult> done = change_key_file<DeleteResult>(
      store, key_file_name(seen.file), client_reporter(reporter),
      [&seen](xmlNode& root, const StoreLock&) -> Decided<DeleteResult> {
        // Looked for under the same lock as the save: no other writer can
        // change the file between the check and the deletion.
        xmlNode* record = find_seen_record(root, seen);
        if (record == nullptr) return {kUnchangedFailure, DeleteResult::gone_or_changed};
        remove_record(record);
        return {kSaved, DeleteResult::deleted};
      });
  switch (how_it_came(done)) {
    case Came::unusable:
      return DeleteResult::file_unusable;
    case Came::not_saved:
      return DeleteResult::not_saved;
    case Came::decided:
      break;
  }
  return *done.decision;
}

StoreResult delete_record_by_handle(const Store& store, const char* handle) noexcept {
  return delete_by_handle(store, handle);
}

WriterWait set_writer_wait(WriterWait wait) noexcept {
  sys::SystemCalls& calls = sys::calls();
  const WriterWait previous = calls.sleep;
  calls.sleep = wait;
  return previous;
}

}  // namespace velquora::store
