// Saving a key file: serialised as xmlSaveFile would, written to a temporary
// file with the old file's access, renamed over it.
#include "key_driver/store/key_file_io.h"

#include <dirent.h>
#include <libxml/encoding.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlsave.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "key_driver/store/secret_bytes.h"
#include "key_driver/store/system_calls.h"

namespace velquora::store {
namespace {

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
// the parsed file. With `locked_new`, the new file is locked (LOCK_EX) before
// the rename and its descriptor kept there, open.
Replaced replace_by_rename(const KeyFile& file, const SecretBytes& bytes, UniqueFd* locked_new) {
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
  if (sys::calls().fsync(fd.get()) != 0) return discard(Replaced::failed);
  // No other process knows the new file yet: its lock is had at once, and
  // whoever finds the name after the rename waits for this writer.
  if (locked_new != nullptr) {
    if (sys::calls().flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return discard(Replaced::failed);
  } else if (!fd.close()) {
    return discard(Replaced::failed);
  }
  struct stat now {};
  if (sys::calls().fstatat(dir, file.place.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(now, st)) {
    return discard(Replaced::failed);
  }
  if (sys::calls().renameat(dir, temp.c_str(), dir, file.place.base.c_str()) != 0) {
    return discard(Replaced::failed);
  }
  // The new file is in place, whatever comes of the sync: its lock with it.
  if (locked_new != nullptr) *locked_new = std::move(fd);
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

}  // namespace

bool in_place_saves_enabled() noexcept {
  const char* value = secure_getenv(kInPlaceSavesVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

bool save_document(const Store& store, xmlDoc& doc, const KeyFile& file, UniqueFd* locked_new) {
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
  switch (replace_by_rename(file, bytes, locked_new)) {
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

}  // namespace velquora::store
