// What the key files hold, read the way the library reads them (under the
// store's lock, with its parser settings), for listing records and for
// naming the cause when a library operation fails.
#ifndef VQKEY_STORE_VIEW_H
#define VQKEY_STORE_VIEW_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vqkey {

enum class FileState { ok, missing, not_readable, not_regular, unparsable };

// One key record. The key text itself is never kept: only its decoded
// length, (characters + 1) / 2.
struct RecordInfo {
  std::optional<std::string> uid;
  std::optional<std::string> key_name;
  std::optional<std::string> handle;
  std::optional<std::size_t> key_bytes;
  std::optional<std::string> metadata;
};

struct FileView {
  const char* name = nullptr;
  FileState state = FileState::missing;
  int error = 0;                    // errno of FileState::not_readable
  std::vector<RecordInfo> records;  // document order
};

// Every record of the key file `name`.
FileView read_file_view(const char* name);

// "key_contents_prv.xml: file missing", "...: file cannot be read: Permission
// denied" and the like; empty for FileState::ok.
std::string describe(const FileView& view);

// The record (uid, key_name) of the key file `name`, found with the
// library's own search: the first match in document order.
struct Lookup {
  FileView file;                     // its records are not collected
  std::optional<RecordInfo> record;  // none when the file is unusable
};
Lookup lookup_record(const char* name, const std::string& uid, const std::string& key_name);

// Why a key of (uid, key_name) cannot be had from the two key files, in the
// order the library searches them: a file problem, "record missing", "record
// has no key text" or "stored key has N bytes, not M". Empty when a usable
// key of `wanted_bytes` is there.
std::string diagnose_key(const std::string& uid, const std::string& key_name,
                         std::size_t wanted_bytes);

}  // namespace vqkey

#endif  // VQKEY_STORE_VIEW_H
