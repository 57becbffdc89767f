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

// Whether this thread holds `lock`.
thread_local bool holding_lock = false;

// A child process has one thread, the one that called fork(): `lock` may be
// held by a thread the child does not have, which would never let it go. The
// child starts with the lock free, unless the forking thread holds it itself
// and will let it go in the child as in the parent.
void free_lock_in_child() noexcept {
  if (!holding_lock) pthread_mutex_init(&lock, nullptr);
}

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

StoreLock::StoreLock(const Store& store, LockMode mode) noexcept : store_(store) {
  static const int fork_handler = pthread_atfork(nullptr, nullptr, free_lock_in_child);
  static_cast<void>(fork_handler);
  pthread_mutex_lock(&lock);
  holding_lock = true;
  held_ = true;
  if (mode == LockMode::threads) return;
  across_processes_ = true;
  const int operation = mode == LockMode::exclusive ? LOCK_EX : LOCK_SH;
  LockWait wait;
  // The private key file is the lock; a store without one locks its public
  // key file, and a store without either has nothing to protect.
  for (const char* name : {kPrivateKeyFile, kPublicKeyFile}) {
    switch (lock_key_file(store, name, operation, wait, fd_, locked_, untrusted_)) {
      case Locked::yes:
        name_ = name;
        return;
      case Locked::failed:
        held_ = false;
        return;
      case Locked::timed_out:
        held_ = false;
        timed_out_ = true;
        return;
      case Locked::no_file:
        break;
    }
  }
}

StoreLock::~StoreLock() {
  // LOCK_UN releases the lock even if a forked child still shares the
  // descriptor.
  if (fd_) sys::calls().flock(fd_.get(), LOCK_UN);
  fd_.reset();
  holding_lock = false;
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

bool StoreLock::is_locked_file(const char* name, const struct stat& st) const noexcept {
  return held_ && name_ != nullptr && std::strcmp(name, name_) == 0 && same_file(st, locked_);
}

namespace {

// Reads the key file `name` of `store` under `held`: false when the store's
// names, resolved again for this read, no longer lead to the files the lock
// is on, and what was read belongs to another store.
bool read_locked(const Store& store, const char* name, const StoreLock& held, KeyFile& file) {
  read_key_file_into(store, name, file);
  // Reading the locked file itself proves its name still leads there.
  if (file.opened.fd && held.is_locked_file(name, file.opened.st)) return true;
  return held.covers();
}

Parsed parse_locked(const Store& store, const char* name, const StoreLock& held,
                    struct stat* parsed_file) {
  try {
    KeyFile file;
    // Another store's file may hold any handle and any record: unknown.
    if (!read_locked(store, name, held, file)) return {nullptr, FileState::not_readable};
    if (parsed_file != nullptr && file.parsed.doc) *parsed_file = file.opened.st;
    return std::move(file.parsed);
  } catch (const std::bad_alloc&) {
    // Out of memory: the file's records are not known.
    return {nullptr, FileState::not_readable};
  }
}

}  // namespace

Parsed parse_key_file(const Store& store, const char* name, const StoreLock& held) {
  return parse_locked(store, name, held, nullptr);
}

XmlDocPtr read_key_file(const Store& store, const char* name, struct stat* parsed_file) {
  // A save replaces a key file by renaming a complete new one over it, so a
  // read sees the old file or the new one: a reader needs no lock across
  // processes, and waits for none another account may hold. Only a rewrite
  // in place can be seen half done; with those opted in, a reader takes the
  // shared lock, and one that waited for it in vain knows nothing of the
  // file. A reader refused the lock otherwise (it may not read the private
  // key file, ENOLCK) reads all the same.
  const StoreLock held(store, in_place_saves_enabled() ? LockMode::shared : LockMode::threads);
  if (held.timed_out()) return nullptr;
  return parse_locked(store, name, held, parsed_file).doc;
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
