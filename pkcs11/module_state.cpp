#include "pkcs11/module_state.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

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

// The module of this process; null until first used, and again in a child
// process until it uses its own.
std::atomic<Module*> current_module{nullptr};

// While the module is not initialized the library's diagnostic lines go
// nowhere: the module's host owns standard output.
void discard_line(const char*, void*) {}

// A child process has one thread, a copy of the one that forked: the
// module's mutex and tables are as the parent's threads left them, perhaps
// held by a thread the child does not have. The child abandons that module
// without waiting for anything, and starts from a module of its own,
// uninitialized, at its first call. When no thread was inside the tables,
// the kept keys and session secrets of the copy are wiped first.
void start_afresh_in_child() noexcept {
  Module* inherited = current_module.load(std::memory_order_relaxed);
  current_module.store(nullptr, std::memory_order_relaxed);
  if (inherited == nullptr) return;
  velquora_set_message_handler(discard_line, nullptr);
  MessageLog::instance().after_fork_in_child();
  if (inherited->mutex.try_lock()) {
    inherited->state.kept_keys.clear();
    inherited->state.secrets.clear();
    inherited->state.sessions.clear();
  }
}

// At exit the kept keys are wiped, and nothing else: the module stays
// usable for exit handlers that run later, which read keys afresh. A
// mutex held at exit (by a thread exit interrupted) is not waited for.
void wipe_kept_keys_at_exit() noexcept {
  Module* m = current_module.load(std::memory_order_acquire);
  if (m == nullptr || !m->mutex.try_lock()) return;
  m->state.kept_keys.clear();
  m->mutex.unlock();
}

void register_process_handlers() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, start_afresh_in_child);
    std::atexit(wipe_kept_keys_at_exit);
    return true;
  }();
  static_cast<void>(registered);
}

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
CK_RV start(Held& held) {
  Module& m = held.module();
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
  s.generation = ++m.generations;
  std::vector<std::string> problems;
  if (!held.unlocked([&] { problems = store_problems(settings.config.store_directory); })) {
    return CKR_OK;  // finalized meanwhile by another thread
  }
  for (const std::string& line : problems) log.write(line.c_str());
  rescan(held);
  return CKR_OK;
}

}  // namespace

BusySession::BusySession(ModuleState& m, CK_SESSION_HANDLE handle)
    : m_(m), handle_(handle), generation_(m.generation) {
  m.sessions.at(handle).busy = true;
}

BusySession::~BusySession() {
  if (!m_.initialized || m_.generation != generation_) return;
  const auto it = m_.sessions.find(handle_);
  if (it != m_.sessions.end()) it->second.busy = false;
}

void Module::reset() noexcept {
  state.kept_keys.clear();
  // The handler points away from the log before it closes; a line already
  // on its way still finds the log, which outlives the state.
  velquora_set_message_handler(discard_line, nullptr);
  MessageLog::instance().close();
  state = ModuleState{};
}

Module& module() {
  Module* m = current_module.load(std::memory_order_acquire);
  if (m != nullptr) return *m;
  register_process_handlers();
  // Never deleted: see module_state.h.
  auto* fresh = new Module;
  if (current_module.compare_exchange_strong(m, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread's came first
  return *m;
}

CK_RV initialize(Held& held, const CK_C_INITIALIZE_ARGS* args) {
  const CK_RV checked = check_initialize_args(args);
  if (checked != CKR_OK) return checked;
  Module& m = held.module();
  if (m.state.initialized && m.state.initialized_by == ::getpid()) {
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  }
  m.reset();
  try {
    return start(held);
  } catch (...) {
    // A start that failed half-way leaves no half-initialized module.
    m.reset();
    throw;
  }
}

}  // namespace velquora::pkcs11
