#include "key_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <mbedtls/platform_util.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "system_calls.h"
#include "unique_fd.h"

namespace velquora::store {
namespace {

// Opens an existing file; the store never creates one by name.
int open_file(const char* path, int flags) noexcept { return sys::calls().open(path, flags, 0); }

// Serialises every parse and save of a key file among the threads of the
// process. Not recursive; never destroyed.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

// ---- Parsing ---------------------------------------------------------------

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

// A key file opened for reading; closed when it goes out of scope.
class OpenKeyFile {
 public:
  // Opens `name` only when it is a regular file of at most kMaxKeyFileBytes.
  // Anything else (a directory, a FIFO, a device) is no key file: a FIFO
  // would block the open, reading a directory fails and a device may never
  // end. O_NONBLOCK keeps the open itself from waiting.
  explicit OpenKeyFile(const char* name) noexcept
      : fd_(open_file(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
    struct stat st;
    if (fd_ && (sys::calls().fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
                st.st_size > kMaxKeyFileBytes)) {
      fd_.reset();
    }
  }

  bool is_open() const noexcept { return static_cast<bool>(fd_); }

  // libxml2 read callback: bytes read, 0 at the end, -1 on error. A read
  // error ends the parse as a failed one without any report; so does a file
  // that grows past the limit while it is read.
  static int read(void* context, char* buffer, int len) noexcept {
    auto* file = static_cast<OpenKeyFile*>(context);
    for (;;) {
      const ssize_t n = sys::calls().read(file->fd_.get(), buffer, static_cast<std::size_t>(len));
      if (n >= 0) {
        if (n > file->left_) return -1;
        file->left_ -= n;
        return static_cast<int>(n);
      }
      if (errno != EINTR) return -1;
    }
  }

 private:
  UniqueFd fd_;
  long left_ = kMaxKeyFileBytes;
};

// ---- The lock across processes -----------------------------------------------

bool lock_exclusively(int fd) noexcept {
  while (sys::calls().flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void unlock_and_close(UniqueFd& fd) noexcept {
  if (!fd) return;
  // LOCK_UN releases the lock even if a forked child still shares the
  // descriptor.
  sys::calls().flock(fd.get(), LOCK_UN);
  fd.reset();
}

// Locks the key file `name` itself: no descriptor when it is missing or no
// regular file. A writer replaces the file by renaming a new one over it, so
// a lock won on the old file protects nothing: after waiting, the name must
// still lead to the locked file, or the lock is taken again on the new one.
UniqueFd lock_key_file(const char* name) noexcept {
  for (;;) {
    UniqueFd fd(open_file(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return fd;
    struct stat held;
    if (sys::calls().fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        !lock_exclusively(fd.get())) {
      return UniqueFd();
    }
    struct stat now;
    if (sys::calls().stat(name, &now) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino)
      return fd;
    sys::calls().flock(fd.get(), LOCK_UN);
  }
}

// ---- Saving ----------------------------------------------------------------------

// Serialised key file content: a private key file holds key text, so every
// buffer it passes through is wiped before it is released.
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

  // Makes room for `total` bytes in all, in one allocation.
  bool reserve_total(std::size_t total) noexcept { return total <= capacity_ || grow_to(total); }

  // Appends everything that can be read from `fd`.
  bool append_from(int fd) noexcept {
    for (;;) {
      if (!reserve(4096)) return false;
      const ssize_t n = sys::calls().read(fd, data_ + size_, capacity_ - size_);
      if (n == 0) return true;
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      size_ += static_cast<std::size_t>(n);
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

void sync_directory(const std::string& dir) noexcept {
  const UniqueFd fd(open_file(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  // The rename has happened; a directory that cannot be synced (some
  // filesystems refuse) does not undo it.
  (void)sys::calls().fsync(fd.get());
}

// What a key file name finally leads to: the file a save replaces.
struct Target {
  std::string path;  // absolute, symbolic links resolved
  std::string dir;
  std::string base;
  struct stat st;
};

bool resolve_target(const char* name, Target& target) {
  char* real = realpath(name, nullptr);
  if (real == nullptr) return false;
  target.path = real;
  std::free(real);
  if (sys::calls().stat(target.path.c_str(), &target.st) != 0 || !S_ISREG(target.st.st_mode))
    return false;
  const std::size_t slash = target.path.rfind('/');
  target.dir = slash == 0 ? "/" : target.path.substr(0, slash);
  target.base = target.path.substr(slash + 1);
  return true;
}

// Temporary files are named ".<target name>.tmp-XXXXXX" beside the target.
std::string temp_prefix(const Target& target) { return "." + target.base + ".tmp-"; }
constexpr std::size_t kTempSuffixLength = 6;

struct DirClose {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};

// Removes the temporary files that a writer killed in the middle of a save
// left beside the target. Called under the store lock, so no other writer of
// this store is saving.
void remove_stale_temps(const Target& target) {
  UniqueFd fd(open_file(target.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  const std::unique_ptr<DIR, DirClose> dir(fdopendir(fd.get()));
  if (!dir) return;
  // The directory stream owns the descriptor from here on.
  const int dir_fd = fd.release();
  const std::string prefix = temp_prefix(target);
  while (const dirent* entry = readdir(dir.get())) {
    const std::size_t len = std::strlen(entry->d_name);
    if (len == prefix.size() + kTempSuffixLength &&
        std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
      (void)unlinkat(dir_fd, entry->d_name, 0);
    }
  }
}

// Room a save reserves beyond the old file's size.
constexpr std::size_t kSaveSlack = 4096;

enum class Replaced { yes, failed, no_temp_file };

// Writes `bytes` to a new file beside the target and renames it over the
// target.
Replaced replace_by_rename(const Target& target, const SecretBytes& bytes) {
  std::string temp = target.dir + "/" + temp_prefix(target) + "XXXXXX";
  UniqueFd fd(sys::calls().mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    return errno == EACCES || errno == EPERM ? Replaced::no_temp_file : Replaced::failed;
  }
  // Owner and group where the process may (changing the owner needs
  // privilege; a member of the file's group may still set the group), then
  // the mode, which a change of owner may have cleared bits of.
  if (sys::calls().fchown(fd.get(), target.st.st_uid, target.st.st_gid) != 0) {
    if (sys::calls().fchown(fd.get(), static_cast<uid_t>(-1), target.st.st_gid) != 0) {
      // The temporary file keeps the process's group.
    }
  }
  const bool written = sys::calls().fchmod(fd.get(), target.st.st_mode & 07777) == 0 &&
                       write_all(fd.get(), bytes.data(), bytes.size()) &&
                       sys::calls().fsync(fd.get()) == 0;
  const bool closed = fd.close();
  if (!written || !closed || sys::calls().rename(temp.c_str(), target.path.c_str()) != 0) {
    sys::calls().unlink(temp.c_str());
    return Replaced::failed;
  }
  sync_directory(target.dir);
  return Replaced::yes;
}

// Rewrites the target in place, for a directory the process may not create
// files in. Not crash-safe; a failed write puts the old content back, into
// the blocks the file already holds.
bool rewrite_in_place(const Target& target, const SecretBytes& bytes) noexcept {
  UniqueFd fd(open_file(target.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;
  SecretBytes old;
  if (!old.append_from(fd.get())) return false;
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

// The process may write the file itself: a key file its owner made read-only
// is not replaced behind that setting.
bool writable(const Target& target) noexcept {
  return static_cast<bool>(
      UniqueFd(open_file(target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)));
}

bool save(xmlDoc& doc, const char* name) {
  Target target;
  if (!resolve_target(name, target) || !writable(target)) return false;
  SecretBytes bytes;
  // The new content is about as long as the old: room for it and a little
  // more, taken at once, spares the buffer its copies while it grows.
  const auto old_size = static_cast<uintmax_t>(target.st.st_size);
  if (old_size <= SIZE_MAX - kSaveSlack) {
    (void)bytes.reserve_total(static_cast<std::size_t>(old_size) + kSaveSlack);
  }
  if (!serialise(doc, bytes)) return false;
  // A file the store would refuse to read back is not written.
  if (bytes.size() > static_cast<std::size_t>(kMaxKeyFileBytes)) return false;
  remove_stale_temps(target);
  switch (replace_by_rename(target, bytes)) {
    case Replaced::yes:
      return true;
    case Replaced::failed:
      return false;
    case Replaced::no_temp_file:
      return rewrite_in_place(target, bytes);
  }
  return false;
}

}  // namespace

StoreLock::StoreLock() noexcept {
  pthread_mutex_lock(&lock);
  dir_fd_.reset(open_file(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd_ && lock_exclusively(dir_fd_.get())) return;
  dir_fd_.reset();
  // Always in this order, so that two processes on this path cannot each
  // hold the lock the other waits for.
  file_fds_[0] = lock_key_file(kPrivateKeyFile);
  file_fds_[1] = lock_key_file(kPublicKeyFile);
}

StoreLock::~StoreLock() {
  unlock_and_close(file_fds_[1]);
  unlock_and_close(file_fds_[0]);
  unlock_and_close(dir_fd_);
  pthread_mutex_unlock(&lock);
}

XmlDocPtr parse_key_file(const Store& store, const char* name, const StoreLock& held) {
  (void)store;
  (void)held;
  // libxml2 asks to be initialised once before it is used from threads.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;

  // The library reads the file itself: libxml2's own file input reports
  // some failures (reading a directory, for one) to the process-wide error
  // handler, past the context's silent ones.
  OpenKeyFile file(name);
  if (!file.is_open()) return nullptr;
  ParserCtxtPtr ctxt(xmlNewParserCtxt());
  if (!ctxt || ctxt->sax == nullptr) return nullptr;
  silence(*ctxt);
  use_plain_settings(*ctxt);
  // No encoding override and no options: the file says what it is. The
  // document's URL is the file name, as when libxml2 opens the file. `file`
  // closes the descriptor, so libxml2 gets no close callback.
  return XmlDocPtr(xmlCtxtReadIO(ctxt.get(), OpenKeyFile::read, nullptr, &file, name, nullptr, 0));
}

XmlDocPtr read_key_file(const Store& store, const char* name) {
  StoreLock held;
  return parse_key_file(store, name, held);
}

bool save_key_file(const Store& store, xmlDoc& doc, const char* name,
                   const StoreLock& held) noexcept {
  (void)store;
  (void)held;
  try {
    return save(doc, name);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

Outcome change_key_file(const Store& store, const char* name, const Reporter& reporter, Edit edit) {
  const StoreLock held;
  const XmlDocPtr doc = parse_key_file(store, name, held);
  if (!doc) {
    if (reporter.parse_line != nullptr) std::printf(reporter.parse_line, name);
    return {Reached::unparsable, WriteBack::no, StoreResult::failed};
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) {
    if (reporter.no_root_line != nullptr) {
      std::printf(reporter.no_root_line,
                  reporter.no_root_subject != nullptr ? reporter.no_root_subject : name);
    }
    return {Reached::no_root, WriteBack::no, StoreResult::failed};
  }
  const Change change = edit(*root, held);
  if (change.write_back == WriteBack::no) return {Reached::edited, WriteBack::no, change.result};
  if (!save_key_file(store, *doc, name, held)) {
    std::printf("[%s] error: could not save file %s\n", reporter.name, name);
    return {Reached::edited, WriteBack::yes, StoreResult::failed};
  }
  return {Reached::edited, WriteBack::yes, change.result};
}

}  // namespace velquora::store
