// The store lock and the two ways through a key file: a reader's parse and
// a writer's transaction.
#include "key_driver/store/key_file.h"

#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/messages.h"
#include "base/unique_fd.h"
#include "key_driver/store/key_file_io.h"
#include "key_driver/store/system_calls.h"
#include "key_driver/store/trust.h"

namespace velquora::store {
namespace {

// Serialises every parse and save of a key file among the threads of the
// process. Not recursive; never destroyed.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

// A child forked while another thread of the parent held the mutex would
// inherit it locked, with no thread of its own to unlock it, and hang at its
// first store call. The child has one thread, so it starts with a fresh
// mutex instead, taken without waiting for the old one.
void fresh_lock_in_child() noexcept {
  const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  lock = fresh;
}

// Registered once, when the library is loaded: this object holds the mutex,
// so it is part of every program that can take it.
[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, fresh_lock_in_child);

enum class Locked { yes, no_file, failed, timed_out };

constexpr long long kNsPerMs = 1'000'000;
constexpr long long kNsPerUs = 1'000;
constexpr long long kNsPerSecond = 1'000'000'000;

// The bounded wait of one StoreLock for its lock across processes. The
// deadline is set by the first try that finds the lock taken, so a lock that
// is free costs no look at the clock.
class LockWait {
 public:
  enum class Try { locked, failed, timed_out };

  // Takes flock(fd, operation) without blocking, trying again after a pause
  // while another process holds it, until the deadline has passed.
  Try lock(int fd, int operation) noexcept {
    for (;;) {
      if (sys::calls().flock(fd, operation | LOCK_NB) == 0) return Try::locked;
      const int error = errno;
      if (error != EWOULDBLOCK && error != EINTR) return Try::failed;
      long long now = 0;
      if (!monotonic_ns(now)) return Try::failed;
      if (deadline_ns_ < 0) deadline_ns_ = now + kStoreLockWaitMs * kNsPerMs;
      if (now >= deadline_ns_) return Try::timed_out;
      // A signal ends a try, not the wait: try again at once.
      if (error == EINTR) continue;
      pause(std::min(pause_ns_, deadline_ns_ - now));
      pause_ns_ = std::min(pause_ns_ * 2, kLongestLockPauseUs * kNsPerUs);
    }
  }

 private:
  static bool monotonic_ns(long long& out) noexcept {
    struct timespec now {};
    if (sys::calls().clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    out = static_cast<long long>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
    return true;
  }

  // A pause cut short by a signal is not resumed: the next try comes early,
  // and the clock still bounds the wait.
  static void pause(long long ns) noexcept {
    struct timespec length {};
    length.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
    length.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    (void)sys::calls().nanosleep(&length, nullptr);
  }

  long long deadline_ns_ = -1;  // none yet
  long long pause_ns_ = kFirstLockPauseUs * kNsPerUs;
};

// Locks the key file `name` of `store`: its real target, re-checked after
// locking to be still the file the name names (a save renames a new file
// over it, and a lock won on the old file protects nothing). Every try, in
// every round, waits within the one deadline of `wait`.
//
// A link on the way, or a file, that is not trusted (trust.h) is not locked:
// failed, its reason in `untrusted`.
Locked lock_key_file(const Store& store, const char* name, int operation, LockWait& wait,
                     UniqueFd& out, struct stat& out_st, std::string& untrusted) noexcept {
  // Each round trip means another writer renamed a new file over the name
  // (or a file came and went) meanwhile; a name that never settles is an
  // attack or a broken store, and gets no lock.
  constexpr int kMaxRounds = 1000;
  for (int round = 0; round < kMaxRounds; ++round) {
    Place place;
    Located located = Located::failed;
    try {
      located = locate(store, name, place);
      if (located == Located::failed) untrusted = std::move(place.untrusted);
    } catch (const std::bad_alloc&) {
      return Locked::failed;
    }
    switch (located) {
      case Located::yes:
        break;
      case Located::missing:
        return Locked::no_file;
      case Located::failed:
        return Locked::failed;
    }
    UniqueFd fd(sys::calls().openat(place.dir.get(), place.base.c_str(), kOpenForReading, 0));
    if (!fd) {
      if (errno == ENOENT) continue;  // renamed away meanwhile: resolve again
      return Locked::failed;
    }
    struct stat locked {};
    if (sys::calls().fstat(fd.get(), &locked) != 0) return Locked::failed;
    if (S_ISREG(locked.st_mode)) {
      try {
        if (std::optional<std::string> why = opened_file_distrust(store, name, locked)) {
          untrusted = std::move(*why);
          return Locked::failed;
        }
      } catch (const std::bad_alloc&) {
        return Locked::failed;
      }
    }
    switch (wait.lock(fd.get(), operation)) {
      case LockWait::Try::locked:
        break;
      case LockWait::Try::failed:
        return Locked::failed;
      case LockWait::Try::timed_out:
        return Locked::timed_out;
    }
    struct stat now {};
    if (sys::calls().fstatat(place.dir.get(), place.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(now, locked)) {
      out = std::move(fd);
      out_st = locked;
      return Locked::yes;
    }
    sys::calls().flock(fd.get(), LOCK_UN);
  }
  return Locked::failed;
}

}  // namespace

// The lock across processes is taken before the process mutex: a thread
// that waits for another process's lock holds up no other thread of this
// process meanwhile, not even a reader, which takes the mutex alone.
StoreLock::StoreLock(const Store& store, LockMode mode) noexcept : store_(store) {
  held_ = take_across_processes(mode);
  pthread_mutex_lock(&lock);
}

bool StoreLock::take_across_processes(LockMode mode) noexcept {
  if (mode == LockMode::threads) return true;
  across_processes_ = true;
  const int operation = mode == LockMode::exclusive ? LOCK_EX : LOCK_SH;
  LockWait wait;
  // The private key file is the lock; a store without one locks its public
  // key file, and a store without either has nothing to protect.
  for (const char* name : {kPrivateKeyFile, kPublicKeyFile}) {
    switch (lock_key_file(store_, name, operation, wait, fd_, locked_, untrusted_)) {
      case Locked::yes:
        name_ = name;
        return true;
      case Locked::failed:
        return false;
      case Locked::timed_out:
        timed_out_ = true;
        return false;
      case Locked::no_file:
        break;
    }
  }
  return true;
}

StoreLock::~StoreLock() {
  // LOCK_UN releases the lock even if a forked child still shares the
  // descriptor.
  if (fd_) sys::calls().flock(fd_.get(), LOCK_UN);
  fd_.reset();
  pthread_mutex_unlock(&lock);
}

bool StoreLock::covers() const noexcept {
  if (!held_ || !across_processes_) return true;
  try {
    Place place;
    if (name_ == nullptr) {
      return locate(store_, kPrivateKeyFile, place) == Located::missing &&
             locate(store_, kPublicKeyFile, place) == Located::missing;
    }
    if (locate(store_, name_, place) != Located::yes) return false;
    struct stat now {};
    return sys::calls().fstatat(place.dir.get(), place.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) ==
               0 &&
           same_file(now, locked_);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void StoreLock::hold_replaced(UniqueFd fd) noexcept {
  struct stat now {};
  if (!fd || sys::calls().fstat(fd.get(), &now) != 0) return;
  if (fd_) sys::calls().flock(fd_.get(), LOCK_UN);
  fd_ = std::move(fd);
  locked_ = now;
}

bool StoreLock::is_locked_file(const char* name, const struct stat& st) const noexcept {
  return held_ && name_ != nullptr && std::strcmp(name, name_) == 0 && same_file(st, locked_);
}

namespace {

// Reads the key file `name` of `store` under `held`: false when the store's
// names, resolved again for this read, no longer lead to the files the lock
// is on, and what was read belongs to another store.
// Whether what was read into `file` under `held` is this store's: the
// locked file itself, or a file the store's names still lead to.
bool covered_by(const char* name, const StoreLock& held, const KeyFile& file) noexcept {
  // Reading the locked file itself proves its name still leads there.
  if (file.opened.fd && held.is_locked_file(name, file.opened.st)) return true;
  return held.covers();
}

bool read_locked(const Store& store, const char* name, const StoreLock& held, KeyFile& file,
                 FileSha256* sha256 = nullptr) {
  read_key_file_into(store, name, file, sha256);
  return covered_by(name, held, file);
}

Parsed parse_locked(const Store& store, const char* name, const StoreLock& held,
                    struct stat* parsed_file, FileSha256* parsed_sha256) {
  try {
    KeyFile file;
    // Another store's file may hold any handle and any record: unknown.
    if (!read_locked(store, name, held, file, parsed_sha256)) {
      return {nullptr, FileState::not_readable};
    }
    if (parsed_file != nullptr && file.parsed.doc) *parsed_file = file.opened.st;
    return std::move(file.parsed);
  } catch (const std::bad_alloc&) {
    // Out of memory: the file's records are not known.
    return {nullptr, FileState::not_readable};
  }
}

}  // namespace

Parsed parse_key_file(const Store& store, const char* name, const StoreLock& held) {
  return parse_locked(store, name, held, nullptr, nullptr);
}

namespace {

// The lock a reader takes around its read: the process mutex, and the
// shared lock across processes while saves in place are opted in.
LockMode reader_lock_mode() noexcept {
  return in_place_saves_enabled() ? LockMode::shared : LockMode::threads;
}

}  // namespace

XmlDocPtr read_key_file(const Store& store, const char* name, struct stat* parsed_file,
                        FileSha256* parsed_sha256) {
  // A save replaces a key file by renaming a complete new one over it, so a
  // read sees the old file or the new one: a reader needs no lock across
  // processes, and waits for none another account may hold. Only a rewrite
  // in place can be seen half done; with those opted in, a reader takes the
  // shared lock, and one that waited for it in vain knows nothing of the
  // file. A reader refused the lock otherwise (it may not read the private
  // key file, ENOLCK) reads all the same.
  const StoreLock held(store, reader_lock_mode());
  if (held.timed_out()) return nullptr;
  return parse_locked(store, name, held, parsed_file, parsed_sha256).doc;
}

bool hash_key_file(const Store& store, const char* name, struct stat& read_file,
                   FileSha256& sha256) {
  // The reader's lock, as read_key_file takes it.
  const StoreLock held(store, reader_lock_mode());
  if (held.timed_out()) return false;
  try {
    KeyFile file;
    if (!hash_key_file_read(store, name, file, sha256) || !covered_by(name, held, file)) {
      return false;
    }
    read_file = file.opened.st;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

namespace {

// Why the private key file, as `file` was read, may not take a save: it is
// the public key file, however its name reached it, or others may read it.
// A save of the public key file is never refused here.
std::optional<std::string> private_save_refusal(const Store& store, const char* name,
                                                const KeyFile& file) {
  if (std::strcmp(name, kPrivateKeyFile) != 0) return std::nullopt;
  struct stat public_file {};
  const bool has_public = key_file_status(store, kPublicKeyFile, public_file);
  return private_save_distrust(name, file.opened.fd.get(), file.opened.st,
                               has_public ? &public_file : nullptr);
}

}  // namespace

Outcome change_key_file(const Store& store, const char* name, const Reporter& reporter, Edit edit) {
  const auto save_failed = [&] {
    velquora::say("[%s] error: could not save file %s\n", reporter.name, name);
  };
  const StoreLock held(store, LockMode::exclusive);
  if (!held.held()) {
    if (!held.untrusted().empty()) velquora::say("%s\n", held.untrusted().c_str());
    save_failed();
    return {Reached::not_locked, WriteBack::no, StoreResult::failed};
  }
  KeyFile file;
  bool covered = false;
  try {
    covered = read_locked(store, name, held, file);
  } catch (const std::bad_alloc&) {
    covered = true;
    file.parsed = {nullptr, FileState::not_readable};
  }
  if (!covered) {
    save_failed();
    return {Reached::not_locked, WriteBack::no, StoreResult::failed};
  }
  // Not trusted: its reason is said, and a writer does not write there.
  if (!file.untrusted.empty()) {
    save_failed();
    return {Reached::unreadable, WriteBack::no, StoreResult::failed};
  }
  if (file.parsed.state != FileState::ok) {
    if (reporter.parse_line != nullptr) velquora::say(reporter.parse_line, name);
    const Reached reached =
        file.parsed.state == FileState::not_readable ? Reached::unreadable : Reached::unparsable;
    return {reached, WriteBack::no, StoreResult::failed};
  }
  xmlDoc& doc = *file.parsed.doc;
  xmlNode* root = xmlDocGetRootElement(&doc);
  if (root == nullptr) {
    if (reporter.no_root_line != nullptr) {
      velquora::say(reporter.no_root_line,
                    reporter.no_root_subject != nullptr ? reporter.no_root_subject : name);
    }
    return {Reached::no_root, WriteBack::no, StoreResult::failed};
  }
  const Change change = edit(*root, held);
  if (change.write_back == WriteBack::no) return {Reached::edited, WriteBack::no, change.result};
  bool saved = false;
  try {
    if (std::optional<std::string> why = private_save_refusal(store, name, file)) {
      velquora::say("%s\n", why->c_str());
      save_failed();
      return {Reached::edited, WriteBack::yes, StoreResult::failed};
    }
    saved = save_document(store, doc, file);
  } catch (const std::bad_alloc&) {
    saved = false;
  }
  if (!saved) {
    save_failed();
    return {Reached::edited, WriteBack::yes, StoreResult::failed};
  }
  return {Reached::edited, WriteBack::yes, change.result};
}

KeyFileTransaction::KeyFileTransaction(const Store& store, const char* reporter) noexcept
    : store_(store), reporter_(reporter), lock_(store, LockMode::exclusive), held_(lock_.held()) {
  if (held_) return;
  if (!lock_.untrusted().empty()) velquora::say("%s\n", lock_.untrusted().c_str());
  save_failed(kPrivateKeyFile);
}

KeyFileTransaction::~KeyFileTransaction() = default;

int KeyFileTransaction::index_of(const char* name) const noexcept {
  return std::strcmp(name, kPrivateKeyFile) == 0 ? 0 : 1;
}

void KeyFileTransaction::save_failed(const char* name) const noexcept {
  velquora::say("[%s] error: could not save file %s\n", reporter_, name);
}

xmlNode* KeyFileTransaction::read(const char* name) {
  std::unique_ptr<KeyFile>& slot = files_[index_of(name)];
  slot.reset();
  if (!held_) return nullptr;
  std::unique_ptr<KeyFile> file;
  bool covered = false;
  try {
    file = std::make_unique<KeyFile>();
    covered = read_locked(store_, name, lock_, *file);
  } catch (const std::bad_alloc&) {
    // Out of memory: the file's records are not known.
    return nullptr;
  }
  // Another store's file, or one that is not trusted, is not written.
  if (!covered || !file->untrusted.empty()) {
    save_failed(name);
    return nullptr;
  }
  if (file->parsed.state != FileState::ok) return nullptr;
  xmlNode* root = xmlDocGetRootElement(file->parsed.doc.get());
  if (root == nullptr) return nullptr;
  slot = std::move(file);
  return root;
}

const xmlDoc* KeyFileTransaction::doc(const char* name) const noexcept {
  const std::unique_ptr<KeyFile>& file = files_[index_of(name)];
  return file ? file->parsed.doc.get() : nullptr;
}

bool KeyFileTransaction::save(const char* name) {
  KeyFile* file = files_[index_of(name)].get();
  if (file == nullptr || !file->parsed.doc) return false;
  bool saved = false;
  try {
    if (std::optional<std::string> why = private_save_refusal(store_, name, *file)) {
      velquora::say("%s\n", why->c_str());
      save_failed(name);
      return false;
    }
    // The lock is on the file this save replaces: it moves to the new one,
    // so that the rest of the transaction still holds the store.
    UniqueFd locked_new;
    const bool replaces_lock = lock_.is_locked_file(name, file->opened.st);
    saved = save_document(store_, *file->parsed.doc, *file, replaces_lock ? &locked_new : nullptr);
    // Also after a failed sync of the directory: the new file is in place.
    if (locked_new) lock_.hold_replaced(std::move(locked_new));
  } catch (const std::bad_alloc&) {
    saved = false;
  }
  if (!saved) save_failed(name);
  return saved;
}

bool key_file_status(const Store& store, const char* name, struct stat& st) noexcept {
  try {
    // The module takes this look before every operation, so it is one
    // system call: stat() of the name every operation starts from, its links
    // followed by the kernel to the same real file that resolve() finds one
    // component at a time (realpath() would cost a call for each).
    return sys::calls().fstatat(AT_FDCWD, key_file_path(store, name).c_str(), &st, 0) == 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace velquora::store
