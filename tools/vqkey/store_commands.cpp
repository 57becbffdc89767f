// init, check, add, list, export, delete, copy and repoint-srk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/constant_time.h"
#include "base/key_names.h"
#include "base/unique_fd.h"
#include "commands.h"
#include "ecc.h"
#include "ecc/p256_point.h"
#include "key_driver/store/store_records.h"
#include "output.h"
#include "p256_key_pair.h"
#include "secret.h"
#include "store_view.h"
#include "terminal.h"
#include "velquora_key_driver.h"
#include "velquora_key_management_utils.h"

namespace vqkey {
namespace {

using velquora::store::find_record;
using velquora::store::key_file_name;
using velquora::store::kPrivateKeyFile;
using velquora::store::kPublicKeyFile;
using velquora::store::kUidLength;
using velquora::store::PutResult;
using velquora::store::RecordKey;
using velquora::store::scan_key_file;
using velquora::store::Store;

constexpr std::size_t kPrivateKeyChars = 2 * ECC_P256_BYTES;
constexpr std::size_t kRawPublicKeyChars = 2 * velquora::ecc::kRawPublicKeyBytes;
// The failure lines the store prints for the tool's own writes name it.
constexpr char kReporter[] = "vqkey";
// Longest key text read from standard input; anything longer is refused
// without being kept.
constexpr std::size_t kMaxKeyTextInput = 1024;

// An empty key file: no records, a root element of the tool's choosing.
constexpr char kEmptyKeyFile[] = "<?xml version=\"1.0\"?>\n<key_contents/>\n";

KeyFileKind file_for(bool public_file) {
  return public_file ? KeyFileKind::public_file : KeyFileKind::private_file;
}

std::string record_words(KeyFileKind file, const std::string& uid, const std::string& key_name) {
  return std::string(key_file_name(file)) + ": uid " + uid + ", key name " + key_name;
}

void check_uid(const std::string& uid) {
  // Only the length is judged here, in bytes; which characters a uid may hold is not checked.
  if (uid.size() != kUidLength) {
    usage_error("a uid has 32 characters; \"" + uid + "\" has " + std::to_string(uid.size()));
  }
}

void check_key_name(const std::string& key_name) {
  if (key_name.empty()) usage_error("the key name is empty");
}

// The file must be there and parse; a failure names the cause.
void require_usable(const FileScan& scan) {
  if (scan.state != FileState::ok) fail(describe(scan));
}

// ---- init --------------------------------------------------------------------

// Creates `name` with the empty document and exactly `mode`, whatever the
// umask; never replaces an existing file.
bool create_key_file(const char* name, mode_t mode, std::string& cause) {
  // O_EXCL makes the existence test and the creation one step, so a file that appears after
  // run_init() looked is still not overwritten. O_NOFOLLOW and O_EXCL also refuse a symbolic link
  // under that name.
  velquora::UniqueFd fd(open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) {
    cause = std::string(name) + (errno == EEXIST
                                     ? ": file exists; init never replaces a key file"
                                     : ": cannot be created: " + std::string(std::strerror(errno)));
    return false;
  }
  const std::size_t len = sizeof kEmptyKeyFile - 1;
  // The mode given to open() is reduced by the umask; fchmod() sets it exactly. A short write
  // counts as a failure, and fsync() must succeed before the file is reported as created.
  bool ok = fchmod(fd.get(), mode) == 0 &&
            write(fd.get(), kEmptyKeyFile, len) == static_cast<ssize_t>(len) &&
            fsync(fd.get()) == 0;
  if (!ok) cause = std::string(name) + ": cannot be written: " + std::strerror(errno);
  // close() can report a late write error, so its result counts. It is called in either case, but
  // an earlier cause is kept over its own.
  if (!fd.close() && ok) {
    ok = false;
    cause = std::string(name) + ": cannot be written: " + std::strerror(errno);
  }
  // The file is this call's own, thanks to O_EXCL, so removing it cannot destroy an older key
  // file; a half-written one would block the next init.
  if (!ok) unlink(name);
  return ok;
}

// ---- add ---------------------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Drops blanks and line ends anywhere in the text (hex text wrapped over
// lines, or in groups); the dropped tail is wiped.
void remove_blanks(SecretText& text) {
  // Compacts in place: kept never passes i, so no character is overwritten before it is read. "ab
  // cd" plus a line end has 6 characters and becomes "abcd" with kept = 4.
  char* p = text.data();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_blank(p[i])) p[kept++] = p[i];
  }
  // After the shift the tail still holds copies of key digits, in the example a second "d". This
  // must run before set_size(), because text.size() still gives the old length here.
  mbedtls_platform_zeroize(p + kept, text.size() - kept);
  text.set_size(kept);
}

// Reads standard input to its end into `text`.
void read_piped_text(SecretText& text) {
  std::size_t n = 0;
  for (;;) {
    // Checked before the read: with no room left read() would be asked for 0 bytes and return 0,
    // which looks like the end of input, and a cut-off key would be taken as whole.
    if (n == text.capacity()) usage_error("key text on standard input is too long");
    const ssize_t got = read(STDIN_FILENO, text.data() + n, text.capacity() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(std::string("cannot read standard input: ") + std::strerror(errno));
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  text.set_size(n);
}

// Checks the key text read: hex digits, 64 or 128 of them; `where` says
// where it was read.
void check_key_text(const SecretText& text, const char* where) {
  const std::size_t n = text.size();
  if (n == 0) {
    usage_error(std::string("no key text ") + where +
                " (add reads it from standard input, or use --generate)");
  }
  if (!is_hex_text(text.view())) usage_error(std::string("the key text ") + where + " is not hex");
  if (n != kPrivateKeyChars && n != kRawPublicKeyChars) {
    usage_error("key text has " + std::to_string(n) +
                " hex digits; it must have 64 (a 32-byte key) or 128 (a raw public key X||Y)");
  }
}

// Reads the key text: hex digits, which may be split by blanks and line
// ends. At a terminal, one line typed or pasted with echo off after a prompt,
// and the same again after a second prompt, since a key typed unseen is
// easily mistyped; otherwise all of standard input. Never from the command
// line, where it would show in the process list.
void read_key_text(SecretText& text) {
  if (!input_is_terminal()) {
    read_piped_text(text);
    remove_blanks(text);
    check_key_text(text, "on standard input");
    return;
  }
  read_terminal_line("vqkey: add: key text (64 or 128 hex characters, not shown), then Enter: ",
                     text);
  remove_blanks(text);
  check_key_text(text, "typed");
  SecretText again(text.capacity());
  read_terminal_line("vqkey: add: the same key text again, then Enter: ", again);
  remove_blanks(again);
  // The same key: the same number of hex digits, decoding to the same bytes
  // (a digit in the other case is the same digit).
  WipedBytes<kRawPublicKeyChars / 2> first, second;
  const std::size_t bytes = text.size() / 2;
  velquora::store::parse_fixed_length(first.b, text.c_str(), bytes);
  velquora::store::parse_fixed_length(second.b, again.c_str(), bytes);
  if (again.size() != text.size() || !is_hex_text(again.view()) ||
      !velquora::equal_in_constant_time(first.b, second.b, bytes)) {
    usage_error("the two key texts typed differ; nothing was stored");
  }
}

// A raw public key X || Y added to the public key file must be a point of
// P-256: a key off the curve verifies no signature and derives no key.
void require_point_if_public(KeyFileKind file, const SecretText& key) {
  if (file != KeyFileKind::public_file || key.size() != kRawPublicKeyChars) return;
  WipedBytes<velquora::ecc::kRawPublicKeyBytes> xy;
  velquora::store::parse_fixed_length(xy.b, key.c_str(), sizeof xy.b);
  if (!velquora::ecc::is_on_curve(xy.b)) {
    usage_error("the key text is not a P-256 public key: X||Y is no point of the curve");
  }
}

void require_absent_unless_replacing(KeyFileKind file, const std::string& uid,
                                     const std::string& key_name, bool replace) {
  const Lookup found = find_record(Store{}, file, uid, key_name);
  require_usable(found.file);
  if (found.record && !replace) {
    fail("record exists: " + record_words(file, uid, key_name) + " (--replace replaces it)");
  }
}

void report_written(KeyFileKind file, const std::string& uid, const std::string& key_name,
                    bool replaced) {
  const Lookup found = find_record(Store{}, file, uid, key_name);
  const std::string handle =
      found.record && found.record->handle ? *found.record->handle : std::string("?");
  results() << (replaced ? "replaced " : "added ") << record_words(file, uid, key_name)
            << ", handle " << handle << '\n';
}

// A check value in hex, "-" for none; and the line that shows the one of
// the stored record (uid, key_name).
std::string check_value_text(const std::optional<velquora::store::CheckValue>& value) {
  return value ? to_hex(value->data(), value->size()) : std::string("-");
}

void report_check_value(KeyFileKind file, const std::string& uid, const std::string& key_name) {
  const Lookup found = find_record(Store{}, file, uid, key_name);
  results() << "check value "
            << check_value_text(found.record ? found.record->check_value : std::nullopt)
            << " (the first 3 bytes of SHA-256 of the stored key)\n";
}

// Writes one record, through the library's adder for 64 characters and
// through the store's put of a public record for 128.
void write_record(KeyFileKind file, const std::string& uid, const std::string& key_name,
                  const SecretText& key, const std::optional<std::string>& metadata, bool replace) {
  const bool existed = find_record(Store{}, file, uid, key_name).record.has_value();
  if (key.size() == kPrivateKeyChars) {
    // The library stores the record, then waits; the wait is announced.
    const StoredRecordWait wait(record_words(file, uid, key_name));
    forget_library_messages();
    if (add_nonvolatile_based_key(uid.c_str(), key_name.c_str(), key.c_str(),
                                  metadata ? metadata->c_str() : nullptr,
                                  file == KeyFileKind::private_file, replace) != 0) {
      fail("the library did not add " + record_words(file, uid, key_name) + library_said());
    }
    wait.check_interrupted();
  } else {
    const velquora::store::NewRecord record{uid.c_str(), key_name.c_str(), key.c_str(),
                                            metadata ? metadata->c_str() : nullptr};
    switch (velquora::store::put_public_record(Store{}, file, record, replace, kReporter).result) {
      case PutResult::added:
      case PutResult::replaced:
        break;
      case PutResult::exists:
        fail("record exists: " + record_words(file, uid, key_name) + " (--replace replaces it)");
      case PutResult::file_unusable:
        fail(describe(scan_key_file(Store{}, file)));
      case PutResult::no_handle:
        fail(std::string(key_file_name(file)) + ": no new handle could be allocated");
      case PutResult::not_saved:
        fail(std::string(key_file_name(file)) + ": could not be saved; it is unchanged");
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
  // An absent field shows as "-" and an empty one as two quote marks, so the two can be told apart
  // in the table.
  if (!text) return "-";
  std::string out;
  // Control characters and DEL become "?", so a tab or line end in a record cannot break the row:
  // "a", tab, "b" prints as "a?b". The unsigned char matters: as a signed char, bytes from 0x80 up
  // would be negative and count as below 0x20.
  for (unsigned char c : *text) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  return out.empty() ? "\"\"" : out;
}

// Handles are decimal numbers, as the library allocates them.
void check_handle(const std::string& option, const std::string& handle) {
  // Digits only: "12" passes, while an empty text, "-1" and "12a" are usage errors. The value is
  // kept as text and not converted, so leading zeros and length are not judged here.
  if (handle.empty() || handle.find_first_not_of("0123456789") != std::string::npos) {
    usage_error(option + " takes a handle, a decimal number as vqkey list shows it; \"" + handle +
                "\" is none");
  }
}

// With --generate: the name under which the new public key goes, if any.
// A paired public key of the uid that would otherwise stay behind, the
// public key of an older pair, is replaced with --replace and refused
// without.
// The public key record that belongs to a private key record of the same
// uid is the one verify takes ("ECDSA_DS_PuK" for "ecdsa_prv").
std::optional<std::string> public_name_for(const AddOptions& o) {
  const std::string_view paired_name = velquora::paired_public_key_name(o.key_name);
  if (paired_name.empty()) return o.public_name;
  const std::string paired(paired_name);
  const Lookup old = find_record(Store{}, KeyFileKind::public_file, o.uid, paired);
  if (!old.record) return o.public_name;
  const std::string where = record_words(KeyFileKind::public_file, o.uid, paired);
  if (o.public_name && *o.public_name != paired) {
    fail(where + " holds the public key of an older " + o.key_name +
         ", which the new key would not match; use --public-name " + paired + " to replace it");
  }
  if (!o.replace) {
    fail(where + " holds the public key of an older " + o.key_name +
         " (--replace replaces it with the new public key)");
  }
  return paired;
}

// Readable or writable by group or others.
bool exposed_mode(mode_t mode) { return (mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0; }

std::string mode_text(mode_t mode) {
  char text[8];
  // The mask drops the file type bits that st_mode carries: 0100640 prints as "0640". At most four
  // octal digits and the NUL remain, which fit the 8 bytes.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The name `name` of the store as the user reaches it, under -C `directory`.
std::string user_path(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + (directory.back() == '/' ? "" : "/") + name;
}

// The chmod that fixes the mode of the key file `name`. chmod would follow
// a symbolic link to the file it leads to, so a link is named as one and the
// fix names that real file.
std::string chmod_fix_of(const char* name, const std::string& path, const char* mode) {
  struct stat st;
  if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
    char real[PATH_MAX];
    if (realpath(name, real) != nullptr) {
      return std::string("chmod ") + mode + " " + real + " (" + path +
             " is a symbolic link to that file)";
    }
  }
  return std::string("chmod ") + mode + " " + path;
}

// The fix for an exposed private key file, with its path as the user
// reaches it.
std::string chmod_fix(const std::string& directory) {
  // A private key file name that leads to the public key file: no mode
  // serves both, so the link goes and a private key file of its own comes.
  struct stat prv, pub;
  if (stat(kPrivateKeyFile, &prv) == 0 && stat(kPublicKeyFile, &pub) == 0 &&
      prv.st_dev == pub.st_dev && prv.st_ino == pub.st_ino) {
    return "rm " + user_path(directory, kPrivateKeyFile) + " (a link to the public key file " +
           kPublicKeyFile + "), then vqkey init";
  }
  return chmod_fix_of(kPrivateKeyFile, user_path(directory, kPrivateKeyFile), "600");
}

// ---- check -------------------------------------------------------------------

// Characters of the key text of the store's known key names; 0 for a name
// the store gives no fixed length.
std::size_t known_key_chars(std::string_view name) {
  if (name == velquora::kSrkName || name == velquora::kCrkName ||
      name == velquora::kClientSessionKeyName || velquora::is_ec_key_name(name)) {
    return kPrivateKeyChars;
  }
  if (name == velquora::kEcdsaVerificationKeyName) return kRawPublicKeyChars;
  return 0;
}

// Whether `name` is that of a private key: one the driver loads as a secret.
bool is_private_key_name(std::string_view name) {
  return known_key_chars(name) == kPrivateKeyChars;
}

// A record as check names it.
std::string words_of(const RecordView& r) {
  return std::string(key_file_name(r.file)) + ": uid " + cell(r.uid) + ", key name " +
         cell(r.key_name);
}

// The add that puts the right key text in place of the record's.
std::string replace_fix(const RecordView& r) {
  return std::string("vqkey add") + (r.file == KeyFileKind::public_file ? " --public" : "") +
         " -u " + cell(r.uid) + " -n " + cell(r.key_name) + " --replace";
}

// The problems check finds in one record of a usable key file: key text
// that is not hex, a known key name's key of the wrong length, a public key
// that is no point of the curve, and a private key in a file group or others
// can read (`readable_by_others`).
void check_record(const RecordView& r, const RecordKey& key, bool readable_by_others,
                  const std::function<void(const std::string&)>& problem) {
  const std::string name = r.key_name ? *r.key_name : std::string();
  const std::size_t wanted = known_key_chars(name);
  if (r.key_bytes && !key.is_hex()) {
    problem(words_of(r) + ": key text is not hex; fix it with: " + replace_fix(r) +
            " and the right key");
  } else if (wanted != 0 && !key.has_length(wanted / 2)) {
    const std::string length =
        std::to_string(wanted) + " hex digits (" +
        (wanted == kPrivateKeyChars ? "a 32-byte key" : "a raw public key X||Y") + ")";
    problem(words_of(r) + ": " +
            (r.key_bytes ? "key text is not " + length + ", as a key named " + name + " must be"
                         : "no key text, where a key named " + name + " has " + length) +
            "; fix it with: " + replace_fix(r) + " and the right key");
  }
  const bool raw_public =
      r.file == KeyFileKind::public_file || name == velquora::kEcdsaVerificationKeyName;
  WipedBytes<velquora::ecc::kRawPublicKeyBytes> xy;
  if (raw_public && key.read(xy.b, sizeof xy.b) && !velquora::ecc::is_on_curve(xy.b)) {
    problem(words_of(r) +
            ": the key is not a P-256 public key (X||Y is no point of the curve), so it verifies "
            "no signature and derives no key; fix it with: " +
            replace_fix(r) + " and the right key");
  }
  if (readable_by_others && is_private_key_name(name)) {
    const std::string u = cell(r.uid);
    problem(words_of(r) + ": a private key in a file group or others can read; fix it by " +
            "moving it to " + kPrivateKeyFile + ": vqkey export --public -u " + u + " -n " + name +
            " | vqkey add -u " + u + " -n " + name + ", then vqkey delete --handle " +
            cell(r.handle));
  }
}

// Handles the records of both key files share: the library's search by
// handle finds only the first of them (volatile keys, then the public key
// file, then the private one).
void check_handles(const std::vector<RecordView>& records,
                   const std::function<void(const std::string&)>& problem) {
  std::vector<const RecordView*> with_handle;
  for (const RecordView& r : records) {
    if (r.handle) with_handle.push_back(&r);
  }
  std::vector<bool> reported(with_handle.size(), false);
  for (std::size_t i = 0; i < with_handle.size(); ++i) {
    if (reported[i]) continue;
    std::string users = words_of(*with_handle[i]);
    const RecordView* last = nullptr;
    for (std::size_t j = i + 1; j < with_handle.size(); ++j) {
      if (*with_handle[j]->handle != *with_handle[i]->handle) continue;
      reported[j] = true;
      users += "; " + words_of(*with_handle[j]);
      last = with_handle[j];
    }
    if (last == nullptr) continue;
    problem("handle " + cell(with_handle[i]->handle) + " is used by more than one record (" +
            users + "): a use or delete by handle finds only one of them; fix it by deleting " +
            "one with: vqkey delete -u " + cell(last->uid) + " -n " + cell(last->key_name) +
            ", and adding its key again, which gives it a new handle");
  }
}

// A store directory group or others can write: they can rename their own
// files over the key files, and so choose the keys the library loads.
void check_directory(const std::string& directory, bool directory_is_link,
                     const std::function<void(const std::string&)>& problem) {
  struct stat st;
  if (stat(".", &st) != 0) {
    problem(std::string("the store directory cannot be looked at: ") + std::strerror(errno));
    return;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  std::string shown = directory.empty() ? std::string(".") : directory;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  std::string fix = shown;
  if (directory_is_link) {
    char real[PATH_MAX];
    if (realpath(".", real) != nullptr) {
      fix = std::string(real) + " (" + shown + " is a symbolic link to that directory)";
    }
  }
  problem("the store directory " + shown + " has mode " + mode_text(st.st_mode) +
          ": group or others can write it, so they can replace the key files with their own "
          "and choose the keys the library loads; fix it with: chmod go-w " +
          fix);
}
}  // namespace

void create_key_files() {
  std::string cause;
  if (!create_key_file(kPrivateKeyFile, 0600, cause)) fail(cause);
  if (!create_key_file(kPublicKeyFile, 0644, cause)) {
    // Both files or neither: the private file was made by this call a moment ago, so it can be
    // taken back when the second one fails.
    unlink(kPrivateKeyFile);
    fail(cause);
  }
}

int run_init(const std::string& directory) {
  struct stat st;
  // A private key file name that is a link leading nowhere: init would make
  // the public file alone, and the name would wait for whoever fills its
  // target. It goes first, by hand.
  struct stat target;
  if (lstat(kPrivateKeyFile, &st) == 0 && S_ISLNK(st.st_mode) &&
      stat(kPrivateKeyFile, &target) != 0 && errno == ENOENT) {
    fail(std::string(kPrivateKeyFile) + ": a symbolic link that leads to no file (of uid " +
         std::to_string(st.st_uid) + "); remove it with: rm " +
         user_path(directory, kPrivateKeyFile) + ", then run vqkey init again");
  }
  const bool have_prv = lstat(kPrivateKeyFile, &st) == 0;
  const bool prv_exposed = have_prv && S_ISREG(st.st_mode) && exposed_mode(st.st_mode);
  const mode_t prv_mode = have_prv ? st.st_mode : 0;
  const bool have_pub = lstat(kPublicKeyFile, &st) == 0;
  if (!have_prv && !have_pub) {
    create_key_files();
    results() << "created " << kPrivateKeyFile << " (0600) and " << kPublicKeyFile << " (0644)\n";
    return 0;
  }
  if (have_prv && have_pub) {
    fail(std::string(kPrivateKeyFile) + ": file exists, and " + kPublicKeyFile +
         " too; init never replaces a key file" +
         (prv_exposed ? "; " + std::string(kPrivateKeyFile) + " has mode " + mode_text(prv_mode) +
                            ", fix it with: " + chmod_fix(directory)
                      : std::string()));
  }
  // One of the two is there: the other is made, the one there stays.
  std::string cause;
  const char* made = have_prv ? kPublicKeyFile : kPrivateKeyFile;
  if (!create_key_file(made, have_prv ? 0644 : 0600, cause)) fail(cause);
  results() << "created " << made << (have_prv ? " (0644)" : " (0600)") << "; "
            << (have_prv ? kPrivateKeyFile : kPublicKeyFile) << " was there and is unchanged\n";
  if (prv_exposed) {
    warn(std::string(kPrivateKeyFile) + " has mode " + mode_text(prv_mode) +
         ": group or others can read or write it; fix it with: " + chmod_fix(directory));
  }
  return 0;
}

void warn_if_private_file_exposed(const std::string& directory) {
  struct stat st;
  // Uses stat(), not lstat() as init does, so for a link the mode of the file it leads to is
  // judged. A missing file is passed over silently; the command that needs it reports that itself.
  if (stat(kPrivateKeyFile, &st) != 0 || !S_ISREG(st.st_mode) || !exposed_mode(st.st_mode)) return;
  warn(std::string(kPrivateKeyFile) + " has mode " + mode_text(st.st_mode) +
       ": group or others can read or write it; fix it with: " + chmod_fix(directory));
}

int run_check(const std::string& directory, bool directory_is_link) {
  int problems = 0;
  const std::function<void(const std::string&)> problem = [&problems](const std::string& text) {
    ++problems;
    results() << "  problem: " << text << '\n';
  };
  std::vector<RecordView> all_records;
  for (const KeyFileKind file : {KeyFileKind::private_file, KeyFileKind::public_file}) {
    const char* name = key_file_name(file);
    if (const std::optional<std::string> why = velquora::store::untrusted_reason(Store{}, file)) {
      results() << name << ": unusable\n";
      problem(*why + "; another account can put keys of its own there: fix it by removing " +
              name + " and having this account, root or the directory's owner make it again");
      continue;
    }
    const FileScan view = scan_key_file(Store{}, file);
    if (view.state != FileState::ok) {
      results() << name << ": unusable\n";
      problem(describe(view));
      continue;
    }
    struct stat st;
    if (stat(name, &st) != 0) {
      results() << name << ": unusable\n";
      problem(std::string(name) + ": " + std::strerror(errno));
      continue;
    }
    results() << name << ": " << view.records.size() << " record"
              << (view.records.size() == 1 ? "" : "s") << ", mode " << mode_text(st.st_mode)
              << '\n';
    // Not a problem but a deployment's choice, whose meaning is said.
    if (velquora::store::trusted_through_group(Store{}, file)) {
      results() << "  note: " << name << " belongs to uid " << st.st_uid
                << " and is used because its group (gid " << st.st_gid
                << ") may write it: every member of that group can replace the store's keys\n";
    }
    const bool is_private = file == KeyFileKind::private_file;
    if (is_private && exposed_mode(st.st_mode)) {
      problem("group or others can read or write the private keys; fix it with: " +
              chmod_fix(directory));
    }
    if (!is_private && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      const std::string path =
          directory.empty() ? std::string(name) : directory + "/" + std::string(name);
      problem("group or others can change the public keys; fix it with: " +
              chmod_fix_of(name, path, "644"));
    }
    // An exposed private key file is one problem above; a private key in
    // the public key file, which others are meant to read, is one per key.
    const bool others_read = !is_private && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    velquora::store::visit_records(Store{}, file, velquora::store::FieldRule::search,
                                   [&](const RecordView& r, const RecordKey& key) {
                                     check_record(r, key, others_read, problem);
                                   });
    all_records.insert(all_records.end(), view.records.begin(), view.records.end());
  }
  check_handles(all_records, problem);
  check_directory(directory, directory_is_link, problem);
  if (problems > 0) {
    fail(std::to_string(problems) + " problem" + (problems == 1 ? "" : "s") +
         " found (listed on standard output)");
  }
  results() << "no problems found\n";
  return 0;
}

int run_add(const AddOptions& o) {
  check_uid(o.uid);
  check_key_name(o.key_name);
  if (!o.generate) {
    if (o.public_name) usage_error("--public-name goes with --generate");
    SecretText key(kMaxKeyTextInput);
    read_key_text(key);
    const KeyFileKind file = file_for(o.public_file);
    require_point_if_public(file, key);
    require_absent_unless_replacing(file, o.uid, o.key_name, o.replace);
    write_record(file, o.uid, o.key_name, key, o.metadata, o.replace);
    // A key typed unseen: its check value, to compare with the one of the
    // key's source.
    if (input_is_terminal()) report_check_value(file, o.uid, o.key_name);
    return 0;
  }

  if (o.public_file)
    usage_error("--generate writes the private key to " + std::string(kPrivateKeyFile));
  if (o.public_name) check_key_name(*o.public_name);
  // Both records are checked before either is written.
  require_absent_unless_replacing(KeyFileKind::private_file, o.uid, o.key_name, o.replace);
  const std::optional<std::string> public_name = public_name_for(o);
  if (public_name) {
    require_absent_unless_replacing(KeyFileKind::public_file, o.uid, *public_name, o.replace);
  }

  KeyPair pair;
  if (!make_key_pair(pair)) fail("the library could not make a P-256 key pair");
  SecretText private_text(kPrivateKeyChars);
  to_hex(pair.private_key.b, ECC_P256_BYTES, private_text);
  if (public_name) {
    SecretText public_text(kRawPublicKeyChars);
    to_hex(pair.raw_public, velquora::ecc::kRawPublicKeyBytes, public_text);
    write_record(KeyFileKind::public_file, o.uid, *public_name, public_text, o.metadata, o.replace);
  }
  write_record(KeyFileKind::private_file, o.uid, o.key_name, private_text, o.metadata, o.replace);
  return 0;
}

int run_list(const ListOptions& o) {
  const FileScan files[] = {scan_key_file(Store{}, KeyFileKind::private_file),
                            scan_key_file(Store{}, KeyFileKind::public_file)};
  // One unusable file: the other's records are listed, with a warning and
  // exit status 1. Both: a failure naming both.
  std::vector<std::string> warnings;
  for (const FileScan& f : files) {
    if (f.state != FileState::ok) warnings.push_back(describe(f));
  }
  if (warnings.size() == 2) fail(warnings[0] + "; " + warnings[1]);
  for (const std::string& w : warnings) warn(w + "; its records are not listed");
  const int status = warnings.empty() ? 0 : kExitFailed;

  if (o.json) {
    nlohmann::json records = nlohmann::json::array();
    for (const FileScan& f : files) {
      for (const RecordView& r : f.records) {
        records.push_back(
            {{"file", f.name()},
             {"uid", optional_text(r.uid)},
             {"key_name", optional_text(r.key_name)},
             {"handle", optional_text(r.handle)},
             {"key_bytes", r.key_bytes ? nlohmann::json(*r.key_bytes) : nlohmann::json(nullptr)},
             {"check_value", r.check_value ? nlohmann::json(check_value_text(r.check_value))
                                           : nlohmann::json(nullptr)},
             {"metadata", optional_text(r.metadata)}});
      }
    }
    const nlohmann::json doc = {{"records", records}, {"warnings", warnings}};
    // Texts from a hand-edited file need not be UTF-8.
    results() << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return status;
  }

  std::vector<std::vector<std::string>> rows = {
      {"FILE", "UID", "KEY NAME", "HANDLE", "BYTES", "CHECK", "METADATA"}};
  for (const FileScan& f : files) {
    for (const RecordView& r : f.records) {
      rows.push_back({f.name(), cell(r.uid), cell(r.key_name), cell(r.handle),
                      r.key_bytes ? std::to_string(*r.key_bytes) : "-",
                      check_value_text(r.check_value), cell(r.metadata)});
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
  return status;
}

int run_export(const RecordOptions& o) {
  const KeyFileKind file = file_for(o.public_file);
  const Lookup found = find_record(Store{}, file, o.uid, o.key_name);
  require_usable(found.file);
  if (!found.record) fail("record missing: " + record_words(file, o.uid, o.key_name));
  if (!found.record->key_bytes)
    fail("record has no key text: " + record_words(file, o.uid, o.key_name));

  // Room for the text and its NUL; the read-outs want the capacity to be
  // larger than the text.
  SecretText text(2 * *found.record->key_bytes + 1);
  uint32_t len = static_cast<uint32_t>(text.capacity() + 1);
  forget_library_messages();
  const uint32_t rc =
      o.public_file
          ? read_public_key_as_hex(o.uid.c_str(), o.key_name.c_str(), text.data(), &len)
          : export_prv_key_in_clear_as_hex(o.uid.c_str(), o.key_name.c_str(), text.data(), &len);
  if (rc != 0) {
    fail("the library did not read out " + record_words(file, o.uid, o.key_name) + library_said());
  }
  text.set_size(len);
  results() << text.view() << '\n';
  return flush_results() ? 0 : kExitFailed;
}

int run_delete(const DeleteOptions& o) {
  if (!o.handle && !(o.uid && o.key_name))
    usage_error("delete takes --handle H, or -u UID and -n NAME");
  if (o.handle) check_handle("--handle", *o.handle);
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
    for (const KeyFileKind file : {KeyFileKind::private_file, KeyFileKind::public_file}) {
      require_usable(scan_key_file(Store{}, file));
    }
    fail("record missing: " + what);
  }
  results() << "deleted " << (o.handle ? "handle " + *o.handle : what) << '\n';
  return 0;
}

int run_copy(const RecordOptions& o) {
  check_key_name(o.copy_name);
  const KeyFileKind file = KeyFileKind::private_file;
  const Lookup source = find_record(Store{}, file, o.uid, o.key_name);
  require_usable(source.file);
  if (find_record(Store{}, file, o.uid, o.copy_name).record) {
    fail("record exists: " + record_words(file, o.uid, o.copy_name));
  }
  if (!source.record) fail("record missing: " + record_words(file, o.uid, o.key_name));
  if (!source.record->key_bytes) {
    fail("record has no key text: " + record_words(file, o.uid, o.key_name));
  }
  forget_library_messages();
  if (copy_private_key(o.uid.c_str(), o.key_name.c_str(), o.copy_name.c_str()) != 0) {
    fail("the library did not copy " + record_words(file, o.uid, o.key_name) + library_said());
  }
  report_written(file, o.uid, o.copy_name, false);
  return 0;
}

int run_repoint_srk(const RepointOptions& o) {
  check_handle("--handle", o.handle);
  const KeyFileKind file = KeyFileKind::private_file;
  const Lookup srk = find_record(Store{}, file, o.uid, velquora::kSrkName);
  require_usable(srk.file);
  if (!srk.record) fail("record missing: " + record_words(file, o.uid, velquora::kSrkName));
  // The library's search by handle: the first record of the private key
  // file with that handle, in document order.
  const FileScan view = scan_key_file(Store{}, file);
  require_usable(view);
  const auto source = std::find_if(view.records.begin(), view.records.end(),
                                   [&o](const RecordView& r) { return r.handle == o.handle; });
  if (source == view.records.end()) {
    fail("record missing: no record of " + std::string(kPrivateKeyFile) + " has handle " +
         o.handle);
  }
  if (source->key_bytes != std::optional<std::size_t>(KEY_LIBRARY_SYMMETRIC_KEY_LEN)) {
    fail("the record of handle " + o.handle + " holds " +
         (source->key_bytes ? "a " + std::to_string(*source->key_bytes) + "-byte key"
                            : std::string("no key text")) +
         ", not a 32-byte root key; srk is unchanged");
  }
  forget_library_messages();
  if (set_new_srk_key_data_for_uid(o.uid.c_str(), o.handle.c_str()) != 0) {
    fail("the library did not re-point srk of uid " + o.uid + " to handle " + o.handle +
         library_said());
  }
  results() << "srk of uid " << o.uid << " now holds the key of handle " << o.handle << '\n';
  return 0;
}

}  // namespace vqkey
