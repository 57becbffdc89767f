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
#include <memory>
#include <type_traits>

#include "function_ref.h"
#include "unique_fd.h"
#include "xml_wipe.h"

namespace velquora::store {

// The two key files, resolved against the store's directory at each
// operation.
inline constexpr char kPrivateKeyFile[] = "key_contents_prv.xml";
inline constexpr char kPublicKeyFile[] = "key_contents_pub.xml";

// The largest key file the store reads: some 20,000 records. Parsing costs
// memory several times the file's size (a 100 MB file of records takes
// three quarters of a gigabyte), so a larger file is treated as one that
// cannot be parsed, without reading it.
inline constexpr long kMaxKeyFileBytes = 4L << 20;

// Where a store's key files are. Every exported function works on the
// store of the process's current working directory, which is what a
// default-made Store names: every key file name is resolved against it when
// it is opened. The key-file mechanism takes the store as a parameter so
// that the directory can be made a setting of its own.
struct Store {};

// The outcome of a store operation inside the library; the exported
// functions turn it into their 0 (ok) or 1 (failed).
enum class StoreResult { ok, failed };

constexpr uint32_t to_code(StoreResult result) noexcept {
  return result == StoreResult::ok ? 0u : 1u;
}
constexpr StoreResult ok_if(bool ok) noexcept { return ok ? StoreResult::ok : StoreResult::failed; }

struct XmlDocFree {
  void operator()(xmlDoc* doc) const noexcept { free_doc_wiped(doc); }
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
  UniqueFd dir_fd_;
  UniqueFd file_fds_[2];
};

// Parses the key file `name` of `store` while the caller holds the store
// lock (the reference is the proof). Null when the file is missing or cannot
// be parsed: the caller reports that in its own words. The parse prints
// nothing, and the process's libxml2 error handlers are neither used nor
// changed.
XmlDocPtr parse_key_file(const Store& store, const char* name, const StoreLock& held);

// Parses the key file `name` of `store` with the store lock held around the
// parse only.
XmlDocPtr read_key_file(const Store& store, const char* name);

// What a reader's search of one key file came to: the file could not be
// parsed, it has no root element, or the search ran and found `value`.
enum class FileRead { unparsable, no_root, searched };
template <typename T>
struct Read {
  FileRead state;
  T value;
};

// The one way a reader looks into a key file: parses it under the store
// lock, releases the lock, and calls search(root) with the root element
// when there is one. The search's result comes back in `value`; for a file
// that cannot be parsed or has no root, `value` is `T{}`. The tree is
// released before this returns, so the search copies out what it needs.
template <typename Search, typename T = std::invoke_result_t<Search&, xmlNode&>>
Read<T> with_key_file(const Store& store, const char* name, Search&& search) {
  const XmlDocPtr doc = read_key_file(store, name);
  if (!doc) return {FileRead::unparsable, T{}};
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return {FileRead::no_root, T{}};
  return {FileRead::searched, search(*root)};
}

// Saves `doc` as the key file `name` of `store`, which it was parsed from,
// while the caller holds the store lock. The bytes are those xmlSaveFile
// would write. Temporary files left by an earlier writer that was killed are
// removed first. When no temporary file can be created beside the target
// because the process may not write that directory, the file is rewritten in
// place instead, and its old content put back if that fails. The key file
// must exist and be writable by the process: none is created. A document
// whose bytes exceed kMaxKeyFileBytes is not saved. False when the new
// content is not on disk; the old file is then unchanged.
bool save_key_file(const Store& store, xmlDoc& doc, const char* name,
                   const StoreLock& held) noexcept;

// How a writer reports the failures the transaction handles for it: the
// function name of its "[<name>] error: could not save file <file>" line,
// and the printf formats of the lines for a key file that is missing or
// cannot be parsed and for one without a root element. Each format takes
// one string: the key file's name, or, for the root line, `no_root_subject`
// when that is given (a line that names the record sought, not the file).
// A null format prints nothing: the caller names the cause in its own way.
struct Reporter {
  const char* name;
  const char* parse_line;
  const char* no_root_line;
  const char* no_root_subject = nullptr;
};

// What a writer's edit decided: whether to save the document, and the
// operation's result when the save (if any) succeeds.
enum class WriteBack { no, yes };
struct Change {
  WriteBack write_back;
  StoreResult result;
};

inline constexpr Change kUnchangedFailure{WriteBack::no, StoreResult::failed};
inline constexpr Change kWrittenBackFailure{WriteBack::yes, StoreResult::failed};
inline constexpr Change kSaved{WriteBack::yes, StoreResult::ok};

// How far a transaction came: the key file could not be parsed, it had no
// root element, or the edit ran and decided `write_back`. `result` is the
// edit's result, or failed when the edit did not run or the save failed.
enum class Reached { unparsable, no_root, edited };
struct Outcome {
  Reached reached;
  WriteBack write_back;
  StoreResult result;
};

// The edit of one key file: called with the root element of the parsed
// document (its `doc` is the document) while the store lock is held.
using Edit = FunctionRef<Change(xmlNode& root, const StoreLock& held)>;

// Runs one change of the key file `name` of `store` as a transaction: takes
// the store lock, parses the file, calls `edit` with its root element, saves
// the document when the edit asks for it, and releases document and lock on
// every path. A file that is missing or cannot be parsed, and one without a
// root element, get the reporter's line and a failed result without the edit
// being called. A failed save prints "[<reporter>] error: could not save file
// <name>" and makes the result failed.
Outcome change_key_file(const Store& store, const char* name, const Reporter& reporter, Edit edit);

}  // namespace velquora::store

#endif  // VELQUORA_KEY_FILE_H
