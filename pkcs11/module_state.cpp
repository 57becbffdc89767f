#include "pkcs11/module_state.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <type_traits>

#include "pkcs11/store_diagnostics.h"
#include "pkcs11/token.h"
#include "velquora_messages.h"

namespace velquora::pkcs11 {
namespace {

constexpr char kStoreDirectoryVariable[] = "VELQUORA_STORE_DIR";
constexpr char kConfigFileVariable[] = "VELQUORA_PKCS11_CONF";
constexpr char kDefaultConfigFile[] = VELQUORA_PKCS11_DEFAULT_CONF;
constexpr char kDefaultStoreDirectory[] = VELQUORA_PKCS11_DEFAULT_STORE;

// reset() assigns a fresh state, which must not throw half-way.
static_assert(std::is_nothrow_move_assignable_v<ModuleState>);

// While the module is not initialized the library's diagnostic lines go
// nowhere: the module's host owns standard output.
void discard_line(const char*, void*) {}

CK_RV check_initialize_args(const CK_C_INITIALIZE_ARGS* args) {
  if (args == nullptr) return CKR_OK;
  if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                    (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
  if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
  // The module locks with the operating system's primitives only.
  if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0) return CKR_CANT_LOCK;
  return CKR_OK;
}

// Reads the settings, opens the log and reads the store, on a reset module.
// The environment is read through secure_getenv: in a host running with
// more privileges than its invoking user (set-user-ID, set-group-ID, file
// capabilities) neither variable counts, and the store is the configured or
// built-in one. The store's problems are told once, here.
CK_RV start(Module& m) {
  ModuleState& s = m.state;
  const ConfigResult settings =
      load_config(::secure_getenv(kStoreDirectoryVariable), ::secure_getenv(kConfigFileVariable),
                  kDefaultConfigFile, kDefaultStoreDirectory);
  MessageLog& log = MessageLog::instance();
  std::string error = settings.error;
  if (!settings.ok || !log.open(settings.config, error)) {
    report_config_error(error);
    return CKR_GENERAL_ERROR;
  }
  velquora_set_message_handler(MessageLog::handler, &log);
  s.directory = settings.config.store_directory;
  s.initialized = true;
  s.initialized_by = ::getpid();
  rescan(s);
  for (const std::string& line : store_problems(settings.config.store_directory)) {
    log.write(line.c_str());
  }
  return CKR_OK;
}

}  // namespace

void Module::reset() noexcept {
  state.kept_keys.clear();
  // The handler points away from the log before it closes; a line already
  // on its way still finds the log, which outlives the state.
  velquora_set_message_handler(discard_line, nullptr);
  MessageLog::instance().close();
  state = ModuleState{};
}

Module& module() {
  static Module m;
  return m;
}

CK_RV initialize(Module& m, const CK_C_INITIALIZE_ARGS* args) {
  const CK_RV checked = check_initialize_args(args);
  if (checked != CKR_OK) return checked;
  // A child process inherits its parent's module, sessions and kept keys
  // included, and must initialize it again: that starts it afresh.
  if (m.state.initialized && m.state.initialized_by == ::getpid()) {
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  }
  m.reset();
  try {
    return start(m);
  } catch (...) {
    // A start that failed half-way leaves no half-initialized module.
    m.reset();
    throw;
  }
}

}  // namespace velquora::pkcs11
