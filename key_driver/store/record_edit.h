// The two edits that put key text into a parsed key file, shared by the
// persistent adder, the copy and the tool: appending a record under a new
// handle, and giving an existing record new key text and metadata.
#ifndef VELQUORA_RECORD_EDIT_H
#define VELQUORA_RECORD_EDIT_H

#include <libxml/tree.h>

#include "key_driver/store/key_file.h"
#include "key_driver/store/key_handle.h"

namespace velquora::store {

enum class Appended { yes, root_is_record, no_handle, no_memory };

// Appends the record (uid, key_name, a new handle, key[, metadata]) as the
// last child of `root`, the root element of the key file `file` parsed under
// `held` and not changed since: the handle allocation counts that tree in
// place of the file. Nothing is appended into a root that is itself a record
// (records inside a record are never found) or when no handle can be had.
// With `given`, an appended record's handle text is copied there. `other`,
// the other key file as the caller parsed it under `held`, is counted in
// place of that file too.
Appended append_record_with_new_handle(const Store& store, xmlNode& root, const char* file,
                                       const NewRecord& record, const StoreLock& held,
                                       HandleText* given = nullptr,
                                       ParsedKeyFile other = {}) noexcept;

// A writer's answer to the outcome of its append: saved when appended;
// otherwise failed, with the writer's line (its reporter's no-root line for a
// root that is a record, "[<name>] error: could not get new key handle") and
// written back as the writer's own rules say: `refusal` for a root that is a
// record, always for the other failures.
Change answer_append(Appended appended, const Reporter& reporter, const char* file,
                     WriteBack refusal) noexcept;

// Gives every "key" child of `record` the text `key` and, when `metadata` is
// not null, every "metadata" child the text `metadata`; appends a key child
// when there is none, and a metadata child for non-empty metadata when there
// is none. False when memory runs out; the record may then be changed half
// way, and the caller does not save it.
bool replace_key_and_metadata(xmlNode& record, const char* key, const char* metadata) noexcept;

}  // namespace velquora::store

#endif  // VELQUORA_RECORD_EDIT_H
