// The one way the key store touches a key file.
//
// Every store operation parses the key file it needs afresh, under the
// store lock, and owns the parsed document through an XmlDocPtr so that it
// is released on every path. Readers hold the lock around the parse alone
// (with_key_file) and then search their own tree without it; by default
// their lock is the process mutex only, since a save renames a complete new
// file over the old one. Writers run as one transaction (change_key_file):
// lock, parse, edit, save if the edit asks for it, unlock.
//
// A key file's name is resolved once per operation, to the real file its
// symbolic links lead to, each link followed only when it is trusted, and
// the file used only when it is (trust.h); from then on the operation works inside that
// file's directory, held open, and never follows a link again: the file is
// opened with O_NOFOLLOW there, and a save writes its temporary file there,
// gives it the owner, group, mode, ACL and extended attributes of the file
// that was parsed, syncs it, checks that the name still names the parsed
// file, renames it over that name and syncs the directory. After a crash the
// old file or the new one is there, never part of one; a save that cannot
// keep the file's access exactly as it was is refused, and so is a save of
// the private key file into a file that others may read.
//
// The lock across processes is flock() on the store's private key file
// itself (its real target, so stores that reach the same files through
// symbolic links share it): exclusive for writers, shared for readers only
// when saves in place are opted in, and never waited for longer than
// kStoreLockWaitMs; docs/key_store.md describes the protocol.
#ifndef VELQUORA_KEY_FILE_H
#define VELQUORA_KEY_FILE_H

#include <libxml/tree.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/function_ref.h"
#include "base/unique_fd.h"
#include "key_driver/store/store.h"
#include "key_driver/store/xml_wipe.h"

namespace velquora::store {

// The largest key file the store reads: some 20,000 records. Parsing costs
// memory several times the file's size (a 100 MB file of records takes
// three quarters of a gigabyte), so a larger file is treated as one that
// cannot be parsed, without reading it.
inline constexpr long kMaxKeyFileBytes = 4L << 20;

struct XmlDocFree {
  void operator()(xmlDoc* doc) const noexcept { free_doc_wiped(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

// How long a StoreLock waits for the lock across processes while another
// process holds it, in milliseconds. Any account that may read the locked key
// file can take a flock() on it and keep it, so no wait is unbounded: once
// this passes, the lock is not held (StoreLock::held() is false, and
// timed_out() true). Ten seconds outlasts every save the store makes.
inline constexpr long kStoreLockWaitMs = 10'000;

// Between tries for a lock another process holds, the wait pauses for
// kFirstLockPauseUs, doubling after each try up to kLongestLockPauseUs: a lock
// held for a moment is taken soon after its release, and one held for long
// costs some 20 tries a second.
inline constexpr long kFirstLockPauseUs = 1'000;
inline constexpr long kLongestLockPauseUs = 50'000;

// What a StoreLock takes besides the process mutex: nothing (`threads`,
// a reader's lock while saves are atomic renames), flock() LOCK_SH (a reader
// while saves in place are opted in) or LOCK_EX (a writer).
enum class LockMode { threads, shared, exclusive };

// Holds the store lock for its lifetime: unless `mode` is threads, the lock
// across processes, then the process-wide, non-recursive mutex. The order
// keeps a thread that waits for another process from holding up this
// process's readers, which take the mutex alone. A thread that holds it must
// not make another StoreLock.
//
// Across processes: flock() on the real target of the store's private key
// file (its public key file when there is no private one), opened read-only
// and re-checked after locking to be still the file its name names, since a
// save renames a new file over it. The kernel drops the lock when the holder
// dies. The lock is tried without blocking and tried again after short pauses
// (sys::calls().nanosleep) until kStoreLockWaitMs have passed on the
// monotonic clock (sys::calls().clock_gettime), counted from the first try
// that found it taken; the bound covers every try, the ones after an EINTR
// and after a rename too.
class StoreLock {
 public:
  explicit StoreLock(const Store& store = {}, LockMode mode = LockMode::exclusive) noexcept;
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // False when a key file exists but could not be locked (it cannot be read,
  // the system refused the lock, ENOLCK for one, or another process held it
  // for all of kStoreLockWaitMs): a writer must not go on. True when the lock
  // is held, when neither key file exists, and always for LockMode::threads.
  bool held() const noexcept { return held_; }

  // Whether the lock was not held because another process kept it for the
  // whole of kStoreLockWaitMs.
  bool timed_out() const noexcept { return timed_out_; }

  // Whether the store's name for the locked file still leads to the file
  // that was locked (or, when there was none, still to no key file at all).
  // A symbolic link on the way, re-pointed since, would make the operation
  // read or change another store's files under this store's lock: a parse
  // under the lock checks this once it has resolved its own name. True when
  // the lock is not held, and when no lock across processes was asked for.
  bool covers() const noexcept;

  // Whether `st`, of a file just opened by the name `name`, is the locked
  // file itself: then that name led to it, and covers() holds for it.
  bool is_locked_file(const char* name, const struct stat& st) const noexcept;

  // A save of the locked file renamed a new file over its name, while the
  // lock is still needed: the lock goes on as the lock of the new file,
  // locked through `fd` before the rename, and the old file's is let go.
  void hold_replaced(UniqueFd fd) noexcept;

  // Why the lock was not taken when a key file, or a link on the way to it,
  // is not trusted (trust.h); empty otherwise.
  const std::string& untrusted() const noexcept { return untrusted_; }

 private:
  bool take_across_processes(LockMode mode) noexcept;

  Store store_;
  std::string untrusted_;
  UniqueFd fd_;
  struct stat locked_ {};
  const char* name_ = nullptr;  // the key file locked, null when there was none
  bool across_processes_ = false;  // a flock() was asked for
  bool held_ = false;
  bool timed_out_ = false;
};

// A key file as a parse under the lock found it (FileState, store.h): a
// file over kMaxKeyFileBytes is not_readable.
struct Parsed {
  XmlDocPtr doc;  // null unless state is ok
  FileState state;
};

// Parses the key file `name` of `store` while the caller holds the store
// lock (the reference is the proof). Null when the file is missing or cannot
// be parsed: the caller reports that in its own words. The parse prints
// nothing, and the process's libxml2 error handlers are neither used nor
// changed.
Parsed parse_key_file(const Store& store, const char* name, const StoreLock& held);

// The SHA-256 of a key file's bytes as a reader read them.
using FileSha256 = std::array<uint8_t, 32>;

// Parses the key file `name` of `store` with the store lock held around the
// parse only: the process mutex, and, when saves in place are opted in
// (kInPlaceSavesVariable), the shared lock across processes, whose wait
// running out makes the file one that cannot be parsed (null). With
// `parsed_file`, a document comes with the status of the file it was parsed
// from, taken when that file was opened, before its bytes were read: a later
// status of the key file's name that differs from it in device, inode, size
// or times tells a reader that kept something of the document that the file
// is no longer the one it read. With `parsed_sha256`, a document comes with
// the SHA-256 of the very bytes it was parsed from.
XmlDocPtr read_key_file(const Store& store, const char* name, struct stat* parsed_file = nullptr,
                        FileSha256* parsed_sha256 = nullptr);

// Reads the key file `name` of `store` as read_key_file does (its name
// resolved once, the same trust rules, size limit, lock and open flags) and
// gives the status of the file read and the SHA-256 of its bytes, without
// parsing them. False when a parse would not read the file: it is missing,
// not trusted, no regular file, too large or cannot be read.
bool hash_key_file(const Store& store, const char* name, struct stat& read_file,
                   FileSha256& sha256);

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
// `parsed_file` and `parsed_sha256`, when given, receive what read_key_file
// gives them.
template <typename Search, typename T = std::invoke_result_t<Search&, xmlNode&>>
Read<T> with_key_file(const Store& store, const char* name, Search&& search,
                      struct stat* parsed_file = nullptr, FileSha256* parsed_sha256 = nullptr) {
  const XmlDocPtr doc = read_key_file(store, name, parsed_file, parsed_sha256);
  if (!doc) return {FileRead::unparsable, T{}};
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return {FileRead::no_root, T{}};
  return {FileRead::searched, search(*root)};
}

// The environment variable that lets a store whose directory refuses new
// files save by rewriting its key files in place: set to "1", a save that
// cannot create its temporary file, or cannot give it the key file's owner,
// group, mode or ACL exactly, rewrites the key file itself instead. Such a save is
// not crash-safe: a crash in the middle of it leaves a damaged file.
// A key file with a set-user-ID or set-group-ID bit is not rewritten by a
// process without CAP_FSETID, since its write would clear the bit.
inline constexpr char kInPlaceSavesVariable[] = "VELQUORA_IN_PLACE_SAVES";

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

// How far a transaction came: the store lock could not be taken, the key
// file could not be read, could not be parsed, had no root element, or the
// edit ran and decided `write_back`. `result` is the edit's result, or
// failed when the edit did not run or the save failed.
enum class Reached { not_locked, unreadable, unparsable, no_root, edited };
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
// every path. A file that is missing, cannot be read or cannot be parsed,
// and one without a root element, get the reporter's line and a failed
// result without the edit being called. A lock that cannot be taken and a
// failed save print "[<reporter>] error: could not save file <name>" and make
// the result failed; a save fails, with the old file in place, when the new
// content cannot be made durable (docs/key_store.md says what it keeps).
Outcome change_key_file(const Store& store, const char* name, const Reporter& reporter, Edit edit);

// A writer's decision with a result of its own: what the transaction is to
// do (`change`), and what the writer tells its caller once it is done
// (`decision`, a handle given, say, or which of its refusals applied).
template <typename Decision>
struct Decided {
  Change change;
  Decision decision;
};

// How far such a transaction came, and the edit's decision when it ran.
template <typename Decision>
struct DecidedOutcome {
  Outcome outcome;
  std::optional<Decision> decision;  // none unless outcome.reached is edited
};

template <typename Decision>
using DecidingEdit = FunctionRef<Decided<Decision>(xmlNode& root, const StoreLock& held)>;

// The same transaction for an edit that decides more than a Change: the
// decision comes back with the outcome, so that a writer's own result leaves
// the edit as its return value. Called as change_key_file<Decision>(...).
template <typename Decision>
DecidedOutcome<Decision> change_key_file(const Store& store, const char* name,
                                         const Reporter& reporter, DecidingEdit<Decision> edit) {
  DecidedOutcome<Decision> done{};
  done.outcome = change_key_file(store, name, reporter, [&](xmlNode& root, const StoreLock& held) {
    Decided<Decision> decided = edit(root, held);
    done.decision.emplace(std::move(decided.decision));
    return decided.change;
  });
  return done;
}

struct KeyFile;

// A writer's transaction over both key files: one exclusive store lock held
// from construction to destruction, under which the writer reads the files
// it changes (each parsed afresh), edits their trees and saves them, in the
// order it chooses. It prints the failure lines change_key_file prints for a
// client's reporter (nothing for a file that is missing or cannot be
// parsed); a save is change_key_file's save.
class KeyFileTransaction {
 public:
  // Takes the store lock; held() tells whether it was had, and a lock that
  // was not printed "[<reporter>] error: could not save file <private key
  // file>" (after the reason of a file that is not trusted).
  KeyFileTransaction(const Store& store, const char* reporter) noexcept;
  ~KeyFileTransaction();
  KeyFileTransaction(const KeyFileTransaction&) = delete;
  KeyFileTransaction& operator=(const KeyFileTransaction&) = delete;

  bool held() const noexcept { return held_; }
  const StoreLock& lock() const noexcept { return lock_; }

  // Reads and parses the key file `name` (kPrivateKeyFile or
  // kPublicKeyFile) afresh, dropping any tree of it read before: its root
  // element, or null when the lock is not held, the file is missing, not
  // trusted, cannot be read or parsed, or has no root element.
  xmlNode* read(const char* name);

  // The tree of `name` that read() gave, for the handle allocation to count.
  const xmlDoc* doc(const char* name) const noexcept;

  // Saves the tree of `name` as read() gave it and the writer changed it.
  // False, with the "could not save file" line, when it is not on disk. The
  // file saved is no longer the one read: a further change of it starts
  // with read() again.
  bool save(const char* name);

 private:
  int index_of(const char* name) const noexcept;
  void save_failed(const char* name) const noexcept;

  Store store_;
  const char* reporter_;
  StoreLock lock_;
  bool held_ = false;
  std::unique_ptr<KeyFile> files_[2];
};

// The status of the key file `name` of `store` now: the status of the real
// file its name leads to, the name being the one every operation resolves
// (key_file_path). False when the name leads to no file. Takes no lock: a save renames a whole new file
// over the name, so the status is the old file's or the new one's.
bool key_file_status(const Store& store, const char* name, struct stat& st) noexcept;

// Why the key file `name` of `store` would not be used now: a symbolic link
// on the way to it, or the file itself, that the store does not trust
// (trust.h). None when it is trusted, missing, no regular file, or cannot be
// looked at. Takes no lock and prints nothing.
std::optional<std::string> key_file_distrust(const Store& store, const char* name);

}  // namespace velquora::store

#endif  // VELQUORA_KEY_FILE_H
