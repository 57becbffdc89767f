// The one way the key store touches a key file.
//
// Every store operation parses the key file it needs afresh, under the
// store lock, and owns the parsed document through an XmlDocPtr so that it
// is released on every path. Readers hold the lock around the parse alone
// (read_key_file) and then search their own tree without it. Writers run as
// one transaction (change_key_file): lock, parse, edit, save if the edit
// asks for it, unlock.
//
// The store lock is the process mutex together with an advisory lock across
// processes: flock() on the directory that holds the key files (the current
// working directory), so that processes sharing a store serialise their
// parse-to-save sequences and their handle allocations over both files.
//
// A save never rewrites the key file in place while a safe way exists: it
// serialises the document exactly as xmlSaveFile would, writes it to a new
// temporary file in the directory of the key file's real target, gives that
// the old file's mode and owner, syncs it, renames it over the target and
// syncs the directory. After a crash the old file or the new one is there,
// never part of one.
#ifndef VELQUORA_KEY_FILE_H
#define VELQUORA_KEY_FILE_H

#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace velquora::store {

// The two key files, resolved against the current working directory at
// each operation.
inline constexpr char kPrivateKeyFile[] = "key_contents_prv.xml";
inline constexpr char kPublicKeyFile[] = "key_contents_pub.xml";

// The largest key file the store reads: some 20,000 records. Parsing costs
// memory several times the file's size (a 100 MB file of records takes
// three quarters of a gigabyte), so a larger file is treated as one that
// cannot be parsed, without reading it.
inline constexpr long kMaxKeyFileBytes = 4L << 20;

struct XmlDocFree {
  void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

// Holds the store lock for its lifetime: the process-wide, non-recursive
// mutex, then the lock across processes. A thread that holds it must not make
// another StoreLock.
//
// Across processes: flock(LOCK_EX) on the current directory, opened
// read-only. Where the directory cannot be opened or locked, each key file
// that exists is locked instead, private then public, each re-checked after
// locking to be still the file its name names (a save renames a new file over
// it). The kernel drops these locks when the holder dies.
class StoreLock {
 public:
  StoreLock() noexcept;
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int dir_fd_ = -1;
  int file_fds_[2] = {-1, -1};
};

// Parses the key file `name` while the caller holds the store lock (the
// reference is the proof). Null when the file is missing or cannot be
// parsed: the caller reports that in its own words. The parse prints
// nothing, and the process's libxml2 error handlers are neither used nor
// changed.
XmlDocPtr parse_key_file(const char* name, const StoreLock& held);

// Parses the key file `name` with the store lock held around the parse only.
XmlDocPtr read_key_file(const char* name);

// Saves `doc` as the key file `name`, which it was parsed from, while the
// caller holds the store lock. The bytes are those xmlSaveFile would write.
// Temporary files left by an earlier writer that was killed are removed
// first. When no temporary file can be created beside the target because the
// process may not write that directory, the file is rewritten in place
// instead, and its old content put back if that fails. The key file must
// exist and be writable by the process: none is created. A document whose
// bytes exceed kMaxKeyFileBytes is not saved. False when the new content is
// not on disk; the old file is then unchanged.
bool save_key_file(xmlDoc& doc, const char* name, const StoreLock& held) noexcept;

// What a writer's edit decided: whether to save the document, and the
// operation's result when the save (if any) succeeds.
enum class WriteBack { no, yes };
struct Change {
  WriteBack write_back;
  uint32_t result;
};

// Runs one change of the key file `name` as a transaction: takes the store
// lock, parses the file, calls edit(doc, held) with the parsed document (null
// when the file is missing or cannot be parsed), saves the document when the
// edit asks for it and releases document and lock on every path. A failed
// save prints "[<reporter>] error: could not save file <name>" and makes the
// result 1.
template <typename Edit>
uint32_t change_key_file(const char* name, const char* reporter, Edit&& edit) {
  const StoreLock held;
  const XmlDocPtr doc = parse_key_file(name, held);
  const Change change = edit(doc.get(), held);
  if (change.write_back == WriteBack::no || !doc) return change.result;
  if (!save_key_file(*doc, name, held)) {
    std::printf("[%s] error: could not save file %s\n", reporter, name);
    return 1;
  }
  return change.result;
}

}  // namespace velquora::store

#endif  // VELQUORA_KEY_FILE_H
