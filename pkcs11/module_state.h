// The module's process-wide state: the one mutex every entry point takes,
// and what one initialisation holds (settings, slots, objects, sessions,
// logins, kept keys), which C_Finalize and every C_Initialize
// drop as a whole.
#ifndef VELQUORA_PKCS11_MODULE_STATE_H
#define VELQUORA_PKCS11_MODULE_STATE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/wiped_bytes.h"
#include "ecc/p256_point.h"
#include "key_driver/store/store_records.h"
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
};

enum class LoginState { none, user, so };

// The key bytes an operation read for an object, with the status of the key
// file they were read from (token.cpp, read_object_key).
struct KeptKey {
  struct stat file {};
  WipedBytes<ecc::kRawPublicKeyBytes> bytes;
  std::size_t len = 0;
};

// Everything one initialisation of the module holds. A fresh value is the
// module before C_Initialize, so resetting means assigning one.
struct ModuleState {
  bool initialized = false;
  pid_t initialized_by = 0;              // the process that initialized the module
  std::optional<std::string> directory;  // the store, set at C_Initialize (never the working
                                         // directory)
  std::vector<std::string> slot_uids;    // slot kFirstSlot + i is slot_uids[i]
  std::set<std::string> present_uids;    // the uids of the latest scan
  std::map<std::string, CK_OBJECT_HANDLE> handle_of_identity;
  std::map<CK_OBJECT_HANDLE, StoreObject> objects;  // the latest scan's objects
  // The status of the private key file taken just before the latest scan
  // read it; none unless the file had then stood unchanged long enough that
  // any later change shows in its status (token.cpp, settled).
  std::optional<struct stat> private_file_at_scan;
  // What the latest scan found the private key file to be (token.cpp,
  // token_model): a token whose private key file exists but cannot be used
  // says so in its model.
  store::FileState private_file_state = store::FileState::missing;
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<SessionSecret>> secrets;  // session objects
  std::map<CK_SESSION_HANDLE, Session> sessions;
  std::map<CK_SLOT_ID, LoginState> logins;
  // Kept while sessions are open: wiped when the last one closes, and at reset.
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<KeptKey>> kept_keys;
  CK_SESSION_HANDLE next_session = 1;
  CK_OBJECT_HANDLE next_object = 1;

  store::Store store() const { return {directory ? directory->c_str() : nullptr}; }
};

struct Module {
  std::mutex mutex;  // serialises every entry point; outlives every state
  ModuleState state;

  // Drops the state of the initialisation, if any: the kept keys are wiped
  // first, and the library's lines go nowhere again before the log
  // (MessageLog::instance(), which outlives every state) closes.
  void reset() noexcept;
};

Module& module();

// C_Initialize under the module mutex: checks the arguments, starts the
// module afresh from its settings and reads the store. An exception leaves
// the module reset, and goes on to the caller.
CK_RV initialize(Module& m, const CK_C_INITIALIZE_ARGS* args);

}  // namespace velquora::pkcs11

#endif  // VELQUORA_PKCS11_MODULE_STATE_H
