// A private working directory for fuzz targets that go through the key
// files: the store works in the current directory. It is made once per
// process, on a memory file system when there is one (saves sync their
// files), and removed when the process exits normally.
#ifndef VELQUORA_FUZZ_WORKDIR_H
#define VELQUORA_FUZZ_WORKDIR_H

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace velquora_fuzz {

inline std::string& workdir() {
  static std::string dir;
  return dir;
}

inline void remove_workdir() {
  std::error_code ignored;
  std::filesystem::current_path("/", ignored);
  std::filesystem::remove_all(workdir(), ignored);
}

// Makes the directory, enters it and, unless VELQUORA_FUZZ_VERBOSE is set,
// sends the library's diagnostics (standard output) to /dev/null: libFuzzer
// itself reports on standard error.
inline void enter_workdir() {
  std::error_code ec;
  const char* base = std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
                         ? "/dev/shm"
                         : nullptr;
  const std::string root = base ? base : std::filesystem::temp_directory_path().string();
  std::string pattern = root + "/velquora-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  workdir() = pattern;
  std::filesystem::current_path(workdir());
  std::atexit(remove_workdir);
  if (std::getenv("VELQUORA_FUZZ_VERBOSE") == nullptr &&
      std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::abort();
  }
}

// Writes `text` to `name`. The private key file is kept 0600, as a store
// keeps it: the library saves no private key into a file others can read.
inline void write_file(const char* name, const std::string& text) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::abort();
  if (std::strcmp(name, "key_contents_prv.xml") == 0 && chmod(name, 0600) != 0) std::abort();
}

inline std::string read_file(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace velquora_fuzz

#endif  // VELQUORA_FUZZ_WORKDIR_H
