// The PKCS#11 module inside a host process that does what hosts do: exit
// handlers that still call it, fork() while other threads sign, many threads
// signing at once, another process keeping the store's lock, and another
// writer changing the store while the module destroys an object. The module
// is loaded with dlopen and reached through its function list, on a fixture
// store in a fresh directory named by VELQUORA_STORE_DIR; OpenSSL checks
// the signatures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ecc/test_support.h"
#include "exit_host_command.h"
#include "key_driver/store/store.h"
#include "key_driver/store/store_records.h"
#include "pkcs11/find_object.h"
#include "pkcs11/load_module.h"
#include "support/p256_peer.h"
#include "velquora_messages.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ecc_test::Bytes;
using ecc_test::hex;

constexpr char kUid[] = "0123456789abcdef0123456789abcdef";
constexpr int kKeys = 8;  // ecdsa_prv_k0 .. ecdsa_prv_k7, handles 11 .. 18

// How long a key file must stand unchanged before the module keeps a key
// read from it (docs/pkcs11.md), with a margin.
constexpr auto kSettle = std::chrono::milliseconds(3300);

std::string rec(const std::string& name, const std::string& handle, const std::string& key) {
  return "  <key_content><uid>" + std::string(kUid) + "</uid><key_name>" + name +
         "</key_name><handle>" + handle + "</handle><key>" + key + "</key></key_content>\n";
}

std::string key_file(const std::string& records) {
  return "<?xml version=\"1.0\"?>\n<keys>\n" + records + "</keys>\n";
}

std::string key_name(int i) { return "ecdsa_prv_k" + std::to_string(i); }

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits for `pid` at most `bound`, polling; a child still running then is
// killed. The wait status, or -1 when the child had to be killed.
int wait_bounded(pid_t pid, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

std::string describe(int status) {
  if (status == -1) return "killed after the bound";
  if (status == -2) return "waitpid failed";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Busy for `span`, without giving up the processor.
void spin_for(std::chrono::microseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
  }
}

struct Signed {
  Bytes pub;  // the key's X || Y
  Bytes data;
  Bytes signature;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p11 = module_functions();
    ASSERT_NE(nullptr, p11) << dlerror();
    dir = fs::temp_directory_path() /
          ("velquora-p11-host-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (int i = 0; i < kKeys; ++i) keys.push_back(p256peer::generate());
    exit_key = p256peer::generate();
    write_store(private_records(), "");
    ASSERT_EQ(0, ::setenv("VELQUORA_STORE_DIR", dir.c_str(), 1));
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
  }

  void TearDown() override {
    if (p11 != nullptr) p11->C_Finalize(nullptr);
    ::unsetenv("VELQUORA_STORE_DIR");
    ::unsetenv("VELQUORA_IN_PLACE_SAVES");
    fs::remove_all(dir);
  }

  std::string private_records() const {
    std::string records;
    for (int i = 0; i < kKeys; ++i) records += rec(key_name(i), std::to_string(11 + i), hex(keys[i].priv));
    return records + rec("ecdsa_prv_exit", "20", hex(exit_key.priv));
  }

  // Each file is written beside its name and renamed over it, as the store
  // saves, so that a reader sees the old file or the new one. The private key
  // file is 0600, as a store keeps it.
  void write_store(const std::string& prv_records, const std::string& pub_records) {
    write_file("key_contents_prv.xml", key_file(prv_records), fs::perms::owner_read | fs::perms::owner_write);
    write_file("key_contents_pub.xml", key_file(pub_records),
               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                   fs::perms::others_read);
  }

  void write_file(const std::string& name, const std::string& text, fs::perms perms) {
    const fs::path part = dir / (name + ".part");
    std::ofstream(part) << text;
    fs::permissions(part, perms, fs::perm_options::replace);
    fs::rename(part, dir / name);
  }

  CK_SLOT_ID slot() {
    CK_SLOT_ID list[8];
    CK_ULONG n = 8;
    EXPECT_EQ(CKR_OK, p11->C_GetSlotList(CK_TRUE, list, &n));
    EXPECT_EQ(1u, n);
    return n > 0 ? list[0] : 0;
  }

  CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION) {
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(CKR_OK, p11->C_OpenSession(slot(), flags, nullptr, nullptr, &session));
    return session;
  }

  CK_OBJECT_HANDLE object(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls, const std::string& label) {
    return find_one_object(p11, session, cls, label);
  }

  CK_OBJECT_HANDLE private_key(CK_SESSION_HANDLE session, int i) {
    return object(session, CKO_PRIVATE_KEY, key_name(i));
  }

  // One ECDSA-SHA256 signature of `data`, without assertions (any thread).
  CK_RV sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const Bytes& data, Bytes& signature) {
    CK_MECHANISM mechanism = {CKM_ECDSA_SHA256, nullptr, 0};
    CK_RV rv = p11->C_SignInit(session, &mechanism, key);
    if (rv != CKR_OK) return rv;
    signature.assign(64, 0);
    CK_ULONG len = signature.size();
    rv = p11->C_Sign(session, const_cast<uint8_t*>(data.data()), data.size(), signature.data(), &len);
    signature.resize(rv == CKR_OK ? len : 0);
    return rv;
  }

  static Bytes message(int thread, int n) {
    const std::string text = "thread " + std::to_string(thread) + " message " + std::to_string(n);
    return Bytes(text.begin(), text.end());
  }

  static bool valid(const Signed& s) {
    return s.signature.size() == 64 &&
           p256peer::verify(s.pub, p256peer::sha256(s.data.data(), s.data.size()), s.signature.data());
  }

  CK_FUNCTION_LIST* p11 = nullptr;
  fs::path dir;
  std::vector<p256peer::KeyPair> keys;
  p256peer::KeyPair exit_key;
};

// ---- Exit handlers ---------------------------------------------------------------

// Runs the exit host (exit_host.cpp) in `mode` on the fixture store.
int run_exit_host(const char* mode) {
  std::vector<const char*> argv(std::begin(kExitHostCommand), std::end(kExitHostCommand));
  argv.push_back(mode);
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp: the emulator, when there is one, is named without a path.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ) !=
      0) {
    return -2;
  }
  return wait_bounded(pid, std::chrono::seconds(20));
}

// The handler was registered before the module was loaded, so it runs after
// whatever the module arranged for the exit: the module must still sign,
// close the session and finalize there.
TEST_F(HostTest, ExitHandlerSignsClosesAndFinalizes) {
  const int status = run_exit_host("sign-close-finalize");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

TEST_F(HostTest, ExitHandlerFinalizesWithSessionsOpen) {
  const int status = run_exit_host("finalize");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

// ---- fork() while threads sign ---------------------------------------------------

// The exit codes of a forked child's steps.
enum ChildStep : int {
  kChildOpenBeforeInit = 10,
  kChildSignOnParentSession = 11,
  kChildInitialize = 12,
  kChildSlots = 13,
  kChildOpen = 14,
  kChildFind = 15,
  kChildSign = 16,
  kChildFinalize = 17,
};

// What a child does with the module it inherited: nothing of the parent's
// initialisation is usable, and a C_Initialize of its own starts afresh.
// Calls nothing but the module, and ends with _exit().
[[noreturn]] void child_steps(CK_FUNCTION_LIST* p11, CK_SLOT_ID parent_slot,
                              CK_SESSION_HANDLE parent_session, CK_OBJECT_HANDLE parent_key) {
  ::alarm(10);
  CK_SESSION_HANDLE session = 0;
  if (p11->C_OpenSession(parent_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) !=
      CKR_CRYPTOKI_NOT_INITIALIZED) {
    _exit(kChildOpenBeforeInit);
  }
  CK_MECHANISM mechanism = {CKM_ECDSA_SHA256, nullptr, 0};
  if (p11->C_SignInit(parent_session, &mechanism, parent_key) != CKR_CRYPTOKI_NOT_INITIALIZED) {
    _exit(kChildSignOnParentSession);
  }
  if (p11->C_Initialize(nullptr) != CKR_OK) _exit(kChildInitialize);
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count != 1) _exit(kChildSlots);
  CK_TOKEN_INFO info;
  if (p11->C_GetTokenInfo(slots[0], &info) != CKR_OK ||
      std::memcmp(info.label, kUid, sizeof kUid - 1) != 0) {
    _exit(kChildSlots);
  }
  if (p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
    _exit(kChildOpen);
  }
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  char label[] = "ecdsa_prv_k7";
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label - 1}};
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_ULONG found = 0;
  if (p11->C_FindObjectsInit(session, tmpl, 2) != CKR_OK ||
      p11->C_FindObjects(session, &key, 1, &found) != CKR_OK || found != 1 ||
      p11->C_FindObjectsFinal(session) != CKR_OK) {
    _exit(kChildFind);
  }
  CK_BYTE data[] = "signed in a child";
  CK_BYTE signature[64];
  CK_ULONG len = sizeof signature;
  if (p11->C_SignInit(session, &mechanism, key) != CKR_OK ||
      p11->C_Sign(session, data, sizeof data - 1, signature, &len) != CKR_OK || len != 64) {
    _exit(kChildSign);
  }
  if (p11->C_Finalize(nullptr) != CKR_OK) _exit(kChildFinalize);
  _exit(0);
}

// Children forked while 4 threads sign: each finds the module uninitialized,
// its parent's session no longer its own, then initializes and signs
// within its alarm. A lock the parent's threads held at the fork (the
// module's, the store's, or one inside a library the signature uses) would
// keep the child waiting.
TEST_F(HostTest, ForkedChildrenStartAfreshWhileThreadsSign) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator has no fork handler: a child forked while another "
                  "thread allocates may wait for the allocator's lock for ever";
#endif
  constexpr int kThreads = 4;
  constexpr int kForks = 10;
  const CK_SLOT_ID parent_slot = slot();
  std::vector<CK_SESSION_HANDLE> sessions;
  std::vector<CK_OBJECT_HANDLE> thread_keys;
  for (int t = 0; t < kThreads; ++t) {
    sessions.push_back(open());
    thread_keys.push_back(private_key(sessions.back(), t));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> signing{0};  // threads that made their first call
  std::vector<std::vector<Signed>> signed_by(kThreads);
  std::vector<std::map<CK_RV, int>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; !stop.load(); ++n) {
        Signed s{keys[t].pub, message(t, n), {}};
        const CK_RV rv = sign(sessions[t], thread_keys[t], s.data, s.signature);
        if (rv == CKR_OK) {
          signed_by[t].push_back(std::move(s));
        } else {
          ++failures[t][rv];
        }
        if (n == 0) ++signing;
      }
    });
  }
  // The threads are signing before the first fork.
  while (signing.load() < kThreads) std::this_thread::yield();

  std::vector<std::string> outcomes;
  for (int i = 0; i < kForks; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) child_steps(p11, parent_slot, sessions[0], thread_keys[0]);
    ASSERT_GT(pid, 0);
    outcomes.push_back(describe(wait_bounded(pid, std::chrono::seconds(15))));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * i));
  }
  stop = true;
  for (std::thread& t : threads) t.join();

  for (int i = 0; i < kForks; ++i) EXPECT_EQ("exit 0", outcomes[i]) << "child " << i;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(failures[t].empty()) << "first failure 0x" << std::hex << failures[t].begin()->first;
    EXPECT_FALSE(signed_by[t].empty());
    for (const Signed& s : signed_by[t]) ASSERT_TRUE(valid(s)) << hex(s.data);
  }
}

// ---- Signatures from many threads ------------------------------------------------

// 8 threads on sessions of their own, first all with one key, then each
// with a key of its own: every signature verifies under its key.
TEST_F(HostTest, ParallelSignaturesAllVerify) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  for (const bool same_key : {true, false}) {
    SCOPED_TRACE(same_key ? "one key" : "a key each");
    std::vector<CK_SESSION_HANDLE> sessions;
    std::vector<CK_OBJECT_HANDLE> thread_keys;
    for (int t = 0; t < kThreads; ++t) {
      sessions.push_back(open());
      thread_keys.push_back(private_key(sessions.back(), same_key ? 0 : t));
    }
    std::vector<std::vector<Signed>> signed_by(kThreads);
    std::vector<std::vector<CK_RV>> codes(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int n = 0; n < kPerThread; ++n) {
          Signed s{keys[same_key ? 0 : t].pub, message(t, n), {}};
          codes[t].push_back(sign(sessions[t], thread_keys[t], s.data, s.signature));
          signed_by[t].push_back(std::move(s));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
      for (int n = 0; n < kPerThread; ++n) {
        ASSERT_EQ(CKR_OK, codes[t][n]) << "thread " << t << " signature " << n;
        ASSERT_TRUE(valid(signed_by[t][n])) << "thread " << t << " signature " << n;
      }
    }
    for (const CK_SESSION_HANDLE s : sessions) EXPECT_EQ(CKR_OK, p11->C_CloseSession(s));
  }
}

// Two threads start and finish signatures on one session at once. A session
// holds one signing operation: a thread's C_SignInit while the other's
// operation stands is CKR_OPERATION_ACTIVE, and its C_Sign after the other's
// C_Sign ended the operation CKR_OPERATION_NOT_INITIALIZED; a C_Sign while
// the other thread's call works on the operation is CKR_OPERATION_ACTIVE.
// No other code, no crash, and every signature given verifies.
TEST_F(HostTest, OneSessionFromTwoThreadsGetsOnlyOperationCodes) {
  constexpr int kRounds = 300;
  const CK_SESSION_HANDLE session = open();
  const CK_OBJECT_HANDLE key = private_key(session, 0);
  std::mutex seen_mutex;
  std::map<std::string, int> seen;  // "call rv" -> count
  std::vector<Signed> signatures;
  std::atomic<int> ready{0};
  auto run = [&](int t) {
    std::map<std::string, int> mine;
    std::vector<Signed> given;
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    CK_MECHANISM mechanism = {CKM_ECDSA_SHA256, nullptr, 0};
    for (int n = 0; n < kRounds; ++n) {
      const CK_RV init = p11->C_SignInit(session, &mechanism, key);
      ++mine["C_SignInit " + std::to_string(init)];
      Signed s{keys[0].pub, message(t, n), Bytes(64)};
      CK_ULONG len = 64;
      const CK_RV rv = p11->C_Sign(session, s.data.data(), s.data.size(), s.signature.data(), &len);
      ++mine["C_Sign " + std::to_string(rv)];
      if (rv == CKR_OK) {
        s.signature.resize(len);
        given.push_back(std::move(s));
      }
    }
    const std::lock_guard<std::mutex> lock(seen_mutex);
    for (const auto& [what, count] : mine) seen[what] += count;
    for (Signed& s : given) signatures.push_back(std::move(s));
  };
  std::thread other(run, 1);
  run(0);
  other.join();

  const std::string allowed[] = {
      "C_SignInit " + std::to_string(CKR_OK),
      "C_SignInit " + std::to_string(CKR_OPERATION_ACTIVE),
      "C_Sign " + std::to_string(CKR_OK),
      "C_Sign " + std::to_string(CKR_OPERATION_ACTIVE),
      "C_Sign " + std::to_string(CKR_OPERATION_NOT_INITIALIZED),
  };
  std::ostringstream counts;
  for (const auto& [what, count] : seen) {
    counts << what << ": " << count << "; ";
    EXPECT_NE(std::end(allowed), std::find(std::begin(allowed), std::end(allowed), what)) << what;
  }
  std::printf("one session, two threads: %s\n", counts.str().c_str());
  EXPECT_FALSE(signatures.empty());
  for (const Signed& s : signatures) ASSERT_TRUE(valid(s)) << hex(s.data);
  // The session is still usable by one thread.
  Bytes signature;
  EXPECT_EQ(CKR_OK, sign(session, key, message(9, 9), signature));
}

// ---- A stuck writer --------------------------------------------------------------

// Another process that takes the store's lock (LOCK_EX on the private key
// file) and keeps it until released, or for 3 seconds at most.
class LockHolder {
 public:
  LockHolder() = default;
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { stop(); }

  // True once the child holds the lock.
  bool start(const fs::path& file) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release_) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      char verdict = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'L' : 'F';
      (void)!::write(ready[1], &verdict, 1);
      if (verdict != 'L') _exit(1);
      struct pollfd released = {release_[0], POLLIN, 0};
      ::poll(&released, 1, 3000);
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char verdict = 0;
    const bool held = ::read(ready[0], &verdict, 1) == 1 && verdict == 'L';
    ::close(ready[0]);
    return held;
  }

  // Lets the lock go (if still held) and waits for the child.
  void stop() {
    if (pid_ <= 0) return;
    ::close(release_[1]);
    wait_bounded(pid_, std::chrono::seconds(10));
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int release_[2] = {-1, -1};
};

class StuckWriterTest : public HostTest {
 protected:
  // A signature with a key used before (so the module keeps it) finishes
  // while `waiting` (run on another thread, against a store whose lock
  // another process holds) has not returned yet.
  void sign_while(const std::function<CK_RV(CK_SESSION_HANDLE)>& waiting, CK_FLAGS flags) {
    // The key is kept only when read from a file that stood unchanged.
    std::this_thread::sleep_for(kSettle);
    const CK_SESSION_HANDLE signer = open();
    const CK_OBJECT_HANDLE key = private_key(signer, 0);
    Bytes signature;
    ASSERT_EQ(CKR_OK, sign(signer, key, message(0, 0), signature));
    const CK_SESSION_HANDLE other = open(flags);

    LockHolder holder;
    ASSERT_TRUE(holder.start(dir / "key_contents_prv.xml"));
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    CK_RV waiting_rv = CKR_GENERAL_ERROR;
    std::thread waiter([&] {
      started = true;
      waiting_rv = waiting(other);
      returned = true;
    });
    while (!started.load()) std::this_thread::yield();
    // Time for the call to reach its wait for the lock; the assertion below
    // holds whether or not it got there.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Bytes data = message(0, 1);
    const CK_RV signed_rv = sign(signer, key, data, signature);
    const bool other_returned_first = returned.load();
    holder.stop();
    waiter.join();

    EXPECT_EQ(CKR_OK, signed_rv);
    EXPECT_FALSE(other_returned_first) << "the signature waited for the call that waits for the lock";
    EXPECT_TRUE(valid({keys[0].pub, data, signature}));
    EXPECT_EQ(CKR_OK, waiting_rv);
  }
};

// C_GenerateKeyPair's save waits for the exclusive lock.
TEST_F(StuckWriterTest, SignGoesOnWhileKeyPairGenerationWaitsForTheLock) {
  sign_while(
      [&](CK_SESSION_HANDLE session) {
        std::string label = "ecdsa_prv_new";
        Bytes params = ecc_test::unhex("06082a8648ce3d030107");
        CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, params.data(), params.size()}};
        CK_ATTRIBUTE prv[] = {{CKA_LABEL, label.data(), label.size()}};
        CK_MECHANISM mechanism = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub_key, prv_key;
        return p11->C_GenerateKeyPair(session, &mechanism, pub, 1, prv, 1, &pub_key, &prv_key);
      },
      CKF_SERIAL_SESSION | CKF_RW_SESSION);
}

// With saves in place opted in, a reader takes the shared lock: the rescan
// of C_FindObjectsInit waits for it.
TEST_F(StuckWriterTest, SignGoesOnWhileSearchWaitsForTheSharedLock) {
  ASSERT_EQ(0, ::setenv("VELQUORA_IN_PLACE_SAVES", "1", 1));
  sign_while(
      [&](CK_SESSION_HANDLE session) {
        const CK_RV rv = p11->C_FindObjectsInit(session, nullptr, 0);
        if (rv != CKR_OK) return rv;
        return p11->C_FindObjectsFinal(session);
      },
      CKF_SERIAL_SESSION);
}

// ---- The destroy race ------------------------------------------------------------

// While the module destroys the object of public record A (handle 12, the
// store's highest), another writer deletes A and adds record B, which the
// store gives the next handle: 12 again once A is gone. Whichever comes first, B stays, and
// the destroy is CKR_OK exactly when A was still there for it to delete.
TEST_F(HostTest, DestroyDeletesOnlyTheRecordItsObjectStandsFor) {
  constexpr int kRounds = 200;
  const p256peer::KeyPair a = p256peer::generate();
  const p256peer::KeyPair b = p256peer::generate();
  const std::string b_hex = hex(b.pub);
  const velquora::store::Store store{dir.c_str()};
  const CK_SESSION_HANDLE session = open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
  int destroyed_first = 0;
  int writer_first = 0;
  // The other writer's delete finds no A whenever the module came first,
  // and says so: its lines (this process's copy of the store) go nowhere.
  velquora_set_message_handler([](const char*, void*) {}, nullptr);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_store(rec("ecdsa_prv_k0", "11", hex(keys[0].priv)), rec("ecdsa_pub_a", "12", hex(a.pub)));
    const CK_OBJECT_HANDLE object = this->object(session, CKO_PUBLIC_KEY, "ecdsa_pub_a");
    ASSERT_NE(CK_INVALID_HANDLE, object);

    // No pause between the two: in turn one side starts, and the other
    // follows after a head start that changes from round to round (a spin,
    // up to a few milliseconds, about the length of a save), so that the
    // writer's delete, the module's delete and the writer's add meet in
    // every order.
    const auto head_start = std::chrono::microseconds(250 * ((round / 2) % 12));
    const bool writer_leads = round % 2 == 1;
    std::atomic<bool> writer_started{false};
    std::atomic<bool> destroy_started{false};
    bool writer_deleted_a = false;
    velquora::store::PutResult put = velquora::store::PutResult::not_saved;
    std::thread writer([&] {
      if (!writer_leads) {
        while (!destroy_started.load()) {
        }
        spin_for(head_start);
      }
      writer_started = true;
      writer_deleted_a =
          velquora::store::delete_record_by_handle(store, "12") == velquora::store::StoreResult::ok;
      put = velquora::store::put_public_record(
                store, velquora::store::KeyFileKind::public_file,
                {kUid, "ecdsa_pub_b", b_hex.c_str(), nullptr}, false, "race")
                .result;
    });
    if (writer_leads) {
      while (!writer_started.load()) {
      }
      spin_for(head_start);
    }
    destroy_started = true;
    const CK_RV destroyed = p11->C_DestroyObject(session, object);
    writer.join();

    ASSERT_EQ(velquora::store::PutResult::added, put);
    const std::string pub_file = file_text(dir / "key_contents_pub.xml");
    ASSERT_NE(std::string::npos, pub_file.find("<key_name>ecdsa_pub_b</key_name>")) << pub_file;
    ASSERT_EQ(std::string::npos, pub_file.find("ecdsa_pub_a")) << pub_file;
    ASSERT_NE(std::string::npos, pub_file.find("<handle>12</handle>")) << pub_file;
    if (writer_deleted_a) {
      ++writer_first;
      ASSERT_EQ(CKR_OBJECT_HANDLE_INVALID, destroyed);
    } else {
      ++destroyed_first;
      ASSERT_EQ(CKR_OK, destroyed);
    }
  }
  velquora_set_message_handler(nullptr, nullptr);
  std::printf("destroy race: the module deleted A in %d rounds, the other writer in %d\n",
              destroyed_first, writer_first);
}

}  // namespace
