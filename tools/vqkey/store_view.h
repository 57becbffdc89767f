// What the key files hold, in the tool's words: the cause of an unusable
// key file, and why a key the library did not load cannot be had. The
// records themselves come from the store (key_driver/store/store_records.h),
// read the way the library reads them.
#ifndef VQKEY_STORE_VIEW_H
#define VQKEY_STORE_VIEW_H

#include <cstddef>
#include <string>

#include "key_driver/store/store_records.h"

namespace vqkey {

using velquora::store::FileScan;
using velquora::store::FileState;
using velquora::store::KeyFileKind;
using velquora::store::Lookup;
using velquora::store::RecordView;

// "key_contents_prv.xml: file missing", "...: file cannot be read: Permission
// denied" and the like; empty for FileState::ok.
std::string describe(const FileScan& scan);

// Why a key of (uid, key_name) cannot be had from the two key files, in the
// order the library searches them: a file problem, "record missing", "record
// has no key text" or "stored key has N bytes, not M". Empty when a usable
// key of `wanted_bytes` is there.
std::string diagnose_key(const std::string& uid, const std::string& key_name,
                         std::size_t wanted_bytes);

}  // namespace vqkey

#endif  // VQKEY_STORE_VIEW_H
