#include "store_view.h"

#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "key_driver/store/hex_text.h"
#include "key_driver/store/key_file.h"
#include "key_driver/store/key_record.h"
#include "key_driver/store/store_text.h"
#include "velquora_key_management_utils.h"

namespace vqkey {
namespace {

using velquora::store::as_text;
using velquora::store::as_xml;
using velquora::store::element_text;
using velquora::store::FileRead;
using velquora::store::getRawKeyFromNode;
using velquora::store::is_element_named;
using velquora::store::Store;
using velquora::store::with_key_file;

// The first child from `first` on that is an element `name` with text.
const xmlNode* first_with_text(const xmlNode* first, const xmlChar* name) {
  for (const xmlNode* c = first; c != nullptr; c = c->next) {
    if (is_element_named(c, name) && element_text(c) != nullptr) return c;
  }
  return nullptr;
}

std::optional<std::string> text_of(const xmlNode* field) {
  if (field == nullptr) return std::nullopt;
  return std::string(as_text(element_text(field)));
}

RecordInfo describe_record(xmlNode& record) {
  RecordInfo info;
  const xmlNode* uid = first_with_text(record.children, XML_NodeName_UID);
  info.uid = text_of(uid);
  // The key name shown is the one the lookups pair with that uid: only a key
  // name after it counts.
  info.key_name =
      text_of(first_with_text(uid != nullptr ? uid->next : record.children, XML_NodeName_key_Name));
  info.handle = text_of(first_with_text(record.children, XML_NodeName_Handle));
  info.metadata = text_of(first_with_text(record.children, XML_NodeName_metadata));
  // Only the length of the key text is kept, never the text.
  const xmlChar* key = getRawKeyFromNode(&record);
  if (key != nullptr && key[0] != '\0') {
    info.key_bytes = velquora::store::decoded_length(std::strlen(as_text(key)));
  }
  return info;
}

// Every record the library's searches look at, in their order: the
// library's own record walk, visiting each record and stopping at none.
std::vector<RecordInfo> collect_records(xmlNode& root) {
  std::vector<RecordInfo> records;
  velquora::store::walk_records(&root, [&records](xmlNode& record) {
    records.push_back(describe_record(record));
    return false;
  });
  return records;
}

// The file's state before a parse; `error` takes the errno of a file that
// cannot be read.
FileState state_before_parse(const char* name, int& error) {
  struct stat st;
  if (stat(name, &st) != 0) {
    error = errno;
    return errno == ENOENT ? FileState::missing : FileState::not_readable;
  }
  if (!S_ISREG(st.st_mode)) return FileState::not_regular;
  if (access(name, R_OK) != 0) {
    error = errno;
    return FileState::not_readable;
  }
  return FileState::ok;
}

// A file that passed the look before the parse and then did not parse: it
// may have gone between the two looks.
FileState state_after_failed_parse(const char* name, int& error) {
  const FileState state = state_before_parse(name, error);
  return state == FileState::ok ? FileState::unparsable : state;
}

}  // namespace

FileView read_file_view(const char* name) {
  FileView view;
  view.name = name;
  view.state = state_before_parse(name, view.error);
  if (view.state != FileState::ok) return view;
  auto read = with_key_file(Store{}, name, collect_records);
  if (read.state == FileRead::unparsable) {
    view.state = state_after_failed_parse(name, view.error);
    return view;
  }
  view.records = std::move(read.value);
  return view;
}

std::string describe(const FileView& view) {
  const std::string name = view.name != nullptr ? view.name : "?";
  switch (view.state) {
    case FileState::ok:
      return {};
    case FileState::missing:
      return name + ": file missing (vqkey init creates the key files)";
    case FileState::not_readable:
      return name + ": file cannot be read" +
             (view.error != 0 ? ": " + std::string(std::strerror(view.error)) : std::string());
    case FileState::not_regular:
      return name + ": not a regular file";
    case FileState::unparsable:
      return name + ": file unparsable (not well-formed XML)";
  }
  return name + ": unusable";
}

Lookup lookup_record(const char* name, const std::string& uid, const std::string& key_name) {
  Lookup result;
  result.file.name = name;
  result.file.state = state_before_parse(name, result.file.error);
  if (result.file.state != FileState::ok) return result;
  auto read = with_key_file(Store{}, name, [&](xmlNode& root) -> std::optional<RecordInfo> {
    xmlNode* record = velquora::store::find_node_from_input_root(&root, as_xml(uid.c_str()),
                                                                 nullptr, as_xml(key_name.c_str()));
    if (record == nullptr) return std::nullopt;
    return describe_record(*record);
  });
  if (read.state == FileRead::unparsable) {
    result.file.state = state_after_failed_parse(name, result.file.error);
    return result;
  }
  result.record = std::move(read.value);
  return result;
}

std::string diagnose_key(const std::string& uid, const std::string& key_name,
                         std::size_t wanted_bytes) {
  std::string first_problem;
  for (const char* name : {velquora::store::kPrivateKeyFile, velquora::store::kPublicKeyFile}) {
    const Lookup found = lookup_record(name, uid, key_name);
    if (found.file.state != FileState::ok) {
      if (first_problem.empty()) first_problem = describe(found.file);
      continue;
    }
    if (!found.record) continue;
    const RecordInfo* r = &*found.record;
    const std::string where = std::string(name) + ": uid " + uid + ", key name " + key_name;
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
