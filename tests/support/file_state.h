// What a key file name leads to on disk, to check that an operation left it
// as it was: the kind of entry, a symbolic link's target, and a regular
// file's identity, size, modification time and (unless very large) content.
#ifndef VELQUORA_TESTS_FILE_STATE_H
#define VELQUORA_TESTS_FILE_STATE_H

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace velquora_test {

struct FileState {
  std::string text;  // a readable summary; equal states have equal texts

  bool operator==(const FileState& other) const { return text == other.text; }
};

inline std::ostream& operator<<(std::ostream& os, const FileState& s) { return os << s.text; }

namespace file_state_detail {

constexpr off_t kCompareContentUpTo = 1 << 20;

inline void describe_entry(std::ostringstream& os, const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) {
    os << "file ino=" << st.st_ino << " size=" << st.st_size << " mode=" << std::oct
       << (st.st_mode & 07777) << std::dec << " mtime=" << st.st_mtim.tv_sec << "."
       << st.st_mtim.tv_nsec;
    if (st.st_size <= kCompareContentUpTo) {
      std::ifstream in(path, std::ios::binary);
      os << " content=[" << std::string(std::istreambuf_iterator<char>(in), {}) << "]";
    }
  } else if (S_ISDIR(st.st_mode)) {
    os << "directory ino=" << st.st_ino;
  } else if (S_ISFIFO(st.st_mode)) {
    os << "fifo ino=" << st.st_ino;
  } else {
    os << "other mode=" << std::oct << st.st_mode << std::dec;
  }
}

}  // namespace file_state_detail

inline FileState file_state(const std::string& path) {
  std::ostringstream os;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    os << "absent";
  } else if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    os << "link to [" << std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) << "] -> ";
    struct stat followed;
    if (stat(path.c_str(), &followed) != 0) {
      os << "nothing";
    } else {
      file_state_detail::describe_entry(os, path, followed);
    }
  } else {
    file_state_detail::describe_entry(os, path, st);
  }
  return {os.str()};
}

}  // namespace velquora_test

#endif  // VELQUORA_TESTS_FILE_STATE_H
