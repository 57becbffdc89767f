// Whom the key store trusts with its key files. Another account that may
// write the store's directory (a group store, say) could make a key file's
// name a symbolic link to a file that others may read, so that the next save
// of the private key file writes the key there, or put a key file of its own
// (keys it knows) in place of the store's. The store uses a link and a key
// file only when they belong to someone already able to change the store:
// the process's own user, root, or the owner of the directory; a group store
// also trusts the files its members may write.
#ifndef VELQUORA_TRUST_H
#define VELQUORA_TRUST_H

#include <sys/stat.h>

#include <optional>
#include <string>

namespace velquora::store {

// Why the symbolic link `link` (its lstat()), met on the way to the key file
// `name` in the directory `dir` (its stat()), is not followed; none when it
// belongs to the process's effective user, root, or the directory's owner.
std::optional<std::string> link_distrust(const char* name, const struct stat& link,
                                         const struct stat& dir);

// Whether the key file of status `file` is trusted for its owner alone: it
// belongs to the process's effective user, root, or the owner of the
// store's directory (`store_dir`, null when its status could not be had).
bool owner_trusted(const struct stat& file, const struct stat* store_dir) noexcept;

// Why the key file `name` (`file`, the status of the opened file) is not
// used; none when it belongs to the process's effective user, root, or the
// owner of the store's directory (`store_dir`, null when its status could
// not be had), or when its group is the process's effective group or one of
// its supplementary groups and its mode grants that group write.
std::optional<std::string> file_distrust(const char* name, const struct stat& file,
                                         const struct stat* store_dir);

// Why a save of the private key file `name` into `file` (the status of the
// file it would replace, opened as `fd`) is refused: the file is the public
// key file (`public_file`, its status when it exists), or its mode or its
// POSIX ACL lets "other" read it. None when the save may go on.
std::optional<std::string> private_save_distrust(const char* name, int fd,
                                                 const struct stat& file,
                                                 const struct stat* public_file);

}  // namespace velquora::store

#endif  // VELQUORA_TRUST_H
