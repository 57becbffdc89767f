// The store's trust rules over the status of links and key files.
#include "key_driver/store/trust.h"

#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "key_driver/store/store.h"

namespace velquora::store {
namespace {

// A reason line, formatted as printf formats it.
std::string reason(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string reason(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(line);
}

bool trusted_owner(uid_t owner, uid_t dir_owner, bool dir_known) noexcept {
  return owner == geteuid() || owner == 0 || (dir_known && owner == dir_owner);
}

// Whether `group` is the process's effective group or one of its
// supplementary groups.
bool in_group(gid_t group) {
  if (group == getegid()) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == group) return true;
  }
  return false;
}

// The tag and permission bits of the POSIX ACL entry for "other", and the
// read bit, as the kernel lays out the access ACL attribute: a 4-byte
// version, then 8-byte entries (tag, permissions, id), little-endian.
constexpr unsigned kAclVersion = 2;
constexpr unsigned kAclOther = 0x20;
constexpr unsigned kAclRead = 0x04;
constexpr std::size_t kAclHeader = 4;
constexpr std::size_t kAclEntry = 8;

unsigned le16(const unsigned char* p) noexcept { return p[0] | unsigned{p[1]} << 8; }

// Whether the access ACL of `fd` grants "other" read. A file without an ACL,
// or on a file system without them, grants what its mode says.
bool acl_lets_others_read(int fd) {
  std::vector<unsigned char> acl;
  for (;;) {
    const ssize_t size = fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
    if (size < 0) return false;
    acl.resize(static_cast<std::size_t>(size));
    const ssize_t got = fgetxattr(fd, "system.posix_acl_access", acl.data(), acl.size());
    if (got >= 0) {
      acl.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return false;
  }
  if (acl.size() < kAclHeader || le16(acl.data()) != kAclVersion) return false;
  for (std::size_t at = kAclHeader; at + kAclEntry <= acl.size(); at += kAclEntry) {
    if (le16(&acl[at]) == kAclOther && (le16(&acl[at + 2]) & kAclRead) != 0) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> link_distrust(const char* name, const struct stat& link,
                                         const struct stat& dir) {
  if (trusted_owner(link.st_uid, dir.st_uid, true)) return std::nullopt;
  return reason(
      "%s: not used: a symbolic link on its way is owned by uid %u, not by this process's "
      "user (uid %u), root or the owner of the link's directory (uid %u)",
      name, static_cast<unsigned>(link.st_uid), static_cast<unsigned>(geteuid()),
      static_cast<unsigned>(dir.st_uid));
}

bool owner_trusted(const struct stat& file, const struct stat* store_dir) noexcept {
  return trusted_owner(file.st_uid, store_dir != nullptr ? store_dir->st_uid : 0,
                       store_dir != nullptr);
}

std::optional<std::string> file_distrust(const char* name, const struct stat& file,
                                         const struct stat* store_dir) {
  const bool dir_known = store_dir != nullptr;
  if (owner_trusted(file, store_dir)) return std::nullopt;
  // A group store trusts its members with the files they may all write.
  if ((file.st_mode & S_IWGRP) != 0 && in_group(file.st_gid)) return std::nullopt;
  if (!dir_known) {
    return reason(
        "%s: not used: the file is owned by uid %u, not by this process's user (uid %u) or "
        "root, and is not writable by a group of this process",
        name, static_cast<unsigned>(file.st_uid), static_cast<unsigned>(geteuid()));
  }
  return reason(
      "%s: not used: the file is owned by uid %u, not by this process's user (uid %u), root "
      "or the owner of the store's directory (uid %u), and is not writable by a group of this "
      "process",
      name, static_cast<unsigned>(file.st_uid), static_cast<unsigned>(geteuid()),
      static_cast<unsigned>(store_dir->st_uid));
}

std::optional<std::string> private_save_distrust(const char* name, int fd,
                                                 const struct stat& file,
                                                 const struct stat* public_file) {
  if (public_file != nullptr && public_file->st_dev == file.st_dev &&
      public_file->st_ino == file.st_ino) {
    return reason("%s: not saved: it is the public key file %s", name, kPublicKeyFile);
  }
  if ((file.st_mode & S_IROTH) != 0) {
    return reason("%s: not saved: its mode %04o lets others read it", name,
                  static_cast<unsigned>(file.st_mode & 07777));
  }
  if (acl_lets_others_read(fd)) {
    return reason("%s: not saved: its ACL lets others read it", name);
  }
  return std::nullopt;
}

}  // namespace velquora::store
