// Writes a key record whose key text the library's adder does not take: a
// raw public key X || Y of 128 hex characters. The write goes through the
// library's own key-file transaction (its process mutex, its lock against
// other processes, its handle allocation and its crash-safe save), so it
// cannot interleave with any writer of the library, in this process or
// another, and a crash leaves the old file or the new one.
#ifndef VQKEY_KEY_RECORD_WRITER_H
#define VQKEY_KEY_RECORD_WRITER_H

#include <optional>
#include <string>

namespace vqkey {

enum class WriteResult { added, replaced, exists, file_unusable, no_handle, not_saved };

// Adds the record (uid, key_name, new handle, key_text[, metadata]) to the
// key file `name`, laid out as the library's adder lays out its records, or,
// with `replace` and an existing record, gives that record the new key text
// and metadata as the adder's replacement does.
WriteResult write_key_record(const char* name, const std::string& uid, const std::string& key_name,
                             const char* key_text, const std::optional<std::string>& metadata,
                             bool replace);

}  // namespace vqkey

#endif  // VQKEY_KEY_RECORD_WRITER_H
