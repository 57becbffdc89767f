// The parts of the key-file mechanism (key_file.h) that its reading, its
// saving and its lock share: where a key file is, the file as an operation
// read it, and the buffer its bytes pass through. Internal to key_file*.cpp.
#ifndef VELQUORA_KEY_FILE_IO_H
#define VELQUORA_KEY_FILE_IO_H

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "key_driver/store/key_file.h"

namespace velquora::store {

constexpr int kOpenForReading = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

inline bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The real place of a key file: the directory its name finally leads into,
// held open, and the file's name there. Every later step of the operation
// works relative to that directory and follows no symbolic link, so a link
// swapped in meanwhile cannot redirect it.
struct Place {
  UniqueFd dir;
  bool dir_readable = false;  // opened for reading (and syncing), not only as a path
  std::string base;
  std::string untrusted;  // why a link on the way was not followed, when that failed it
};

enum class Located { yes, missing, failed };

// The name the key file `name` of `store` goes by: in the store's directory,
// or the working directory's when the store has none. Every operation starts
// its resolution from it.
std::string key_file_path(const Store& store, const char* name);

// Resolves the key file `name` of `store` to the real file its links lead
// to: `target` is its absolute name, with no link in it. The links of the
// key file's own name, and of every name such a link leads to in turn, are
// followed only when trusted (trust.h); a link that is not fails the
// resolution, its reason in `untrusted`. Links among the directories on the
// way are the deployment's, and followed as they are.
Located resolve(const Store& store, const char* name, std::string& target,
                std::string& untrusted);

// Resolves the key file `name` of `store` once, to the real file its links
// lead to, and opens that file's directory into `place`; a link that is not
// trusted fails it, its reason in place.untrusted.
Located locate(const Store& store, const char* name, Place& place);

// Why the key file `name` of `store`, opened with the status `st`, is not
// used (trust.h); none when it may be.
std::optional<std::string> opened_file_distrust(const Store& store, const char* name,
                                                const struct stat& st);

// A key file opened for reading: its descriptor and what it was when opened.
struct Opened {
  UniqueFd fd;
  struct stat st {};
};

// A key file as an operation read it: its place, the descriptor it was read
// through and the parsed document. A save works on exactly this file.
struct KeyFile {
  Place place;
  Opened opened;
  Parsed parsed{nullptr, FileState::missing};
  std::string untrusted;  // why the file was not used, when it was not trusted
};

// Locates, reads and parses the key file `name` of `store` into `file`. A
// file, or a link on the way to it, that is not trusted is not read: it is
// not_readable (it may hold any record), its reason in file.untrusted and on
// a line of its own to the message handler. With `sha256`, the SHA-256 of the
// bytes that were parsed goes there (a file whose digest cannot be had is
// not_readable).
void read_key_file_into(const Store& store, const char* name, KeyFile& file,
                        FileSha256* sha256 = nullptr);

// Locates and reads the key file `name` of `store` into `file` exactly as
// read_key_file_into does, but hashes its bytes into `sha256` instead of
// parsing them: false, with file.parsed.state saying why, when a parse would
// not have read the file (or SHA-256 cannot be had).
bool hash_key_file_read(const Store& store, const char* name, KeyFile& file, FileSha256& sha256);

// Whether saves in place are opted in: kInPlaceSavesVariable is "1".
bool in_place_saves_enabled() noexcept;

// Saves `doc` over `file`, the key file it was parsed from, as key_file.h
// describes: false when the new content is not on disk. With `locked_new`, a
// save that renames a new file over the name locks that file (LOCK_EX)
// before the rename and hands its open descriptor there (also when the save
// then fails at the directory's sync, the new file in place), for a transaction
// whose lock is on the file it replaced and that goes on after the save (a
// save in place keeps the file, and its lock, and hands nothing).
bool save_document(const Store& store, xmlDoc& doc, const KeyFile& file,
                   UniqueFd* locked_new = nullptr);

}  // namespace velquora::store

#endif  // VELQUORA_KEY_FILE_IO_H
