#include "key_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <linux/capability.h>
#include <mbedtls/platform_util.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "messages.h"
#include "system_calls.h"
#include "unique_fd.h"

namespace velquora::store {
namespace {

// Serialises every parse and save of a key file among the threads of the
// process. Not recursive; never destroyed.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

constexpr int kOpenForReading = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Key file content, read or serialised: a private key file holds key text,
// so every buffer it passes through is wiped before it is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  ~SecretBytes() { release(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  const unsigned char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  bool append(const void* bytes, std::size_t n) noexcept {
    if (!reserve(n)) return false;
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
    return true;
  }

  // Ends the bytes with a zero byte that size() does not count: the parser,
  // which reads the bytes in place, checks for it at their end.
  bool terminate() noexcept {
    if (!reserve(1)) return false;
    data_[size_] = 0;
    return true;
  }

  // Makes room for `total` bytes in all, in one allocation.
  bool reserve_total(std::size_t total) noexcept { return total <= capacity_ || grow_to(total); }

  // Appends everything that can be read from `fd`, at most `limit` bytes in
  // all: false when the file holds more, or a read fails.
  bool append_from(int fd, long limit) noexcept {
    for (;;) {
      if (!reserve(4096)) return false;
      const ssize_t n = sys::calls().read(fd, data_ + size_, capacity_ - size_);
      if (n == 0) return true;
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      size_ += static_cast<std::size_t>(n);
      if (size_ > static_cast<std::size_t>(limit)) return false;
    }
  }

 private:
  bool reserve(std::size_t more) noexcept {
    if (more <= capacity_ - size_) return true;
    if (more > SIZE_MAX / 2 - size_) return false;
    std::size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
    while (capacity - size_ < more) capacity *= 2;
    return grow_to(capacity);
  }
  bool grow_to(std::size_t capacity) noexcept {
    auto* grown = static_cast<unsigned char*>(std::malloc(capacity));
    if (grown == nullptr) return false;
    if (size_ > 0) std::memcpy(grown, data_, size_);
    release();
    data_ = grown;
    capacity_ = capacity;
    return true;
  }
  void release() noexcept {
    if (data_ == nullptr) return;
    mbedtls_platform_zeroize(data_, capacity_);
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }

  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Collects what libxml2 serialises; remembers a failed append, which
// libxml2 itself does not report back through xmlSaveFileTo's result.
struct Sink {
  SecretBytes& bytes;
  bool failed;
};

// libxml2 write callback. `buffer` is the content of libxml2's own output
// buffer, which it empties by what the callback took and later frees without
// clearing: the bytes are zeroed here once copied, on every path, so that no
// serialised byte stays behind in memory libxml2 releases.
int append_output(void* context, const char* buffer, int len) noexcept {
  auto* sink = static_cast<Sink*>(context);
  const bool appended = len >= 0 && sink->bytes.append(buffer, static_cast<std::size_t>(len));
  if (len > 0) mbedtls_platform_zeroize(const_cast<char*>(buffer), static_cast<std::size_t>(len));
  if (!appended) {
    sink->failed = true;
    return -1;
  }
  return len;
}

// The handler libxml2 would convert the output with, or null where none is
// needed. UTF-8 is the tree's own encoding, so libxml2's UTF-8 handler copies
// bytes unchanged, but through a buffer of its own that keeps what it
// converted: a document in UTF-8 is saved without it. The declaration and
// the escaping of text follow the document's encoding, not the handler, so
// the bytes are the same.
bool output_handler(const char* encoding, xmlCharEncodingHandler*& handler) noexcept {
  handler = nullptr;
  if (encoding == nullptr) return true;
  handler = xmlFindCharEncodingHandler(encoding);
  if (handler == nullptr) return false;
  if (handler->name != nullptr && std::strcmp(handler->name, "UTF-8") == 0) {
    xmlCharEncCloseFunc(handler);
    handler = nullptr;
  }
  return true;
}

// The bytes xmlSaveFile would write for `doc`: the whole document in the
// default serialisation, in the document's own encoding (UTF-8 when it
// declares none), never compressed.
//
// Documents in another encoding still go through libxml2's conversion, whose
// input buffer keeps the UTF-8 bytes it converted until it is freed.
bool serialise(xmlDoc& doc, SecretBytes& out) noexcept {
  const char* encoding = reinterpret_cast<const char*>(doc.encoding);
  xmlCharEncodingHandler* handler = nullptr;
  if (!output_handler(encoding, handler)) return false;
  Sink sink{out, false};
  xmlOutputBuffer* buffer = xmlOutputBufferCreateIO(append_output, nullptr, &sink, handler);
  if (buffer == nullptr) {
    if (handler != nullptr) xmlCharEncCloseFunc(handler);
    return false;
  }
  // Closes the buffer, and with it the encoding handler.
  const int rc = xmlSaveFileTo(buffer, &doc, encoding);
  return rc >= 0 && !sink.failed;
}

// ---- Where a key file is -------------------------------------------------------

// The real place of a key file: the directory its name finally leads into,
// held open, and the file's name there. Every later step of the operation
// works relative to that directory and follows no symbolic link, so a link
// swapped in meanwhile cannot redirect it.
struct Place {
  UniqueFd dir;
  bool dir_readable = false;  // opened for reading (and syncing), not only as a path
  std::string base;
};

enum class Located { yes, missing, failed };

std::string path_in(const Store& store, const char* name) {
  if (store.directory == nullptr) return name;
  std::string path = store.directory;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

Located locate(const Store& store, const char* name, Place& place) {
  const std::string path = path_in(store, name);
  char* real = realpath(path.c_str(), nullptr);
  // A name that leads nowhere (nothing there, a link loop, a path through
  // a file) names no key file.
  if (real == nullptr) {
    return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? Located::missing
                                                                 : Located::failed;
  }
  const std::string target = real;
  std::free(real);
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == 0 ? "/" : target.substr(0, slash);
  place.base = target.substr(slash + 1);
  // A name that leads to the root directory itself: no key file, but a name
  // in it that opens as what it is.
  if (place.base.empty()) place.base.assign(1, '.');
  place.dir.reset(
      sys::calls().openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  place.dir_readable = static_cast<bool>(place.dir);
  if (!place.dir) {
    // A directory that may be searched but not read still serves readers.
    place.dir.reset(
        sys::calls().openat(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  }
  return place.dir ? Located::yes : Located::failed;
}

// ---- Reading ---------------------------------------------------------------------

// A key file opened for reading: its descriptor and what it was when opened.
struct Opened {
  UniqueFd fd;
  struct stat st {};
};

// Opens the key file of `place` and reads all of it into `bytes`. Only a
// regular file of at most kMaxKeyFileBytes is read: anything else (a
// directory, a FIFO, a device) is no key file. O_NONBLOCK keeps the open of
// a FIFO from waiting.
FileState open_and_read(const Place& place, Opened& opened, SecretBytes& bytes) noexcept {
  opened.fd.reset(sys::calls().openat(place.dir.get(), place.base.c_str(), kOpenForReading, 0));
  if (!opened.fd) return errno == ENOENT ? FileState::missing : FileState::unreadable;
  if (sys::calls().fstat(opened.fd.get(), &opened.st) != 0) return FileState::unreadable;
  if (!S_ISREG(opened.st.st_mode)) return FileState::malformed;
  if (opened.st.st_size > kMaxKeyFileBytes) return FileState::unreadable;
  if (!bytes.reserve_total(static_cast<std::size_t>(opened.st.st_size) + 1) ||
      !bytes.append_from(opened.fd.get(), kMaxKeyFileBytes) || !bytes.terminate()) {
    return FileState::unreadable;
  }
  return FileState::parsed;
}

struct ParserCtxtFree {
  void operator()(xmlParserCtxt* ctxt) const noexcept { xmlFreeParserCtxt(ctxt); }
};
using ParserCtxtPtr = std::unique_ptr<xmlParserCtxt, ParserCtxtFree>;

void ignore_message(void*, const char*, ...) noexcept {}
void ignore_structured_error(void*, xmlError*) noexcept {}

// A missing or broken key file is reported by the store operation in its own
// words; libxml2's reports of it must not reach the client's standard error.
// The handlers live in this context's own SAX block, so the process's global
// handlers, which belong to the client, are neither used nor touched.
void silence(xmlParserCtxt& ctxt) noexcept {
  ctxt.sax->error = ignore_message;
  ctxt.sax->warning = ignore_message;
  ctxt.sax->fatalError = ignore_message;
  ctxt.sax->serror = ignore_structured_error;
  ctxt.vctxt.error = ignore_message;
  ctxt.vctxt.warning = ignore_message;
}

// A new context takes some settings from libxml2's process-wide parser
// defaults, which the client may have changed. Key files are always parsed
// as with no parser options: whitespace text kept, entities not
// substituted, no external subset loaded, no validation.
void use_plain_settings(xmlParserCtxt& ctxt) noexcept {
  ctxt.options = 0;
  ctxt.replaceEntities = 0;
  ctxt.loadsubset = 0;
  ctxt.validate = 0;
  ctxt.pedantic = 0;
  ctxt.keepBlanks = 1;
  ctxt.sax->ignorableWhitespace = ctxt.sax->characters;
}

// Runs the parser of `ctxt` over its pushed input and hands out the
// document when it is well-formed. A document that is not is released here,
// wiped, since libxml2 would free its partial tree as it is.
XmlDocPtr finish_parse(xmlParserCtxt& ctxt) noexcept {
  xmlParseDocument(&ctxt);
  XmlDocPtr doc(ctxt.myDoc);
  ctxt.myDoc = nullptr;
  if (!ctxt.wellFormed) return nullptr;
  return doc;
}

ParserCtxtPtr new_parser() noexcept {
  // libxml2 asks to be initialised once before it is used from threads.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  ParserCtxtPtr ctxt(xmlNewParserCtxt());
  if (!ctxt || ctxt->sax == nullptr) return nullptr;
  silence(*ctxt);
  use_plain_settings(*ctxt);
  return ctxt;
}

// UTF-8 text is parsed where it lies: an input with no buffer of its own,
// so libxml2 makes no copy of the file (which holds key text) that it would
// free unwiped.
XmlDocPtr parse_in_place(const SecretBytes& bytes, const char* url) noexcept {
  const ParserCtxtPtr ctxt = new_parser();
  if (!ctxt) return nullptr;
  xmlParserInput* input = xmlNewInputStream(ctxt.get());
  if (input == nullptr) return nullptr;
  input->base = bytes.data();
  input->cur = bytes.data();
  input->end = bytes.data() + bytes.size();
  input->length = static_cast<int>(bytes.size());
  input->filename = reinterpret_cast<char*>(xmlStrdup(reinterpret_cast<const xmlChar*>(url)));
  if (inputPush(ctxt.get(), input) < 0) return nullptr;
  // No encoding override and no options: the file says what it is.
  xmlCtxtUseOptions(ctxt.get(), 0);
  return finish_parse(*ctxt);
}

// Text in another encoding needs libxml2's converter, which reads from a
// copy in its own buffers.
XmlDocPtr parse_converted(const SecretBytes& bytes, const char* url) noexcept {
  const ParserCtxtPtr ctxt = new_parser();
  if (!ctxt) return nullptr;
  return XmlDocPtr(xmlCtxtReadMemory(ctxt.get(), reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<int>(bytes.size()), url, nullptr, 0));
}

bool is_utf8_name(const xmlChar* encoding) noexcept {
  return encoding == nullptr || xmlStrcasecmp(encoding, BAD_CAST "UTF-8") == 0 ||
         xmlStrcasecmp(encoding, BAD_CAST "UTF8") == 0;
}

// Parses `bytes` as a key file, reporting nothing; the document's URL is
// `url`, as when libxml2 opens the file itself. A file that declares an
// encoding other than UTF-8, or that is not UTF-8 at all (UTF-16, say), is
// parsed again through the converter.
XmlDocPtr parse_bytes(const SecretBytes& bytes, const char* url) noexcept {
  XmlDocPtr doc = parse_in_place(bytes, url);
  if (doc && is_utf8_name(doc->encoding)) return doc;
  doc.reset();
  return parse_converted(bytes, url);
}

// A key file as an operation read it: its place, the descriptor it was read
// through and the parsed document. A save works on exactly this file.
struct KeyFile {
  Place place;
  Opened opened;
  Parsed parsed{nullptr, FileState::missing};
};

void read_key_file_into(const Store& store, const char* name, KeyFile& file) {
  switch (locate(store, name, file.place)) {
    case Located::yes:
      break;
    case Located::missing:
      file.parsed.state = FileState::missing;
      return;
    case Located::failed:
      file.parsed.state = FileState::unreadable;
      return;
  }
  SecretBytes bytes;
  file.parsed.state = open_and_read(file.place, file.opened, bytes);
  if (file.parsed.state != FileState::parsed) return;
  file.parsed.doc = parse_bytes(bytes, name);
  if (!file.parsed.doc) file.parsed.state = FileState::malformed;
}

// ---- The lock across processes -----------------------------------------------

enum class Locked { yes, no_file, failed };

// Locks the key file `name` of `store`: its real target, re-checked after
// locking to be still the file the name names (a save renames a new file
// over it, and a lock won on the old file protects nothing).
Locked lock_key_file(const Store& store, const char* name, int operation, UniqueFd& out,
                     struct stat& out_st) noexcept {
  // Each round trip means another writer renamed a new file over the name
  // (or a file came and went) meanwhile; a name that never settles is an
  // attack or a broken store, and gets no lock.
  constexpr int kMaxRounds = 1000;
  for (int round = 0; round < kMaxRounds; ++round) {
    Place place;
    Located located = Located::failed;
    try {
      located = locate(store, name, place);
    } catch (const std::bad_alloc&) {
      return Locked::failed;
    }
    switch (located) {
      case Located::yes:
        break;
      case Located::missing:
        return Locked::no_file;
      case Located::failed:
        return Locked::failed;
    }
    UniqueFd fd(sys::calls().openat(place.dir.get(), place.base.c_str(), kOpenForReading, 0));
    if (!fd) {
      if (errno == ENOENT) continue;  // renamed away meanwhile: resolve again
      return Locked::failed;
    }
    struct stat locked {};
    if (sys::calls().fstat(fd.get(), &locked) != 0) return Locked::failed;
    while (sys::calls().flock(fd.get(), operation) != 0) {
      if (errno != EINTR) return Locked::failed;
    }
    struct stat now {};
    if (sys::calls().fstatat(place.dir.get(), place.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(now, locked)) {
      out = std::move(fd);
      out_st = locked;
      return Locked::yes;
    }
    sys::calls().flock(fd.get(), LOCK_UN);
  }
  return Locked::failed;
}

// ---- Saving ----------------------------------------------------------------------

bool write_all(int fd, const unsigned char* bytes, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t done = sys::calls().write(fd, bytes, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) return false;
    bytes += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

bool pwrite_all(int fd, const unsigned char* bytes, std::size_t n) noexcept {
  off_t offset = 0;
  while (n > 0) {
    const ssize_t done = sys::calls().pwrite(fd, bytes, n, offset);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) return false;
    bytes += done;
    offset += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

// Temporary files are named ".<target name>.tmp-XXXXXX" beside the target.
std::string temp_prefix(const std::string& base) { return "." + base + ".tmp-"; }
constexpr std::size_t kTempSuffixLength = 6;

struct DirClose {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};

// Removes the temporary files that a writer killed in the middle of a save
// left beside the key file `name`: regular files of the temporary-name
// pattern, in the key file's own directory, that this process's user owns.
// Called under the store lock, so no writer of this store is saving.
void remove_stale_temps(const Store& store, const char* name) {
  Place place;
  if (locate(store, name, place) != Located::yes || !place.dir_readable) return;
  const int dir_fd = place.dir.get();
  UniqueFd listing(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!listing) return;
  const std::unique_ptr<DIR, DirClose> dir(fdopendir(listing.get()));
  if (!dir) return;
  listing.release();  // the directory stream owns it now
  const std::string prefix = temp_prefix(place.base);
  const uid_t me = geteuid();
  while (const dirent* entry = readdir(dir.get())) {
    const std::size_t len = std::strlen(entry->d_name);
    if (len != prefix.size() + kTempSuffixLength ||
        std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) {
      continue;
    }
    struct stat st {};
    if (sys::calls().fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == me) {
      (void)sys::calls().unlinkat(dir_fd, entry->d_name, 0);
    }
  }
}

// Creates a new temporary file beside the target, readable and writable by
// its owner only until it is given the target's access. Its name in `temp`.
UniqueFd create_temp(const Place& place, std::string& temp) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char noise[kTempSuffixLength] = {};
    if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
      const unsigned mix = static_cast<unsigned>(getpid()) * 2654435761u + ++counter;
      for (std::size_t i = 0; i < sizeof noise; ++i)
        noise[i] = static_cast<unsigned char>(mix >> i * 5);
    }
    temp = temp_prefix(place.base);
    for (unsigned char n : noise) temp += kChars[n % (sizeof kChars - 1)];
    UniqueFd fd(sys::calls().openat(place.dir.get(), temp.c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return UniqueFd();
}

bool is_acl(const char* name) noexcept {
  return std::strcmp(name, "system.posix_acl_access") == 0 ||
         std::strcmp(name, "system.posix_acl_default") == 0;
}

// The value of extended attribute `name` of `fd`, growing the buffer while
// the attribute grows. False when it cannot be read.
bool read_xattr(int fd, const char* name, std::vector<char>& value) {
  for (;;) {
    const ssize_t size = sys::calls().fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = sys::calls().fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

// Gives `to` the extended attributes of `from` that the process can read:
// the POSIX ACL exactly (an ACL that cannot be copied, or one that `to`
// inherited from its directory where `from` has none, fails the copy), the
// others where the process may set them.
bool copy_xattrs(int from, int to) {
  std::vector<char> names;
  for (;;) {
    const ssize_t size = sys::calls().flistxattr(from, nullptr, 0);
    if (size < 0) {
      if (errno != ENOTSUP) return false;
      names.clear();
      break;
    }
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = sys::calls().flistxattr(from, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return false;
  }
  bool has_acl = false;
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
    const char* name = &names[at];
    if (*name == '\0') continue;
    const bool acl = is_acl(name);
    has_acl = has_acl || std::strcmp(name, "system.posix_acl_access") == 0;
    if (!read_xattr(from, name, value) ||
        sys::calls().fsetxattr(to, name, value.data(), value.size(), 0) != 0) {
      if (acl) return false;
    }
  }
  if (!has_acl && sys::calls().fremovexattr(to, "system.posix_acl_access") != 0 &&
      errno != ENODATA && errno != ENOTSUP) {
    return false;
  }
  return true;
}

// Gives the temporary file the owner and group of the parsed file: false
// when the process cannot (changing the owner needs privilege; a member of
// the file's group may still set the group) and the file would not end up
// with both.
bool give_owner(int fd, const struct stat& want) noexcept {
  if (sys::calls().fchown(fd, want.st_uid, want.st_gid) != 0) {
    (void)sys::calls().fchown(fd, static_cast<uid_t>(-1), want.st_gid);
  }
  struct stat got {};
  return sys::calls().fstat(fd, &got) == 0 && got.st_uid == want.st_uid &&
         got.st_gid == want.st_gid;
}

enum class Replaced { yes, failed, no_temp_file, access_differs };

// Writes `bytes` to a new file beside the target, with the parsed file's
// access, and renames it over the target's name while that name still names
// the parsed file.
Replaced replace_by_rename(const KeyFile& file, const SecretBytes& bytes) {
  std::string temp;
  UniqueFd fd = create_temp(file.place, temp);
  if (!fd) {
    return errno == EACCES || errno == EPERM || errno == EROFS ? Replaced::no_temp_file
                                                               : Replaced::failed;
  }
  const int dir = file.place.dir.get();
  const auto discard = [&](Replaced why) {
    (void)sys::calls().unlinkat(dir, temp.c_str(), 0);
    return why;
  };
  const struct stat& st = file.opened.st;
  // Owner first (a change of owner may clear mode bits), then the ACL and
  // the other attributes; the mode, which also sets the ACL's mask, only
  // once the content is written, since a write clears the set-ID bits.
  if (!give_owner(fd.get(), st) || !copy_xattrs(file.opened.fd.get(), fd.get())) {
    return discard(Replaced::access_differs);
  }
  if (!write_all(fd.get(), bytes.data(), bytes.size())) return discard(Replaced::failed);
  // Without CAP_FSETID the set-group-ID bit of a file whose group the
  // process is not in is dropped, without an error: the mode is checked.
  struct stat given {};
  if (sys::calls().fchmod(fd.get(), st.st_mode & 07777) != 0 ||
      sys::calls().fstat(fd.get(), &given) != 0 ||
      (given.st_mode & 07777) != (st.st_mode & 07777)) {
    return discard(Replaced::access_differs);
  }
  if (sys::calls().fsync(fd.get()) != 0 || !fd.close()) return discard(Replaced::failed);
  struct stat now {};
  if (sys::calls().fstatat(dir, file.place.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(now, st)) {
    return discard(Replaced::failed);
  }
  if (sys::calls().renameat(dir, temp.c_str(), dir, file.place.base.c_str()) != 0) {
    return discard(Replaced::failed);
  }
  // The rename is durable only once the directory is synced. A file system
  // that cannot sync directories at all says EINVAL.
  if (sys::calls().fsync(dir) != 0 && errno != EINVAL) return Replaced::failed;
  return Replaced::yes;
}

// Whether a write to a file of mode `mode` leaves its mode as it is: the
// kernel clears the set-user-ID and set-group-ID bits of a file written by a
// process without CAP_FSETID.
bool write_keeps_mode(mode_t mode) noexcept {
  if ((mode & (S_ISUID | S_ISGID)) == 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capget, &header, caps) == 0 &&
         (caps[CAP_TO_INDEX(CAP_FSETID)].effective & CAP_TO_MASK(CAP_FSETID)) != 0;
}

// Rewrites the parsed file in place, for a store whose directory refuses new
// files and that has opted in. Not crash-safe; a failed write puts the old
// content back, into the blocks the file already holds. A file whose mode
// a write would change is not rewritten.
bool rewrite_in_place(const KeyFile& file, const SecretBytes& bytes) noexcept {
  UniqueFd fd(sys::calls().openat(file.place.dir.get(), file.place.base.c_str(),
                                  O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0));
  struct stat st {};
  if (!fd || sys::calls().fstat(fd.get(), &st) != 0 || !same_file(st, file.opened.st)) return false;
  if (!write_keeps_mode(st.st_mode)) return false;
  SecretBytes old;
  if (!old.append_from(fd.get(), kMaxKeyFileBytes)) return false;
  const auto new_size = static_cast<off_t>(bytes.size());
  if (!pwrite_all(fd.get(), bytes.data(), bytes.size()) ||
      sys::calls().ftruncate(fd.get(), new_size) != 0 || sys::calls().fsync(fd.get()) != 0) {
    (void)pwrite_all(fd.get(), old.data(), old.size());
    (void)sys::calls().ftruncate(fd.get(), static_cast<off_t>(old.size()));
    (void)sys::calls().fsync(fd.get());
    return false;
  }
  return fd.close();
}

bool in_place_saves_enabled() noexcept {
  const char* value = secure_getenv(kInPlaceSavesVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The process may write the file itself: a key file its owner made read-only
// is not replaced behind that setting.
bool writable(const KeyFile& file) noexcept {
  const UniqueFd fd(sys::calls().openat(file.place.dir.get(), file.place.base.c_str(),
                                        O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW,
                                        0));
  struct stat st {};
  return fd && sys::calls().fstat(fd.get(), &st) == 0 && same_file(st, file.opened.st);
}

// Room a save reserves beyond the old file's size.
constexpr std::size_t kSaveSlack = 4096;

bool save(const Store& store, xmlDoc& doc, const KeyFile& file) {
  if (!writable(file)) return false;
  SecretBytes bytes;
  // The new content is about as long as the old: room for it and a little
  // more, taken at once, spares the buffer its copies while it grows.
  const auto old_size = static_cast<uintmax_t>(file.opened.st.st_size);
  if (old_size <= SIZE_MAX - kSaveSlack) {
    (void)bytes.reserve_total(static_cast<std::size_t>(old_size) + kSaveSlack);
  }
  if (!serialise(doc, bytes)) return false;
  // A file the store would refuse to read back is not written.
  if (bytes.size() > static_cast<std::size_t>(kMaxKeyFileBytes)) return false;
  // Without a directory that can be synced a rename could not be made
  // durable: only a rewrite in place, when opted in, saves.
  if (!file.place.dir_readable) return in_place_saves_enabled() && rewrite_in_place(file, bytes);
  // Whichever file this writer saves, it clears what killed writers of
  // either file left.
  remove_stale_temps(store, kPrivateKeyFile);
  remove_stale_temps(store, kPublicKeyFile);
  switch (replace_by_rename(file, bytes)) {
    case Replaced::yes:
      return true;
    case Replaced::failed:
      return false;
    case Replaced::no_temp_file:
    case Replaced::access_differs:
      return in_place_saves_enabled() && rewrite_in_place(file, bytes);
  }
  return false;
}

}  // namespace

StoreLock::StoreLock(const Store& store, LockMode mode) noexcept : store_(store) {
  pthread_mutex_lock(&lock);
  const int operation = mode == LockMode::exclusive ? LOCK_EX : LOCK_SH;
  // The private key file is the lock; a store without one locks its public
  // key file, and a store without either has nothing to protect.
  for (const char* name : {kPrivateKeyFile, kPublicKeyFile}) {
    switch (lock_key_file(store, name, operation, fd_, locked_)) {
      case Locked::yes:
        name_ = name;
        held_ = true;
        return;
      case Locked::failed:
        held_ = false;
        return;
      case Locked::no_file:
        break;
    }
  }
  held_ = true;
}

StoreLock::~StoreLock() {
  // LOCK_UN releases the lock even if a forked child still shares the
  // descriptor.
  if (fd_) sys::calls().flock(fd_.get(), LOCK_UN);
  fd_.reset();
  pthread_mutex_unlock(&lock);
}

bool StoreLock::covers() const noexcept {
  if (!held_) return true;
  try {
    Place place;
    if (name_ == nullptr) {
      return locate(store_, kPrivateKeyFile, place) == Located::missing &&
             locate(store_, kPublicKeyFile, place) == Located::missing;
    }
    if (locate(store_, name_, place) != Located::yes) return false;
    struct stat now {};
    return sys::calls().fstatat(place.dir.get(), place.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) ==
               0 &&
           same_file(now, locked_);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

namespace {

// Reads the key file `name` of `store` under `held`: false when the store's
// names, resolved again for this read, no longer lead to the files the lock
// is on, and what was read belongs to another store.
bool read_locked(const Store& store, const char* name, const StoreLock& held, KeyFile& file) {
  read_key_file_into(store, name, file);
  return held.covers();
}

}  // namespace

Parsed parse_key_file(const Store& store, const char* name, const StoreLock& held) {
  try {
    KeyFile file;
    // Another store's file may hold any handle and any record: unknown.
    if (!read_locked(store, name, held, file)) return {nullptr, FileState::unreadable};
    return std::move(file.parsed);
  } catch (const std::bad_alloc&) {
    // Out of memory: the file's records are not known.
    return {nullptr, FileState::unreadable};
  }
}

XmlDocPtr read_key_file(const Store& store, const char* name) {
  // A reader that cannot take the lock reads all the same: a save replaces a
  // key file by renaming a complete new one over it, so a read sees the old
  // file or the new one.
  const StoreLock held(store, LockMode::shared);
  return parse_key_file(store, name, held).doc;
}

Outcome change_key_file(const Store& store, const char* name, const Reporter& reporter, Edit edit) {
  const auto save_failed = [&] {
    velquora::say("[%s] error: could not save file %s\n", reporter.name, name);
  };
  const StoreLock held(store, LockMode::exclusive);
  if (!held.held()) {
    save_failed();
    return {Reached::not_locked, WriteBack::no, StoreResult::failed};
  }
  KeyFile file;
  bool covered = false;
  try {
    covered = read_locked(store, name, held, file);
  } catch (const std::bad_alloc&) {
    covered = true;
    file.parsed = {nullptr, FileState::unreadable};
  }
  if (!covered) {
    save_failed();
    return {Reached::not_locked, WriteBack::no, StoreResult::failed};
  }
  if (file.parsed.state != FileState::parsed) {
    if (reporter.parse_line != nullptr) velquora::say(reporter.parse_line, name);
    const Reached reached =
        file.parsed.state == FileState::unreadable ? Reached::unreadable : Reached::unparsable;
    return {reached, WriteBack::no, StoreResult::failed};
  }
  xmlDoc& doc = *file.parsed.doc;
  xmlNode* root = xmlDocGetRootElement(&doc);
  if (root == nullptr) {
    if (reporter.no_root_line != nullptr) {
      velquora::say(reporter.no_root_line,
                    reporter.no_root_subject != nullptr ? reporter.no_root_subject : name);
    }
    return {Reached::no_root, WriteBack::no, StoreResult::failed};
  }
  const Change change = edit(*root, held);
  if (change.write_back == WriteBack::no) return {Reached::edited, WriteBack::no, change.result};
  bool saved = false;
  try {
    saved = save(store, doc, file);
  } catch (const std::bad_alloc&) {
    saved = false;
  }
  if (!saved) {
    save_failed();
    return {Reached::edited, WriteBack::yes, StoreResult::failed};
  }
  return {Reached::edited, WriteBack::yes, change.result};
}

}  // namespace velquora::store
