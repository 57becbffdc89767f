// init, add, list, export, delete, copy and repoint-srk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "key_file.h"
#include "key_record_writer.h"
#include "output.h"
#include "p256_key_pair.h"
#include "secret.h"
#include "store_text.h"
#include "store_view.h"
#include "unique_fd.h"
#include "velquora_key_management_utils.h"

namespace vqkey {
namespace {

using velquora::store::kPrivateKeyFile;
using velquora::store::kPublicKeyFile;

using velquora::store::kUidLength;
constexpr std::size_t kPrivateKeyChars = 2 * kPrivateKeyBytes;
constexpr std::size_t kRawPublicKeyChars = 2 * kRawPublicKeyBytes;
// Longest key text read from standard input; anything longer is refused
// without being kept.
constexpr std::size_t kMaxKeyTextInput = 1024;

// An empty key file: no records, a root element of the tool's choosing.
constexpr char kEmptyKeyFile[] = "<?xml version=\"1.0\"?>\n<key_contents/>\n";

const char* file_for(bool public_file) { return public_file ? kPublicKeyFile : kPrivateKeyFile; }

std::string record_words(const char* file, const std::string& uid, const std::string& key_name) {
  return std::string(file) + ": uid " + uid + ", key name " + key_name;
}

void check_uid(const std::string& uid) {
  if (uid.size() != kUidLength) {
    usage_error("a uid has 32 characters; \"" + uid + "\" has " + std::to_string(uid.size()));
  }
}

void check_key_name(const std::string& key_name) {
  if (key_name.empty()) usage_error("the key name is empty");
}

// The file must be there and parse; a failure names the cause.
void require_usable(const FileView& view) {
  if (view.state != FileState::ok) fail(describe(view));
}

// ---- init --------------------------------------------------------------------

// Creates `name` with the empty document and exactly `mode`, whatever the
// umask; never replaces an existing file.
bool create_key_file(const char* name, mode_t mode, std::string& cause) {
  velquora::UniqueFd fd(open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) {
    cause = std::string(name) + (errno == EEXIST
                                     ? ": file exists; init never replaces a key file"
                                     : ": cannot be created: " + std::string(std::strerror(errno)));
    return false;
  }
  const std::size_t len = sizeof kEmptyKeyFile - 1;
  bool ok = fchmod(fd.get(), mode) == 0 &&
            write(fd.get(), kEmptyKeyFile, len) == static_cast<ssize_t>(len) &&
            fsync(fd.get()) == 0;
  if (!ok) cause = std::string(name) + ": cannot be written: " + std::strerror(errno);
  if (!fd.close() && ok) {
    ok = false;
    cause = std::string(name) + ": cannot be written: " + std::strerror(errno);
  }
  if (!ok) unlink(name);
  return ok;
}

// ---- add ---------------------------------------------------------------------

// Reads the key text from standard input: hex digits, optionally followed by
// a line end. Never from the command line, where it would show in the
// process list.
void read_key_text(SecretText& text) {
  std::size_t n = 0;
  for (;;) {
    if (n == text.capacity()) usage_error("key text on standard input is too long");
    const ssize_t got = read(STDIN_FILENO, text.data() + n, text.capacity() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(std::string("cannot read standard input: ") + std::strerror(errno));
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  while (n > 0 && (text.data()[n - 1] == '\n' || text.data()[n - 1] == '\r' ||
                   text.data()[n - 1] == ' ' || text.data()[n - 1] == '\t')) {
    --n;
  }
  text.set_size(n);
  if (n == 0) usage_error("no key text on standard input (add reads it there, or use --generate)");
  if (!is_hex_text(text.view())) usage_error("the key text on standard input is not hex");
  if (n != kPrivateKeyChars && n != kRawPublicKeyChars) {
    usage_error("key text has " + std::to_string(n) +
                " characters; it must have 64 (a 32-byte key) or 128 (a raw public key X||Y)");
  }
}

void require_absent_unless_replacing(const char* file, const std::string& uid,
                                     const std::string& key_name, bool replace) {
  const Lookup found = lookup_record(file, uid, key_name);
  require_usable(found.file);
  if (found.record && !replace) {
    fail("record exists: " + record_words(file, uid, key_name) + " (--replace replaces it)");
  }
}

void report_written(const char* file, const std::string& uid, const std::string& key_name,
                    bool replaced) {
  const Lookup found = lookup_record(file, uid, key_name);
  const std::string handle =
      found.record && found.record->handle ? *found.record->handle : std::string("?");
  results() << (replaced ? "replaced " : "added ") << record_words(file, uid, key_name)
            << ", handle " << handle << '\n';
}

// Writes one record, through the library's adder for 64 characters and
// through the library's key-file transaction for 128.
void write_record(const char* file, const std::string& uid, const std::string& key_name,
                  const SecretText& key, const std::optional<std::string>& metadata, bool replace) {
  const bool existed = lookup_record(file, uid, key_name).record.has_value();
  if (key.size() == kPrivateKeyChars) {
    if (add_nonvolatile_based_key(uid.c_str(), key_name.c_str(), key.c_str(),
                                  metadata ? metadata->c_str() : nullptr,
                                  std::strcmp(file, kPrivateKeyFile) == 0, replace) != 0) {
      fail("the library did not add " + record_words(file, uid, key_name) +
           " (its message above says why)");
    }
  } else {
    switch (write_key_record(file, uid, key_name, key.c_str(), metadata, replace)) {
      case WriteResult::added:
      case WriteResult::replaced:
        break;
      case WriteResult::exists:
        fail("record exists: " + record_words(file, uid, key_name) + " (--replace replaces it)");
      case WriteResult::file_unusable:
        fail(describe(read_file_view(file)));
      case WriteResult::no_handle:
        fail(std::string(file) + ": no new handle could be allocated");
      case WriteResult::not_saved:
        fail(std::string(file) + ": could not be saved; it is unchanged");
    }
  }
  report_written(file, uid, key_name, existed);
}

// ---- list --------------------------------------------------------------------

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Table cells stay on one line.
std::string cell(const std::optional<std::string>& text) {
  if (!text) return "-";
  std::string out;
  for (unsigned char c : *text) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  return out.empty() ? "\"\"" : out;
}

}  // namespace

void create_key_files() {
  std::string cause;
  if (!create_key_file(kPrivateKeyFile, 0600, cause)) fail(cause);
  if (!create_key_file(kPublicKeyFile, 0644, cause)) {
    unlink(kPrivateKeyFile);
    fail(cause);
  }
}

int run_init() {
  create_key_files();
  results() << "created " << kPrivateKeyFile << " (0600) and " << kPublicKeyFile << " (0644)\n";
  return 0;
}

int run_add(const AddOptions& o) {
  check_uid(o.uid);
  check_key_name(o.key_name);
  if (!o.generate) {
    if (o.public_name) usage_error("--public-name goes with --generate");
    SecretText key(kMaxKeyTextInput);
    read_key_text(key);
    const char* file = file_for(o.public_file);
    require_absent_unless_replacing(file, o.uid, o.key_name, o.replace);
    write_record(file, o.uid, o.key_name, key, o.metadata, o.replace);
    return 0;
  }

  if (o.public_file)
    usage_error("--generate writes the private key to " + std::string(kPrivateKeyFile));
  if (o.public_name) check_key_name(*o.public_name);
  // Both records are checked before either is written.
  require_absent_unless_replacing(kPrivateKeyFile, o.uid, o.key_name, o.replace);
  if (o.public_name)
    require_absent_unless_replacing(kPublicKeyFile, o.uid, *o.public_name, o.replace);

  KeyPair pair;
  if (!make_key_pair(pair)) fail("the library could not make a P-256 key pair");
  SecretText private_text(kPrivateKeyChars);
  to_hex(pair.private_key.b, kPrivateKeyBytes, private_text);
  if (o.public_name) {
    SecretText public_text(kRawPublicKeyChars);
    to_hex(pair.raw_public, kRawPublicKeyBytes, public_text);
    write_record(kPublicKeyFile, o.uid, *o.public_name, public_text, o.metadata, o.replace);
  }
  write_record(kPrivateKeyFile, o.uid, o.key_name, private_text, o.metadata, o.replace);
  return 0;
}

int run_list(const ListOptions& o) {
  const FileView files[] = {read_file_view(kPrivateKeyFile), read_file_view(kPublicKeyFile)};
  for (const FileView& f : files) require_usable(f);

  if (o.json) {
    nlohmann::json records = nlohmann::json::array();
    for (const FileView& f : files) {
      for (const RecordInfo& r : f.records) {
        records.push_back(
            {{"file", f.name},
             {"uid", optional_text(r.uid)},
             {"key_name", optional_text(r.key_name)},
             {"handle", optional_text(r.handle)},
             {"key_bytes", r.key_bytes ? nlohmann::json(*r.key_bytes) : nlohmann::json(nullptr)},
             {"metadata", optional_text(r.metadata)}});
      }
    }
    const nlohmann::json doc = {{"records", records}};
    // Texts from a hand-edited file need not be UTF-8.
    results() << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return 0;
  }

  std::vector<std::vector<std::string>> rows = {
      {"FILE", "UID", "KEY NAME", "HANDLE", "BYTES", "METADATA"}};
  for (const FileView& f : files) {
    for (const RecordInfo& r : f.records) {
      rows.push_back({f.name, cell(r.uid), cell(r.key_name), cell(r.handle),
                      r.key_bytes ? std::to_string(*r.key_bytes) : "-", cell(r.metadata)});
    }
  }
  std::vector<std::size_t> width(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    results() << line << '\n';
  }
  if (rows.size() == 1) results() << "(no records)\n";
  return 0;
}

int run_export(const RecordOptions& o) {
  const char* file = file_for(o.public_file);
  const Lookup found = lookup_record(file, o.uid, o.key_name);
  require_usable(found.file);
  if (!found.record) fail("record missing: " + record_words(file, o.uid, o.key_name));
  if (!found.record->key_bytes)
    fail("record has no key text: " + record_words(file, o.uid, o.key_name));

  // Room for the text and its NUL; the read-outs want the capacity to be
  // larger than the text.
  SecretText text(2 * *found.record->key_bytes + 1);
  uint32_t len = static_cast<uint32_t>(text.capacity() + 1);
  const uint32_t rc =
      o.public_file
          ? read_public_key_as_hex(o.uid.c_str(), o.key_name.c_str(), text.data(), &len)
          : export_prv_key_in_clear_as_hex(o.uid.c_str(), o.key_name.c_str(), text.data(), &len);
  if (rc != 0) fail("the library did not read out " + record_words(file, o.uid, o.key_name));
  text.set_size(len);
  results() << text.view() << '\n';
  return flush_results() ? 0 : kExitFailed;
}

int run_delete(const DeleteOptions& o) {
  uint32_t rc;
  std::string what;
  if (o.handle) {
    rc = delete_key_by_handle(o.handle->c_str());
    what = "no record has handle " + *o.handle;
  } else {
    rc = delete_key_by_key_type(o.uid->c_str(), o.key_name->c_str());
    what = "uid " + *o.uid + ", key name " + *o.key_name;
  }
  if (rc != 0) {
    for (const char* file : {kPrivateKeyFile, kPublicKeyFile}) require_usable(read_file_view(file));
    fail("record missing: " + what);
  }
  results() << "deleted " << (o.handle ? "handle " + *o.handle : what) << '\n';
  return 0;
}

int run_copy(const RecordOptions& o) {
  check_key_name(o.copy_name);
  const Lookup source = lookup_record(kPrivateKeyFile, o.uid, o.key_name);
  require_usable(source.file);
  if (lookup_record(kPrivateKeyFile, o.uid, o.copy_name).record) {
    fail("record exists: " + record_words(kPrivateKeyFile, o.uid, o.copy_name));
  }
  if (!source.record) fail("record missing: " + record_words(kPrivateKeyFile, o.uid, o.key_name));
  if (!source.record->key_bytes) {
    fail("record has no key text: " + record_words(kPrivateKeyFile, o.uid, o.key_name));
  }
  if (copy_private_key(o.uid.c_str(), o.key_name.c_str(), o.copy_name.c_str()) != 0) {
    fail("the library did not copy " + record_words(kPrivateKeyFile, o.uid, o.key_name));
  }
  report_written(kPrivateKeyFile, o.uid, o.copy_name, false);
  return 0;
}

int run_repoint_srk(const RepointOptions& o) {
  const Lookup srk = lookup_record(kPrivateKeyFile, o.uid, "srk");
  require_usable(srk.file);
  if (!srk.record) fail("record missing: " + record_words(kPrivateKeyFile, o.uid, "srk"));
  if (set_new_srk_key_data_for_uid(o.uid.c_str(), o.handle.c_str()) != 0) {
    fail("the library did not re-point srk of uid " + o.uid + " to handle " + o.handle +
         " (its message above says why)");
  }
  results() << "srk of uid " << o.uid << " now holds the key of handle " << o.handle << '\n';
  return 0;
}

}  // namespace vqkey
