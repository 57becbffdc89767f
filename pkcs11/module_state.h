// The module's process-wide state: the one mutex that guards its tables,
// and what one initialisation holds (settings, slots, objects, sessions,
// logins, kept keys), which C_Finalize and every C_Initialize drop as a
// whole.
//
// The mutex guards the tables only. Work that may take long (reading the
// store, waiting for its lock, the curve arithmetic of a signature or a key
// pair) runs with the mutex released (Held::unlocked), on copies of what it
// needs, and its outcome goes back into the tables once the mutex is held
// again, if the module is still the initialisation that started it.
#ifndef VELQUORA_PKCS11_MODULE_STATE_H
#define VELQUORA_PKCS11_MODULE_STATE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "key_driver/store/store_records.h"
#include "pkcs11/digest_operation.h"
#include "pkcs11/kept_keys.h"
#include "pkcs11/module_config.h"
#include "pkcs11/object_attributes.h"
#include "pkcs11/pkcs11_api.h"
#include "pkcs11/sign_operation.h"
#include "pkcs11/store_objects.h"

namespace velquora::pkcs11 {

// The objects a search found, and how many of them C_FindObjects handed out.
struct FindState {
  std::vector<CK_OBJECT_HANDLE> found;
  std::size_t next = 0;
};

struct Session {
  CK_SLOT_ID slot;
  CK_FLAGS flags;
  std::optional<FindState> find;
  std::unique_ptr<SignOperation> sign;
  std::unique_ptr<SignOperation> verify;
  std::unique_ptr<DigestOperation> digest;
  // A call works on one of the session's operations with the module's
  // mutex released: the operation is out of its slot meanwhile, and another
  // call on its operations gets CKR_OPERATION_ACTIVE.
  bool busy = false;
};

enum class LoginState { none, user, so };

// Everything one initialisation of the module holds. A fresh value is the
// module before C_Initialize, so resetting means assigning one.
struct ModuleState {
  bool initialized = false;
  pid_t initialized_by = 0;  // the process that initialized the module
  // Tells this initialisation from every other one of the process: work
  // done with the mutex released is only taken into the tables of the
  // initialisation that started it.
  std::uint64_t generation = 0;
  // The store, set at C_Initialize (never the working directory).
  std::optional<std::string> directory;
  std::vector<std::string> slot_uids;    // slot kFirstSlot + i is slot_uids[i]
  std::set<std::string> present_uids;    // the uids of the latest scan
  std::map<std::string, CK_OBJECT_HANDLE> handle_of_identity;
  std::map<CK_OBJECT_HANDLE, StoreObject> objects;  // the latest scan's objects
  // Scans run with the mutex released and may end in any order: each takes
  // a number when it starts, and one is taken into the tables only when no
  // later one was. A write of the module's own sets scan_taken to
  // scans_started, so a scan that began before the write is not taken.
  std::uint64_t scans_started = 0;
  std::uint64_t scan_taken = 0;
  // The private key file as the latest scan read it, so that what the scan
  // took from it (the public points of private keys) serves while the file
  // still holds those bytes (kept_keys.h).
  std::optional<FileMark> private_file_at_scan;
  // What the latest scan found the private key file to be (token.cpp,
  // token_model): a token whose private key file exists but cannot be used
  // says so in its model.
  store::FileState private_file_state = store::FileState::missing;
  // The objects that went with a record another object's C_DestroyObject
  // deleted (an EC private key and its own public key are one record): a
  // client that destroys both objects of the pair it made gets CKR_OK for
  // the second one too.
  std::set<CK_OBJECT_HANDLE> destroyed_with_record;
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<SessionSecret>> secrets;  // session objects
  std::map<CK_SESSION_HANDLE, Session> sessions;
  std::map<CK_SLOT_ID, LoginState> logins;
  // Kept while sessions are open: wiped when the last one closes, when a
  // scan finds their record gone, and at reset.
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<KeptKey>> kept_keys;
  CK_SESSION_HANDLE next_session = 1;
  CK_OBJECT_HANDLE next_object = 1;

  store::Store store() const { return store_in(directory); }
};

struct Module {
  std::mutex mutex;  // guards the tables below; never held across slow work
  ModuleState state;
  std::uint64_t generations = 0;  // initialisations so far

  // Drops the state of the initialisation, if any: the kept keys are wiped
  // first, and the library's lines go nowhere again before the log
  // (MessageLog::instance(), which outlives every state) closes.
  void reset() noexcept;
};

// The module of this process. It lives as long as the process: it is never
// destroyed, so that a host's exit handler may still call any entry point.
// A child process starts from a module of its own, uninitialized (the fork
// handler of module_state.cpp).
Module& module();

// The module's mutex as an entry point holds it.
class Held {
 public:
  Held(Module& module, std::unique_lock<std::mutex>& lock) noexcept
      : module_(module), lock_(lock) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  ModuleState& state() noexcept { return module_.state; }
  Module& module() noexcept { return module_; }

  // Runs `work` with the mutex released and takes it again; true when the
  // module is then still the initialisation it was before. References into
  // the tables taken before do not outlive the call: look them up again.
  template <typename Work>
  bool unlocked(Work&& work) {
    const std::uint64_t generation = module_.state.generation;
    {
      const Relock relock(lock_);
      work();
    }
    return module_.state.initialized && module_.state.generation == generation;
  }

 private:
  struct Relock {
    explicit Relock(std::unique_lock<std::mutex>& lock) : lock(lock) { lock.unlock(); }
    ~Relock() { lock.lock(); }
    std::unique_lock<std::mutex>& lock;
  };
  Module& module_;
  std::unique_lock<std::mutex>& lock_;
};

// Marks a session busy for its lifetime (Session::busy), from a scope that
// holds the module's mutex at its start and at its end. Ends unmarked when
// the session went meanwhile, or the module with it.
class BusySession {
 public:
  BusySession(ModuleState& m, CK_SESSION_HANDLE handle);
  ~BusySession();
  BusySession(const BusySession&) = delete;
  BusySession& operator=(const BusySession&) = delete;

 private:
  ModuleState& m_;
  CK_SESSION_HANDLE handle_;
  std::uint64_t generation_;
};

// C_Initialize with the module's mutex held: checks the arguments, starts
// the module afresh from its settings and reads the store. An exception
// leaves the module reset, and goes on to the caller.
CK_RV initialize(Held& held, const CK_C_INITIALIZE_ARGS* args);

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_MODULE_STATE_H
