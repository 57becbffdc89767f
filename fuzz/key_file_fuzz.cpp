// Fuzz target: arbitrary documents as the two key files, and the store
// operations on uids, key names, handles and capacities taken from the input.
//
// Input: the private key file, a NUL byte, the public key file, a NUL byte,
// then a script of one operation a line, fields separated by tabs. A file
// part that is exactly "-" makes the file absent, exactly "/" a directory.
// A field that is exactly "~" is a null pointer; numbers are decimal.
//
//   k uid name capacity          get_key
//   h uid name meta_size size    get_key_handle ("~" as meta_size: no metadata buffer)
//   p uid name                   _prv_keyfile_contains_key
//   c uid / s uid                contains_crk / contains_csk
//   y uid name                   contains_key
//   e uid name capacity          export_prv_key_in_clear_as_hex
//   r uid name capacity          read_public_key_as_hex
//   a key size                   add_volatile_key (handle allocation), then
//                                delete_key_by_handle of the new handle
//   d handle                     delete_key_by_handle
//   t uid name                   delete_key_by_key_type
//   C uid name copy_name         copy_private_key
//   S uid handle                 set_new_srk_key_data_for_uid
//
// Each result, output buffer and length is compared with a model of the
// store written here from its rules, on the fuzzer's own parse of the same
// documents; every output buffer is exactly as large as the call is told.
// After a call that must not write, the key files are byte for byte what
// they were. After a call that wrote, the file still parses and is exactly
// the model's document after the same edit: every record not meant to
// change is unchanged.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "fuzz_workdir.h"
#include "hex_reference.h"
#include "velquora_key_management_utils.h"

namespace {

using velquora_fuzz::ExactBuffer;

constexpr char kPrv[] = "key_contents_prv.xml";
constexpr char kPub[] = "key_contents_pub.xml";
constexpr std::size_t kMaxOps = 24;
constexpr unsigned kMaxNumber = 300;

// ---- The fuzzer's own view of a key file --------------------------------------

struct DocFree {
  void operator()(xmlDoc* d) const noexcept { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

enum class Kind { absent, directory, file };

struct KeyFile {
  const char* name;
  Kind kind;
  std::string content;  // for Kind::file

  Doc parse() const {
    if (kind != Kind::file) return nullptr;
    return Doc(xmlReadMemory(content.data(), static_cast<int>(content.size()), name, nullptr, 0));
  }

  void put() const {
    std::error_code ignored;
    std::filesystem::remove_all(name, ignored);
    if (kind == Kind::directory) std::filesystem::create_directory(name);
    if (kind == Kind::file) velquora_fuzz::write_file(name, content);
  }

  bool as_it_was() const {
    struct stat st;
    const bool exists = lstat(name, &st) == 0;
    switch (kind) {
      case Kind::absent:
        return !exists;
      case Kind::directory:
        return exists && S_ISDIR(st.st_mode);
      case Kind::file:
        return exists && S_ISREG(st.st_mode) && velquora_fuzz::read_file(name) == content;
    }
    return false;
  }
};

KeyFile key_file_from(const char* name, std::string_view part) {
  if (part == "-") return {name, Kind::absent, ""};
  if (part == "/") return {name, Kind::directory, ""};
  return {name, Kind::file, std::string(part)};
}

// ---- The model of the record search --------------------------------------------

const char* str(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

bool named(const xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(str(n->name), name) == 0;
}

// The text of the element's first child node, when that is non-empty text.
const char* text_of(const xmlNode* element) {
  const xmlNode* first = element->children;
  if (first == nullptr) return nullptr;
  if (first->type != XML_TEXT_NODE && first->type != XML_CDATA_SECTION_NODE) return nullptr;
  if (first->content == nullptr || first->content[0] == 0) return nullptr;
  return str(first->content);
}

bool text_is(const xmlNode* element, const char* text) {
  const char* own = text_of(element);
  return own != nullptr && std::strcmp(own, text) == 0;
}

bool matches(const xmlNode* record, const char* uid, const char* handle, const char* key_name) {
  if (uid != nullptr) {
    const xmlNode* c = record->children;
    while (c != nullptr && !(named(c, "uid") && text_is(c, uid))) c = c->next;
    if (c == nullptr) return false;
    if (key_name == nullptr) return true;
    for (c = c->next; c != nullptr; c = c->next) {
      if (named(c, "key_name") && text_is(c, key_name)) return true;
    }
    return false;
  }
  if (handle != nullptr) {
    for (const xmlNode* c = record->children; c != nullptr; c = c->next) {
      if (named(c, "handle") && text_is(c, handle)) return true;
    }
  }
  return false;
}

// Depth first in document order; records are not searched inside, and only
// elements are searched through.
const xmlNode* find(const xmlNode* node, const char* uid, const char* handle,
                    const char* key_name) {
  for (; node != nullptr; node = node->next) {
    if (named(node, "key_content")) {
      if (matches(node, uid, handle, key_name)) return node;
    } else if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      if (const xmlNode* found = find(node->children, uid, handle, key_name)) return found;
    }
  }
  return nullptr;
}

const xmlNode* find_in(const Doc& doc, const char* uid, const char* handle, const char* key_name) {
  if (!doc) return nullptr;
  return find(xmlDocGetRootElement(doc.get()), uid, handle, key_name);
}

// The record's key text: the first "key" child that has a child node decides.
const char* key_text(const xmlNode* record) {
  for (const xmlNode* c = record->children; c != nullptr; c = c->next) {
    if (named(c, "key") && c->children != nullptr) return text_of(c);
  }
  return nullptr;
}

// The first element child of `record` named `name`, with or without text.
xmlNode* first_named(xmlNode* record, const char* name) {
  for (xmlNode* c = record->children; c != nullptr; c = c->next) {
    if (named(c, name)) return c;
  }
  return nullptr;
}

// The document as the library saves it: libxml2's default serialisation.
std::string dump(xmlDoc* doc) {
  xmlChar* mem = nullptr;
  int size = 0;
  xmlDocDumpMemory(doc, &mem, &size);
  std::string out(reinterpret_cast<const char*>(mem), mem != nullptr ? std::size_t(size) : 0);
  xmlFree(mem);
  return out;
}

// A handle's value as the allocation reads it: leading white space, one
// sign, digits; saturated at the limits of a 32-bit int.
int32_t handle_number(const char* text) {
  errno = 0;
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Whether a key file can hold `text` as it is: well-formed UTF-8 (shortest
// forms, no surrogates) of characters XML 1.0 allows.
bool storable(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    uint32_t c = 0;
    std::size_t n = 0;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if (b >= 0xc2 && b < 0xe0) {
      c = b & 0x1f;
      n = 2;
    } else if (b >= 0xe0 && b < 0xf0) {
      c = b & 0x0f;
      n = 3;
    } else if (b >= 0xf0 && b < 0xf5) {
      c = b & 0x07;
      n = 4;
    } else {
      return false;
    }
    if (i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xc0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3f);
    }
    const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < shortest[n] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
    const bool xml_char = c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) ||
                          (c >= 0xe000 && c <= 0xfffd) || c >= 0x10000;
    if (!xml_char) return false;
    i += n;
  }
  return true;
}

// ---- The script -----------------------------------------------------------------

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// A text argument: null for "~"; else the field up to any NUL byte.
struct Arg {
  std::optional<std::string> text;
  const char* get() const { return text ? text->c_str() : nullptr; }
};

struct Op {
  char code = 0;
  std::vector<std::string_view> fields;

  Arg arg(std::size_t i) const {
    if (i >= fields.size()) return {std::string()};
    if (fields[i] == "~") return {std::nullopt};
    const std::string_view f = fields[i];
    return {std::string(f.substr(0, f.find('\0')))};
  }
  bool is_null(std::size_t i) const { return i < fields.size() && fields[i] == "~"; }
  unsigned number(std::size_t i) const {
    unsigned n = 0;
    if (i < fields.size()) {
      for (char c : fields[i]) {
        if (c < '0' || c > '9') break;
        n = (n * 10 + unsigned(c - '0')) % 100000;
      }
    }
    return n % (kMaxNumber + 1);
  }
};

// ---- Checks, one per operation ----------------------------------------------------

class Store {
 public:
  Store(KeyFile prv, KeyFile pub) : prv_(std::move(prv)), pub_(std::move(pub)) {}

  void put() const {
    prv_.put();
    pub_.put();
  }
  void check_unchanged() const {
    FUZZ_CHECK(prv_.as_it_was());
    FUZZ_CHECK(pub_.as_it_was());
  }

  void run(const Op& op) {
    switch (op.code) {
      case 'k':
        get_key_op(op);
        break;
      case 'h':
        get_key_handle_op(op);
        break;
      case 'p':
        presence_op(op, 'p');
        break;
      case 'c':
      case 's':
      case 'y':
        presence_op(op, op.code);
        break;
      case 'e':
        read_out_op(op, prv_, export_prv_key_in_clear_as_hex);
        break;
      case 'r':
        read_out_op(op, pub_, read_public_key_as_hex);
        break;
      case 'a':
        allocate_op(op);
        break;
      case 'd':
        delete_by_handle_op(op);
        return;
      case 't':
        delete_by_key_type_op(op);
        return;
      case 'C':
        copy_op(op);
        return;
      case 'S':
        repoint_op(op);
        return;
      default:
        return;
    }
    check_unchanged();
  }

 private:
  void get_key_op(const Op& op) {
    const Arg uid = op.arg(0);
    const Arg name = op.arg(1);
    const uint32_t capacity = op.number(2);
    ExactBuffer key(capacity);
    uint32_t len = capacity;
    const uint32_t rc =
        get_key(reinterpret_cast<const unsigned char*>(uid.get()), name.get(), key.get(), &len);

    if (uid.get() == nullptr) {
      FUZZ_CHECK(rc == 1 && len == capacity && key.untouched());
      return;
    }
    // The model: private key file, then public; the first record with key
    // text ends the search.
    std::optional<std::string> found;
    for (const KeyFile* f : {&prv_, &pub_}) {
      const Doc doc = f->parse();
      const xmlNode* record = find_in(doc, uid.get(), nullptr, name.get());
      if (record == nullptr) continue;
      const char* text = key_text(record);
      if (text == nullptr) continue;
      found = text;
      break;
    }
    if (!found) {
      FUZZ_CHECK(rc == 1 && len == capacity && key.untouched());
      return;
    }
    const std::size_t decoded = (found->size() + 1) / 2;
    FUZZ_CHECK(len == decoded);
    if (decoded > capacity) {
      FUZZ_CHECK(rc == 1 && key.untouched());
      return;
    }
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(std::memcmp(key.get(), velquora_fuzz::reference_decode(*found).data(), decoded) ==
               0);
    for (std::size_t i = decoded; i < capacity; ++i) {
      FUZZ_CHECK(key.get()[i] == ExactBuffer::kMarker);
    }
  }

  // The buffer's expected content: the marker until a text is copied in,
  // then the text, its NUL and zeros up to the size.
  static void expect_copy(std::string& expected, const char* text) {
    std::fill(expected.begin(), expected.end(), '\0');
    std::memcpy(expected.data(), text, std::strlen(text) + 1);
  }

  void get_key_handle_op(const Op& op) {
    const Arg uid = op.arg(0);
    const Arg name = op.arg(1);
    const bool with_metadata = !op.is_null(2);
    const unsigned metadata_size = op.number(2);
    const unsigned handle_size = op.number(3);
    ExactBuffer metadata(metadata_size);
    ExactBuffer handle(handle_size);
    const uint32_t rc = get_key_handle(
        uid.get(), name.get(), with_metadata ? reinterpret_cast<char*>(metadata.get()) : nullptr,
        metadata_size, reinterpret_cast<char*>(handle.get()), handle_size);

    std::string want_metadata(metadata_size, static_cast<char>(ExactBuffer::kMarker));
    std::string want_handle(handle_size, static_cast<char>(ExactBuffer::kMarker));
    uint32_t want_rc = 1;
    if (uid.get() != nullptr) {
      for (const KeyFile* f : {&prv_, &pub_}) {
        const Doc doc = f->parse();
        const xmlNode* record = find_in(doc, uid.get(), nullptr, name.get());
        if (record == nullptr) continue;
        for (const xmlNode* c = record->children; c != nullptr; c = c->next) {
          const char* text = text_of(c);
          if (text == nullptr) continue;
          const std::size_t need = std::strlen(text) + 1;
          if (named(c, "handle")) {
            if (need <= handle_size) {
              expect_copy(want_handle, text);
              want_rc = 0;
            }
          } else if (with_metadata && named(c, "metadata")) {
            if (need <= metadata_size) {
              expect_copy(want_metadata, text);
              want_rc = 0;
              break;
            }
          }
        }
      }
    }
    FUZZ_CHECK(rc == want_rc);
    FUZZ_CHECK(std::memcmp(handle.get(), want_handle.data(), handle_size) == 0);
    FUZZ_CHECK(std::memcmp(metadata.get(), want_metadata.data(), metadata_size) == 0);
  }

  void presence_op(const Op& op, char which) {
    const Arg uid = op.arg(0);
    Arg name = op.arg(1);
    bool got = false;
    switch (which) {
      case 'p':
        // A null argument stops the process by design: not fuzzed.
        if (uid.get() == nullptr || name.get() == nullptr) return;
        got = _prv_keyfile_contains_key(uid.get(), name.get());
        break;
      case 'c':
        name.text = "crk";
        got = contains_crk(uid.get());
        break;
      case 's':
        name.text = "tmp_client_session_key";
        got = contains_csk(uid.get());
        break;
      default:
        got = contains_key(uid.get(), name.get());
        break;
    }
    bool want = false;
    if (uid.get() != nullptr && name.get() != nullptr) {
      want = find_in(prv_.parse(), uid.get(), nullptr, name.get()) != nullptr;
    }
    FUZZ_CHECK(got == want);
  }

  // ---- Writers ---------------------------------------------------------------

  // After a call that wrote `changed` (or nothing, when null): that file is
  // now exactly `expected` (the model's document after the same edit), and
  // the other key file is as it was. The model takes the new content.
  void expect_written(KeyFile* changed, xmlDoc* expected) {
    for (KeyFile* f : {&prv_, &pub_}) {
      if (f != changed) {
        FUZZ_CHECK(f->as_it_was());
        continue;
      }
      const std::string now = velquora_fuzz::read_file(f->name);
      FUZZ_CHECK(now == dump(expected));
      f->content = now;
      FUZZ_CHECK(f->parse() != nullptr);
    }
  }

  // The next handle over both key files (the volatile key tree being empty).
  std::string next_handle() const {
    uint32_t max_handle_value = 0;
    for (const KeyFile* f : {&pub_, &prv_}) {
      const Doc doc = f->parse();
      const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
      if (root == nullptr) continue;
      for (const xmlNode* r = root->children; r != nullptr; r = r->next) {
        if (!named(r, "key_content")) continue;
        for (const xmlNode* c = r->children; c != nullptr; c = c->next) {
          const char* text = named(c, "handle") ? text_of(c) : nullptr;
          if (text == nullptr) continue;
          const auto v = static_cast<uint32_t>(handle_number(text));
          if (v > max_handle_value) max_handle_value = v;
        }
      }
    }
    char text[16];
    std::snprintf(text, sizeof text, "%i", static_cast<int>(max_handle_value + 1));
    return text;
  }

  void allocate_op(const Op& op) {
    const std::string key = op.arg(0).text.value_or("00");
    const unsigned size = op.number(1);
    ExactBuffer handle(size);
    const uint32_t rc = add_volatile_key(key.c_str(), reinterpret_cast<char*>(handle.get()), size);
    check_unchanged();
    const std::string expected = next_handle();
    if (expected.size() + 1 > size) {
      FUZZ_CHECK(rc == 1 && handle.untouched());
      return;
    }
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(std::memcmp(handle.get(), expected.c_str(), expected.size() + 1) == 0);
    for (std::size_t i = expected.size() + 1; i < size; ++i) FUZZ_CHECK(handle.get()[i] == 0);
    // The volatile record goes again; it is the first place searched.
    FUZZ_CHECK(delete_key_by_handle(expected.c_str()) == 0);
  }

  // Deletion: the first place in `order` whose record `find` yields loses
  // that record and nothing else.
  template <typename Find>
  void expect_deletion(uint32_t rc, const std::vector<KeyFile*>& order, Find&& find) {
    for (KeyFile* f : order) {
      Doc doc = f->parse();
      if (!doc) continue;
      xmlNode* record = const_cast<xmlNode*>(find(doc));
      if (record == nullptr) continue;
      FUZZ_CHECK(rc == 0);
      if (record == xmlDocGetRootElement(doc.get())) {
        // The document keeps its root element, emptied.
        while (xmlNode* child = record->children) {
          xmlUnlinkNode(child);
          xmlFreeNode(child);
        }
      } else {
        xmlUnlinkNode(record);
        xmlFreeNode(record);
      }
      expect_written(f, doc.get());
      return;
    }
    FUZZ_CHECK(rc == 1);
    check_unchanged();
  }

  void delete_by_handle_op(const Op& op) {
    const Arg handle = op.arg(0);
    if (handle.get() == nullptr) return;  // stops the process by design
    const uint32_t rc = delete_key_by_handle(handle.get());
    expect_deletion(rc, {&pub_, &prv_},
                    [&](const Doc& doc) { return find_in(doc, nullptr, handle.get(), nullptr); });
  }

  void delete_by_key_type_op(const Op& op) {
    const Arg uid = op.arg(0);
    const Arg name = op.arg(1);
    if (uid.get() == nullptr || name.get() == nullptr) return;  // stops the process by design
    const uint32_t rc = delete_key_by_key_type(uid.get(), name.get());
    expect_deletion(rc, {&prv_, &pub_},
                    [&](const Doc& doc) { return find_in(doc, uid.get(), nullptr, name.get()); });
  }

  void copy_op(const Op& op) {
    const Arg uid = op.arg(0);
    const Arg name = op.arg(1);
    const Arg copy = op.arg(2);
    const std::string handle = next_handle();
    const uint32_t rc = copy_private_key(uid.get(), name.get(), copy.get());
    Doc doc = prv_.parse();
    if (uid.get() == nullptr || name.get() == nullptr || copy.get() == nullptr ||
        uid.text->empty() || !storable(*uid.text) || !storable(*copy.text) || !doc) {
      FUZZ_CHECK(rc == 1);
      check_unchanged();
      return;
    }
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (find_in(doc, uid.get(), nullptr, copy.get()) != nullptr) {
      FUZZ_CHECK(rc == 1);
      check_unchanged();
      return;
    }
    const xmlNode* source = find_in(doc, uid.get(), nullptr, name.get());
    if (source == nullptr) {
      // Written back unchanged.
      FUZZ_CHECK(rc == 1);
      expect_written(&prv_, doc.get());
      return;
    }
    const char* text = key_text(source);
    // A root element that is itself a record holds no further record.
    if (text == nullptr || named(root, "key_content")) {
      FUZZ_CHECK(rc == 1);
      check_unchanged();
      return;
    }
    FUZZ_CHECK(rc == 0);
    xmlNode* record = xmlNewDocNode(doc.get(), nullptr, BAD_CAST "key_content", nullptr);
    const auto field = [record](const char* field_name, const char* field_text) {
      xmlNewTextChild(record, nullptr, BAD_CAST field_name, BAD_CAST field_text);
    };
    const std::string key_copy = text;
    field("uid", uid.get());
    field("key_name", copy.get());
    field("handle", handle.c_str());
    field("key", key_copy.c_str());
    xmlAddChild(root, record);
    expect_written(&prv_, doc.get());
  }

  void repoint_op(const Op& op) {
    const Arg uid = op.arg(0);
    const Arg handle = op.arg(1);
    const uint32_t rc = set_new_srk_key_data_for_uid(uid.get(), handle.get());
    Doc doc = prv_.parse();
    xmlNode* destination =
        uid.get() ? const_cast<xmlNode*>(find_in(doc, uid.get(), nullptr, "srk")) : nullptr;
    const xmlNode* source =
        destination && handle.get() ? find_in(doc, nullptr, handle.get(), nullptr) : nullptr;
    xmlNode* key_field = source ? first_named(destination, "key") : nullptr;
    const char* text = key_field ? key_text(source) : nullptr;
    if (text == nullptr) {
      FUZZ_CHECK(rc == 1);
      check_unchanged();
      return;
    }
    FUZZ_CHECK(rc == 0);
    const std::string new_text = text;
    while (xmlNode* child = key_field->children) {
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    }
    xmlAddChild(key_field, xmlNewDocText(doc.get(), BAD_CAST new_text.c_str()));
    expect_written(&prv_, doc.get());
  }

  // export_prv_key_in_clear_as_hex and read_public_key_as_hex on `file`.
  template <typename ReadOut>
  void read_out_op(const Op& op, const KeyFile& file, ReadOut read_out) {
    const Arg uid = op.arg(0);
    const Arg name = op.arg(1);
    const uint32_t capacity = op.number(2);
    ExactBuffer text(capacity);
    uint32_t len = capacity;
    const bool null_buffer = op.is_null(2);
    const uint32_t rc =
        read_out(uid.get(), name.get(), null_buffer ? nullptr : reinterpret_cast<char*>(text.get()),
                 null_buffer ? nullptr : &len);
    const char* found = nullptr;
    const Doc doc = file.parse();
    if (!null_buffer && uid.get() != nullptr && name.get() != nullptr && !uid.text->empty()) {
      const xmlNode* record = find_in(doc, uid.get(), nullptr, name.get());
      found = record ? key_text(record) : nullptr;
    }
    if (found == nullptr || std::strlen(found) >= capacity) {
      FUZZ_CHECK(rc == 1 && len == capacity && text.untouched());
      return;
    }
    const std::size_t n = std::strlen(found);
    FUZZ_CHECK(rc == 0 && len == n);
    FUZZ_CHECK(std::memcmp(text.get(), found, n + 1) == 0);
  }

  KeyFile prv_;
  KeyFile pub_;
};

void ignore_error(void*, const char*, ...) {}
void ignore_structured_error(void*, xmlErrorPtr) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velquora_fuzz::enter_workdir();
  // The fuzzer's own parses of broken documents report nothing.
  xmlSetGenericErrorFunc(nullptr, ignore_error);
  xmlSetStructuredErrorFunc(nullptr, ignore_structured_error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\0');
  const std::size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  const std::string_view prv = input.substr(0, first);
  const std::string_view pub = first == std::string_view::npos
                                   ? std::string_view()
                                   : input.substr(first + 1, second - first - 1);
  const std::string_view script =
      second == std::string_view::npos ? std::string_view() : input.substr(second + 1);

  Store store(key_file_from(kPrv, prv), key_file_from(kPub, pub));
  store.put();
  std::size_t ops = 0;
  for (std::string_view line : split(script, '\n')) {
    if (line.empty()) continue;
    if (++ops > kMaxOps) break;
    Op op;
    op.code = line[0];
    if (line.size() > 1) op.fields = split(line.substr(line[1] == '\t' ? 2 : 1), '\t');
    store.run(op);
  }
  return 0;
}
