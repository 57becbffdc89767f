// The one way the key store touches a key file.
//
// Every store operation parses the key file it needs afresh, under the
// store's lock, and owns the parsed document through an XmlDocPtr so that it
// is released on every path. Readers hold the lock around the parse alone
// (read_key_file) and then search their own tree without it.
//
// Writers hold the lock from their parse until their save has completed:
//
//   StoreLock held;
//   XmlDocPtr doc = parse_key_file(name, held);
//   ... edit *doc ...
//   save (while `held` is still in scope)
//
// The save side belongs here as well, next to the parse, so that both obey
// the same rules; it is added together with the first operation that
// changes a key file. A save must never rewrite the file in place: it writes
// a temporary file in the directory of the target, gives it the old file's
// mode and owner, syncs it, renames it over the target and syncs the
// directory. StoreLock is also where a lock against other processes joins
// the process mutex.
#ifndef VELQUORA_KEY_FILE_H
#define VELQUORA_KEY_FILE_H

#include <libxml/tree.h>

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

// Holds the store's process-wide, non-recursive mutex for its lifetime. A
// thread that holds it must not make another StoreLock.
class StoreLock {
 public:
  StoreLock() noexcept;
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
};

// Parses the key file `name` while the caller holds the store lock (the
// reference is the proof). Null when the file is missing or cannot be
// parsed: the caller reports that in its own words. The parse prints
// nothing, and the process's libxml2 error handlers are neither used nor
// changed.
XmlDocPtr parse_key_file(const char* name, const StoreLock& held);

// Parses the key file `name` with the store lock held around the parse only.
XmlDocPtr read_key_file(const char* name);

}  // namespace velquora::store

#endif  // VELQUORA_KEY_FILE_H
