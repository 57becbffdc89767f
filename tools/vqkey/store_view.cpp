#include "store_view.h"

#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "key_file.h"
#include "key_record.h"

namespace vqkey {
namespace {

using velquora::store::element_text;
using velquora::store::getRawKeyFromNode;
using velquora::store::is_element_named;
using velquora::store::read_key_file;

const xmlChar* as_xml(const char* text) noexcept { return reinterpret_cast<const xmlChar*>(text); }

std::optional<std::string> first_child_text(const xmlNode* record, const char* child_name) {
  for (const xmlNode* c = record->children; c != nullptr; c = c->next) {
    if (!is_element_named(c, as_xml(child_name))) continue;
    const xmlChar* text = element_text(c);
    if (text != nullptr) return std::string(reinterpret_cast<const char*>(text));
  }
  return std::nullopt;
}

RecordInfo describe_record(xmlNode* record) {
  RecordInfo info;
  info.uid = first_child_text(record, "uid");
  info.key_name = first_child_text(record, "key_name");
  info.handle = first_child_text(record, "handle");
  info.metadata = first_child_text(record, "metadata");
  const xmlChar* key = getRawKeyFromNode(record);
  if (key != nullptr && key[0] != '\0') {
    const std::size_t chars = std::strlen(reinterpret_cast<const char*>(key));
    info.key_bytes = chars / 2 + chars % 2;
  }
  return info;
}

// Records are found where the library's searches find them: at any depth
// below the root, never inside another record.
void collect_records(xmlNode* node, std::vector<RecordInfo>& out) {
  for (; node != nullptr; node = node->next) {
    if (is_element_named(node, as_xml("key_content"))) {
      out.push_back(describe_record(node));
    } else if (node->children != nullptr) {
      collect_records(node->children, out);
    }
  }
}

FileState state_before_parse(const char* name) {
  struct stat st;
  if (stat(name, &st) != 0) return errno == ENOENT ? FileState::missing : FileState::not_readable;
  if (!S_ISREG(st.st_mode)) return FileState::not_regular;
  if (access(name, R_OK) != 0) return FileState::not_readable;
  return FileState::ok;
}

}  // namespace

FileView read_file_view(const char* name) {
  FileView view;
  view.name = name;
  view.state = state_before_parse(name);
  if (view.state != FileState::ok) return view;
  velquora::store::XmlDocPtr doc = read_key_file(velquora::store::Store{}, name);
  if (!doc) {
    // The file may have gone between the two looks.
    view.state = state_before_parse(name);
    if (view.state == FileState::ok) view.state = FileState::unparsable;
    return view;
  }
  collect_records(xmlDocGetRootElement(doc.get()), view.records);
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
      return name + ": file cannot be read";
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
  result.file.state = state_before_parse(name);
  if (result.file.state != FileState::ok) return result;
  velquora::store::XmlDocPtr doc = read_key_file(velquora::store::Store{}, name);
  if (!doc) {
    result.file.state = state_before_parse(name);
    if (result.file.state == FileState::ok) result.file.state = FileState::unparsable;
    return result;
  }
  xmlNode* record = velquora::store::find_node_from_input_root(
      xmlDocGetRootElement(doc.get()), as_xml(uid.c_str()), nullptr, as_xml(key_name.c_str()));
  if (record != nullptr) result.record = describe_record(record);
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
