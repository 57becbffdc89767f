/*
 * Explains in one line why a key file or a stored key is unusable. diagnose_key() looks the key up
 * in the private file, then the public one, and hands a file that did not scan as ok to describe()
 * for its wording. In both functions an empty string means that no problem was found.
 */
#include "store_view.h"

#include <cstring>

namespace vqkey {

using velquora::store::find_record;
using velquora::store::key_file_name;
using velquora::store::Store;

std::string describe(const FileScan& scan) {
  const std::string name = scan.name();
  if (scan.state == FileState::ok) return {};
  // A file the store does not trust reads as one it cannot parse; the
  // store's own reason says why.
  if (std::optional<std::string> why = velquora::store::untrusted_reason(Store{}, scan.file)) {
    return *why;
  }
  switch (scan.state) {
    case FileState::ok:
      return {};
    case FileState::missing:
      return name + ": file missing (vqkey init creates the key files)";
    case FileState::not_readable:
      return name + ": file cannot be read" +
             (scan.error != 0 ? ": " + std::string(std::strerror(scan.error)) : std::string());
    case FileState::not_regular:
      return name + ": not a regular file";
    case FileState::unparsable:
      return name + ": file unparsable (not well-formed XML)";
  }
  // The switch has no default, so a state outside the listed ones ends up here.
  return name + ": unusable";
}

std::string diagnose_key(const std::string& uid, const std::string& key_name,
                         std::size_t wanted_bytes) {
  std::string first_problem;
  for (const KeyFileKind file : {KeyFileKind::private_file, KeyFileKind::public_file}) {
    const Lookup found = find_record(Store{}, file, uid, key_name);
    if (found.file.state != FileState::ok) {
      // Kept rather than returned, since the public file may still hold the key. A wrong length
      // there wins over it: with the private file missing and 16 bytes stored publicly where 32
      // are wanted, only the length is reported.
      if (first_problem.empty()) first_problem = describe(found.file);
      continue;
    }
    if (!found.record) continue;
    const RecordView* r = &*found.record;
    const std::string where =
        std::string(key_file_name(file)) + ": uid " + uid + ", key name " + key_name;
    if (!r->key_bytes) {
      if (first_problem.empty()) first_problem = "record has no key text: " + where;
      continue;
    }
    // The library takes the first key text it finds and stops there.
    if (*r->key_bytes != wanted_bytes) {
      return "stored key has " + std::to_string(*r->key_bytes) + " bytes, not " +
             std::to_string(wanted_bytes) + ": " + where;
    }
    return {};
  }
  if (!first_problem.empty()) return first_problem;
  return "record missing: uid " + uid + ", key name " + key_name;
}

}  // namespace vqkey
