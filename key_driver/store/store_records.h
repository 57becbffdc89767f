// The key store as its clients (the vqkey tool and the PKCS#11 module) see
// it: key records of the two key files, by uid, key name, handle and file,
// never the trees they are parsed into. Reads go through the store's reader
// (its lock, its parser settings, its record walk), writes through its
// transaction (its lock across processes, its handle allocation and its
// crash-safe save), so a client follows every rule the library follows.
// With the store's vocabulary (store.h) and its hex key text (hex_text.h)
// this is all a client includes of the store.
#ifndef VELQUORA_STORE_RECORDS_H
#define VELQUORA_STORE_RECORDS_H

#include <sys/types.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/function_ref.h"
#include "key_driver/store/hex_text.h"
#include "key_driver/store/store.h"

namespace velquora::store {

enum class KeyFileKind { private_file, public_file };

// kPrivateKeyFile or kPublicKeyFile.
const char* key_file_name(KeyFileKind file) noexcept;

// ---- Records -------------------------------------------------------------------

// How a record's fields are read from its child elements. A field's text is
// the text of the child's first node; a child without text gives none.
enum class FieldRule {
  // As the library's searches pair them: each field is the first child of
  // its name that has text, and the key name the first such child after the
  // uid's (a key name before the uid is not the one a lookup pairs with it).
  search,
  // Each field is the first child of its name, whatever it holds, and the
  // key name is found wherever it is.
  first_child,
};

// Bytes of a record's check value: the first bytes of SHA-256 of its key.
inline constexpr std::size_t kCheckValueBytes = 3;
using CheckValue = std::array<uint8_t, kCheckValueBytes>;

// One record as a client sees it. The key text itself is never kept: only
// its decoded length, (characters + 1) / 2, and its check value, which
// tells two keys apart without giving either away.
struct RecordView {
  KeyFileKind file = KeyFileKind::private_file;
  FieldRule rule = FieldRule::search;  // how the fields below were read
  std::optional<std::string> uid;
  std::optional<std::string> key_name;
  std::optional<std::string> handle;
  std::optional<std::size_t> key_bytes;
  std::optional<std::string> metadata;
  // The first kCheckValueBytes of SHA-256 of the key bytes, when the key
  // text is strict hex (not empty, of even length, hex digits only); the
  // key is decoded into wiped scratch for it.
  std::optional<CheckValue> check_value;
};

// Every record of one key file, with what the file's state is: missing, not
// readable (with the errno of the failed look), no regular file, or a file
// that does not parse. The state is looked at before the parse, and again
// after a parse that failed, since the file may have changed in between.
struct FileScan {
  KeyFileKind file = KeyFileKind::private_file;
  FileState state = FileState::missing;
  int error = 0;                    // errno of FileState::not_readable, when one was had
  std::vector<RecordView> records;  // document order; empty unless state is ok

  const char* name() const noexcept { return key_file_name(file); }
};

// The records of the key file `file` of `store`, read with FieldRule::search
// in the order of the library's record walk: every record below the root
// element, in document order, none inside another.
FileScan scan_key_file(const Store& store, KeyFileKind file);

// The record (uid, key_name) of the key file `file`, found with the
// library's own search (the first record whose uid child has the text `uid`
// and a later key_name child the text `key_name`), read with
// FieldRule::search.
struct Lookup {
  FileScan file;                     // its records are not collected
  std::optional<RecordView> record;  // none when the file is unusable
};
Lookup find_record(const Store& store, KeyFileKind file, const std::string& uid,
                   const std::string& key_name);

// A record's key text while visit_records holds the parsed file: it can be
// decoded into the caller's buffer and its form looked at; the text itself
// is never handed out.
class RecordKey {
 public:
  // Decodes the key into `out`, exactly `len` bytes, when the record's key
  // text is 2 * `len` hex digits; false, with `out` untouched, otherwise.
  bool read(uint8_t* out, std::size_t len) const noexcept;

  // Whether the record's key text is 2 * `len` hex digits, a key that read()
  // would decode into `len` bytes.
  bool has_length(std::size_t len) const noexcept;

  // Whether the record has key text and every character of it is a hex
  // digit, whatever its length.
  bool is_hex() const noexcept;

 private:
  friend struct RecordKeyOf;
  explicit RecordKey(const char* text) noexcept : text_(text) {}
  const char* text_;
};

using RecordVisit = FunctionRef<void(const RecordView& record, const RecordKey& key)>;

// A key file's status as far as a reader can tell whether it changed: the
// file (device and inode), its size, and its modification and change times.
struct KeyFileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};

bool same_stamp(const KeyFileStamp& a, const KeyFileStamp& b) noexcept;

// The stamp of the key file `file` of `store` now, its name resolved as every
// store operation resolves it (to the real file its links lead to), that
// file's own status; none when the name leads to no file.
std::optional<KeyFileStamp> stamp_key_file(const Store& store, KeyFileKind file);

// What a reader read of a key file: the stamp of the file, taken when it was
// opened, and the SHA-256 of its bytes as read. Two digests equal in sha256
// are of the same content, also where a save kept size and times within one
// tick of the file's timestamps.
struct KeyFileDigest {
  KeyFileStamp stamp;                 // as stamp_key_file gives it, of the file read
  std::array<uint8_t, 32> sha256{};   // SHA-256 of the file's bytes as read
};

// The digest of the key file `file` of `store` now: its bytes read exactly
// as a parse reads them (the same name resolution, trust rules, size limit,
// lock and open flags), hashed and never parsed. None when a parse would not
// read the file: it is missing, not trusted, no regular file, over the size
// limit or cannot be read. A digest equal in sha256 to the one a read gave
// tells that the file still holds what was read.
std::optional<KeyFileDigest> digest_key_file(const Store& store, KeyFileKind file);

// Calls visit(record, key) for every record of the key file `file` of
// `store`, in the order of scan_key_file, with the fields read by `rule`,
// while the parsed file is held (the store lock is not). A file that is
// missing or cannot be parsed has no records: false then, true when the
// file was read. With `read_digest`, the digest of the very bytes that were
// parsed, when the file was read.
bool visit_records(const Store& store, KeyFileKind file, FieldRule rule, RecordVisit visit,
                   KeyFileDigest* read_digest = nullptr);

// Reads the key of the record `seen` into `out`, exactly `len` bytes: the
// first record of the same file whose uid, key name and handle, read by
// seen.rule, are seen's, when its key text is 2 * `len` hex digits. `out` is
// the caller's wiped scratch: the key is decoded straight into it, and it may
// hold part of a key after a false return. With `read_from`, the stamp of the
// file the key was read from, taken when it was opened, before its bytes were
// read: a later stamp_key_file that differs tells the file is no longer that
// one. With `read_digest`, the stamp and the SHA-256 of the very bytes the key
// was parsed from: a later digest_key_file equal in sha256 tells the file
// still holds them. Both are set only on a true return.
bool read_record_key(const Store& store, const RecordView& seen, uint8_t* out, std::size_t len,
                     KeyFileStamp* read_from = nullptr, KeyFileDigest* read_digest = nullptr);

// Why the key file `file` of `store` is not used by any operation now: a
// symbolic link on the way to it, or the file itself, belongs to an account
// the store does not trust (docs/key_store.md, "Trust"), in the words of the
// line an operation prints for it. None when it is trusted, missing, no
// regular file, or cannot be looked at.
std::optional<std::string> untrusted_reason(const Store& store, KeyFileKind file);

// Whether the key file `file` of `store` is used only because its group is
// one of this process's and may write it (a group store): then every member
// of that group can replace the store's keys. False for a file trusted for
// its owner, one not used at all, and one that cannot be looked at.
bool trusted_through_group(const Store& store, KeyFileKind file);

// ---- Writes --------------------------------------------------------------------
//
// Each runs as one transaction of the store: the store lock, a parse, the
// decision, the save. `reporter` is the function name of the failure lines
// the transaction prints, "[<reporter>] error: could not save file <file>"
// when the lock cannot be taken or the save fails; a key file that is missing
// or cannot be parsed prints nothing, the caller names the cause.

enum class PutResult { added, replaced, exists, file_unusable, no_handle, not_saved };

struct Put {
  PutResult result;
  std::optional<std::string> handle;  // the record's handle, when added or replaced
};

// Puts a record whose key text the library's adder does not take (a raw
// public key X || Y of 128 hex characters) into the key file `file`: the
// record (uid, key_name, a new handle, key[, metadata]) laid out as the
// adder lays out its records, or, with `replace` and a record of (uid,
// key_name) there already, that record given the new key text and, when
// `record.metadata` is not null, the new metadata. The handle is allocated
// under the lock of the save. Refused (nothing written): a record of (uid,
// key_name) without `replace` (exists), no handle to be had (no_handle), a
// root element that cannot hold records or a change that ran out of memory
// (not_saved). A file that is missing or cannot be parsed, or a store that
// cannot be locked: file_unusable; a failed save: not_saved.
Put put_public_record(const Store& store, KeyFileKind file, const NewRecord& record, bool replace,
                      const char* reporter);

// A key pair's two records, added by add_key_pair_records.
struct NewKeyPair {
  const char* uid;
  const char* private_name;      // record of the private key file
  const char* private_key_hex;   // 64 hex characters
  const char* private_metadata;  // null or empty: no metadata child
  const char* public_name;       // null: no public record
  const char* public_key_hex;    // 128 hex characters (X || Y)
  const char* public_metadata;
};

enum class PairResult { added, name_taken, file_unusable, no_handle, not_saved };

struct AddedPair {
  PairResult result;
  std::optional<KeyFileKind> taken_in;  // name_taken: the file that has the name
  std::optional<std::string> private_handle, public_handle;  // when added
};

// Adds a key pair as one transaction: the record (uid, private_name, a new
// handle, private_key_hex[, private_metadata]) to the private key file and,
// when public_name is not null, (uid, public_name, another new handle,
// public_key_hex[, public_metadata]) to the public one, both laid out as the
// library's adder lays out a record, under one exclusive store lock and
// without the adder's wait. The handles come from the store's allocation,
// each distinct from every other handle of the store.
//
// Refused with nothing written: a record of (uid, private_name) in the
// private key file or of (uid, public_name) in the public one (name_taken,
// with the file); a file that is missing or cannot be parsed, or a store
// that cannot be locked (file_unusable); no handle to be had (no_handle);
// texts a key file cannot hold, key text of another length, or a root
// element that cannot hold records (not_saved). The private record is saved
// first: a public save that fails takes it out again, still under the lock,
// and the result is not_saved with neither record on disk. Only when that
// save fails too does the private record stay (a private key record alone
// is a complete key pair to the module); a line says so. `added` means both
// records are durable.
AddedPair add_key_pair_records(const Store& store, const NewKeyPair& pair, const char* reporter);

// What add_private_record came to, with the handle the new record got.
struct AddedRecord {
  StoreResult result;
  std::optional<std::string> handle;
};

// Adds the record (uid, key_name, a new handle, key_hex) of 64 hex characters
// to the private key file as add_nonvolatile_based_key does, with its lines,
// its refusal of a record of (uid, key_name) that is there, and its 5-second
// wait after the store lock is released.
AddedRecord add_private_record(const Store& store, const char* uid, const char* key_name,
                               const char* key_hex);

enum class DeleteResult { deleted, gone_or_changed, file_unusable, not_saved };

// Deletes the record `seen` only if it is still there as it was seen: the
// first record of seen.file whose uid, key name and handle, read by
// seen.rule, are seen's, looked for and deleted under one exclusive lock.
// A record that went, or whose handle now names another record, is not
// deleted (gone_or_changed, nothing written). A file that is missing or
// cannot be parsed, or a store that cannot be locked: file_unusable; a failed
// save: not_saved.
DeleteResult delete_record_if_same(const Store& store, const RecordView& seen,
                                   const char* reporter);

// Deletes the first record of the handle text `handle` as
// delete_key_by_handle does: in the volatile key tree, else the public key
// file, else the private one, with its lines. Whatever record holds that
// handle text then goes, whichever it is.
StoreResult delete_record_by_handle(const Store& store, const char* handle) noexcept;

// ---- The adder's wait --------------------------------------------------------------

// How the store's persistent adders wait, after the store lock is released:
// as sleep(3) does, returning the seconds left.
using WriterWait = unsigned (*)(unsigned seconds);

// Makes the adders wait through `wait` (a client that announces the wait,
// say) and returns the wait that was in place, for the caller to put back.
// Set while no store operation runs.
WriterWait set_writer_wait(WriterWait wait) noexcept;

}  // namespace velquora::store

#endif  // VELQUORA_STORE_RECORDS_H
