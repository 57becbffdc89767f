// The module's settings: the configuration file's rules (parse_config and
// load_config, compiled into this test) and the README's example, then the
// loaded module initialized from a configuration file: the store it names
// (never the working directory, never the invoking user's in a set-user-ID
// host), the log file the library's lines go to, the settings that stop
// C_Initialize, and what the module tells about a store it cannot fully use.
#include "module_config.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_module.h"
#include "support/child_process.h"
#include "support/other_account.h"

namespace {

using velquora::pkcs11::load_config;
using velquora::pkcs11::LogTarget;
using velquora::pkcs11::parse_config;

// The store a test's module would use when nothing names one.
constexpr char kDefaultStore[] = "/var/lib/built-in-store";

struct ParseCase {
  const char* name;
  const char* text;
  bool ok;
  const char* store;  // expected store_dir, or null for the default store
  LogTarget log;
  const char* log_file;
  const char* error_part;  // a part of the error line, when !ok
};

const ParseCase kParseCases[] = {
    {"empty", "", true, nullptr, LogTarget::standard_error, "", nullptr},
    {"comments and blank lines", "# a comment\n\n   \n\t# indented\n", true, nullptr,
     LogTarget::standard_error, "", nullptr},
    {"comments after values", "store_dir = /srv/keys   # the device's\nlog = syslog# tight\n", true,
     "/srv/keys", LogTarget::syslog, "", nullptr},
    {"a '#' ends the value", "store_dir = /srv/a#b\nlog = /var/log/x.log #=y\n", true, "/srv/a",
     LogTarget::file, "/var/log/x.log", nullptr},
    {"a commented-out setting", "# store_dir = /srv/old\n  #log = syslog\n", true, nullptr,
     LogTarget::standard_error, "", nullptr},
    {"log stderr", "log = stderr\n", true, nullptr, LogTarget::standard_error, "", nullptr},
    {"a comment where the value goes", "store_dir = # later\n", false, nullptr,
     LogTarget::none, "", "line 1: store_dir must be an absolute path"},
    {"'=' only in a comment", "log # = syslog\n", false, nullptr, LogTarget::none, "",
     "line 1: expected \"name = value\""},
    {"log stderr in capitals", "log = STDERR\n", false, nullptr, LogTarget::none, "",
     "line 1: log must be"},
    {"both settings, spaces and CRLF", "  store_dir =  /srv/keys \r\nlog=syslog\r\n", true,
     "/srv/keys", LogTarget::syslog, "", nullptr},
    {"log file, no final newline", "log = /var/log/vq.log", true, nullptr, LogTarget::file,
     "/var/log/vq.log", nullptr},
    {"log none", "log = none\n", true, nullptr, LogTarget::none, "", nullptr},
    {"path with '=' in it", "store_dir = /srv/a=b\n", true, "/srv/a=b", LogTarget::standard_error,
     "", nullptr},
    {"relative store", "store_dir = keys\n", false, nullptr, LogTarget::none, "",
     "line 1: store_dir"},
    {"empty store", "store_dir =\n", false, nullptr, LogTarget::none, "", "absolute"},
    {"relative log", "\nlog = vq.log\n", false, nullptr, LogTarget::none, "", "line 2: log"},
    {"unknown name", "store_directory = /srv\n", false, nullptr, LogTarget::none, "",
     "unknown setting \"store_directory\""},
    {"no '='", "store_dir /srv\n", false, nullptr, LogTarget::none, "", "name = value"},
    {"store twice", "store_dir = /a\nstore_dir = /b\n", false, nullptr, LogTarget::none, "",
     "line 2: store_dir is set twice"},
    {"log twice", "log = none\nlog = syslog\n", false, nullptr, LogTarget::none, "", "twice"},
};

TEST(ModuleConfigParse, Table) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_config(c.text, kDefaultStore);
    EXPECT_EQ(c.ok, result.ok) << result.error;
    if (!c.ok) {
      EXPECT_NE(std::string::npos, result.error.find(c.error_part)) << result.error;
      continue;
    }
    EXPECT_EQ(c.store != nullptr ? c.store : kDefaultStore, result.config.store_directory);
    EXPECT_EQ(c.log, result.config.log);
    EXPECT_EQ(c.log_file, result.config.log_file);
  }
}

// The configuration example of the README, exactly as the README prints it
// (the first fenced block of its section "Where the module finds the store").
std::string readme_configuration_example() {
  std::ifstream in(std::string(VELQUORA_SOURCE_DIR) + "/README.md");
  std::string line;
  bool in_section = false;
  bool in_block = false;
  std::string block;
  while (std::getline(in, line)) {
    if (!in_section) {
      in_section = line.rfind("### Where the module finds the store", 0) == 0;
      continue;
    }
    if (!in_block) {
      if (line.rfind("#", 0) == 0) break;  // the next heading: no block
      in_block = line.rfind("```", 0) == 0;
      continue;
    }
    if (line.rfind("```", 0) == 0) return block;
    block += line + "\n";
  }
  return {};
}

TEST(ModuleConfigParse, TheReadmesExampleAsPrinted) {
  const std::string example = readme_configuration_example();
  ASSERT_FALSE(example.empty()) << "no configuration example in README.md";
  const auto result = parse_config(example, kDefaultStore);
  ASSERT_TRUE(result.ok) << result.error << "\n" << example;
  EXPECT_EQ("/var/lib/device-keys", result.config.store_directory);
  EXPECT_EQ(LogTarget::syslog, result.config.log);
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A directory for one test, named by process id and test name, so that test processes running side
// by side do not share files. The module's fixture further down builds on it and calls its SetUp
// and TearDown itself.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("velquora-p11conf-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory of the same name can be left from a run that died before TearDown; its files
    // would otherwise mix with this test's.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Creates or replaces a file in the test's directory and returns its full path. The mode is set
  // with chmod, which the umask does not cut down, so 0666 gives exactly 0666.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    const std::string path = (dir / name).string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before its mode changes and before a caller hands the path on.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::filesystem::path dir;
};

using ModuleConfigLoad = TempDir;

TEST_F(ModuleConfigLoad, WhereTheSettingsComeFrom) {
  const std::string conf = write("pkcs11.conf", "store_dir = /srv/from-file\nlog = syslog\n");
  const std::string missing = (dir / "missing.conf").string();

  // The named file, and the default one in its place.
  for (const auto& [variable, fallback] :
       {std::pair{conf.c_str(), missing.c_str()},
        std::pair{static_cast<const char*>(nullptr), conf.c_str()}, std::pair{"", conf.c_str()}}) {
    const auto result = load_config(nullptr, variable, fallback, kDefaultStore);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ("/srv/from-file", result.config.store_directory);
    EXPECT_EQ(LogTarget::syslog, result.config.log);
  }

  // The environment's store directory wins over the file's; the file's log stays.
  auto result = load_config("/srv/from-env", conf.c_str(), nullptr, kDefaultStore);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ("/srv/from-env", result.config.store_directory);
  EXPECT_EQ(LogTarget::syslog, result.config.log);

  // A missing default file is no configuration: the built-in store, and
  // lines to standard error. A missing named one is an error.
  result = load_config(nullptr, nullptr, missing.c_str(), kDefaultStore);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(kDefaultStore, result.config.store_directory);
  EXPECT_EQ(LogTarget::standard_error, result.config.log);
  result = load_config(nullptr, nullptr, nullptr, kDefaultStore);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(kDefaultStore, result.config.store_directory);
  result = load_config(nullptr, missing.c_str(), conf.c_str(), kDefaultStore);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(std::string::npos, result.error.find(missing)) << result.error;

  // A parse error names the file.
  const std::string bad = write("bad.conf", "colour = blue\n");
  result = load_config("/srv/from-env", bad.c_str(), nullptr, kDefaultStore);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(std::string::npos, result.error.find(bad + ", line 1")) << result.error;
}

TEST_F(ModuleConfigLoad, RefusesFilesOthersCouldHaveWritten) {
  for (const mode_t mode : {0664, 0646, 0666}) {
    SCOPED_TRACE(mode);
    const std::string conf = write("shared.conf", "store_dir = /srv/x\n", mode);
    const auto result = load_config(nullptr, conf.c_str(), nullptr, kDefaultStore);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(std::string::npos, result.error.find("writable by group or others")) << result.error;
  }
  const auto directory = load_config(nullptr, dir.c_str(), nullptr, kDefaultStore);
  EXPECT_FALSE(directory.ok);
  EXPECT_NE(std::string::npos, directory.error.find("not a regular file")) << directory.error;

  const std::string big = write("big.conf", std::string(70 * 1024, '#'));
  const auto large = load_config(nullptr, big.c_str(), nullptr, kDefaultStore);
  EXPECT_FALSE(large.ok);

  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const std::string foreign = write("foreign.conf", "store_dir = /srv/x\n");
  ASSERT_EQ(0, ::chown(foreign.c_str(), 65534, 65534));
  const auto result = load_config(nullptr, foreign.c_str(), nullptr, kDefaultStore);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(std::string::npos, result.error.find("owned by uid 65534")) << result.error;
}

// ---- The log -------------------------------------------------------------------

using velquora::pkcs11::MessageLog;
using velquora::pkcs11::ModuleConfig;

using MessageLogTest = TempDir;

// Threads writing lines while another closes and reopens the log: every line
// in the file is whole, and none is written after the close that ends it.
TEST_F(MessageLogTest, WritesAndSwapsDoNotMeet) {
  ModuleConfig config;
  config.log = LogTarget::file;
  config.log_file = (dir / "log").string();
  MessageLog& log = MessageLog::instance();
  std::string error;
  ASSERT_TRUE(log.open(config, error)) << error;
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      const std::string line = "a line from writer " + std::to_string(t);
      for (int i = 0; i < kLines; ++i) log.write(line.c_str());
    });
  }
  for (int i = 0; i < 200; ++i) {
    log.close();
    std::string ignored;
    EXPECT_TRUE(log.open(config, ignored)) << ignored;
  }
  for (std::thread& w : writers) w.join();
  log.close();
  log.write("after the close");
  std::ifstream in(config.log_file);
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    ++count;
    EXPECT_EQ(0u, line.rfind("a line from writer ", 0)) << line;
    EXPECT_EQ(20u, line.size()) << line;
  }
  EXPECT_LE(count, static_cast<std::size_t>(kThreads * kLines));
}

// A forked child forgets the log: its lines no longer reach the parent's
// file, and its lock is usable at once.
TEST_F(MessageLogTest, AChildForgetsTheLog) {
  ModuleConfig config;
  config.log = LogTarget::file;
  config.log_file = (dir / "log").string();
  MessageLog& log = MessageLog::instance();
  std::string error;
  ASSERT_TRUE(log.open(config, error)) << error;
  const auto outcome = velquora_test::run_in_child(
      [&] {
        log.after_fork_in_child();
        log.write("from the child");
        return std::string("done");
      },
      [] { ::alarm(10); });
  log.write("from the parent");
  log.close();
  EXPECT_EQ("done", outcome.result) << outcome.describe();
  std::ifstream in(config.log_file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ("from the parent\n", text.str());
}

// ---- The loaded module -------------------------------------------------------

constexpr char kUid[] = "0123456789abcdef0123456789abcdef";


class ModuleSettings : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    p11 = module_functions();
    ASSERT_NE(nullptr, p11) << dlerror();
    ::unsetenv("VELQUORA_STORE_DIR");
    store = dir / "store";
    std::filesystem::create_directories(store);
    // A private key file with one secret for kUid; a public key file that
    // is not XML, so that reading the store makes the library say so.
    write_private_file();
    // Since this file does not parse, an operation that searches it makes the library print a
    // line, which the log test then looks for. The private file beside it stays readable.
    std::ofstream(store / "key_contents_pub.xml") << "this is not a key file\n";
  }

  // Kept 0600, as a store keeps it: the library saves no private key into a
  // file others can read.
  void write_private_file() {
    std::ofstream(store / "key_contents_prv.xml")
        << "<?xml version=\"1.0\"?>\n<keys>\n  <key_content><uid>" << kUid
        << "</uid><key_name>srk</key_name><handle>7</handle><key>" << std::string(64, 'a')
        << "</key></key_content>\n</keys>\n";
    std::filesystem::permissions(store / "key_contents_prv.xml",
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
  }

  // Finds the token's "srk" object and destroys it (which deletes its record).
  CK_RV destroy_srk() {
    CK_SLOT_ID slot = 0;
    // The count goes in as the room in `slot`, one entry, and comes back as the number of slots.
    // The store holds one uid, so one entry is enough; the variable is used again below for the
    // number of objects found.
    CK_ULONG count = 1;
    EXPECT_EQ(CKR_OK, p11->C_GetSlotList(CK_TRUE, &slot, &count));
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(CKR_OK, p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                         nullptr, &session));
    // Spelled out by character so that sizeof is 3; a string literal would add its terminating
    // zero to the label searched for.
    CK_UTF8CHAR label[] = {'s', 'r', 'k'};
    CK_ATTRIBUTE by_label = {CKA_LABEL, label, sizeof label};
    EXPECT_EQ(CKR_OK, p11->C_FindObjectsInit(session, &by_label, 1));
    CK_OBJECT_HANDLE srk = 0;
    EXPECT_EQ(CKR_OK, p11->C_FindObjects(session, &srk, 1, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(CKR_OK, p11->C_FindObjectsFinal(session));
    // The code is kept and returned after the session is closed, so the caller judges the result
    // and no session is left open when the destroy fails.
    const CK_RV rv = p11->C_DestroyObject(session, srk);
    EXPECT_EQ(CKR_OK, p11->C_CloseSession(session));
    return rv;
  }
  // Finalizes before the directory goes, while the store and log files still exist. Both variables
  // are cleared because the environment belongs to the process and would reach the tests that run
  // after this one.
  void TearDown() override {
    p11->C_Finalize(nullptr);
    ::unsetenv("VELQUORA_PKCS11_CONF");
    ::unsetenv("VELQUORA_STORE_DIR");
    TempDir::TearDown();
  }

  // Writes the text as the named configuration file, points the variable at it and initializes. It
  // returns the code unchecked, since some tests expect a refusal. The same file is overwritten at
  // the next call.
  CK_RV initialize_with(const std::string& conf_text) {
    const std::string conf = write("pkcs11.conf", conf_text);
    ::setenv("VELQUORA_PKCS11_CONF", conf.c_str(), 1);
    return p11->C_Initialize(nullptr);
  }

  std::vector<std::string> token_labels() {
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_OK, p11->C_GetSlotList(CK_TRUE, nullptr, &count));
    std::vector<CK_SLOT_ID> slots(count);
    EXPECT_EQ(CKR_OK, p11->C_GetSlotList(CK_TRUE, slots.data(), &count));
    std::vector<std::string> labels;
    for (CK_SLOT_ID slot : slots) {
      CK_TOKEN_INFO info{};
      EXPECT_EQ(CKR_OK, p11->C_GetTokenInfo(slot, &info));
      // Token labels are 32 bytes, padded with blanks and without a terminator, so the length is
      // given. The uid has 32 characters and fills the field, which is why callers can compare
      // with kUid directly.
      labels.emplace_back(reinterpret_cast<const char*>(info.label), sizeof info.label);
    }
    return labels;
  }

  // Returns an empty string for a file that cannot be opened, so the caller's comparison fails
  // with readable output.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  CK_FUNCTION_LIST* p11 = nullptr;
  std::filesystem::path store;
};

TEST_F(ModuleSettings, StoreAndLogFromTheConfigurationFile) {
  const std::filesystem::path log = dir / "module.log";
  ASSERT_EQ(CKR_OK, initialize_with("# the device's store\nstore_dir = " + store.string() +
                                    "\nlog = " + log.string() + "\n"));
  EXPECT_EQ(std::vector<std::string>{kUid}, token_labels());
  struct stat st {};
  ASSERT_EQ(0, ::stat(log.c_str(), &st)) << "no log file";
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // A private key file that others may read is not saved into: the
  // store's line on the refused save lands in the log, whole.
  std::filesystem::permissions(store / "key_contents_prv.xml",
                               std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(CKR_DEVICE_ERROR, destroy_srk());
  const std::string lines = read(log);
  EXPECT_NE(std::string::npos,
            lines.find("[C_DestroyObject] error: could not save file key_contents_prv.xml"))
      << lines;
  EXPECT_EQ('\n', lines.empty() ? '\0' : lines.back());

  // After C_Finalize, and with "log = none", the same line no longer
  // reaches the file.
  ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
  write_private_file();
  const auto before = std::filesystem::file_size(log);
  ::setenv("VELQUORA_STORE_DIR", store.c_str(), 1);
  ASSERT_EQ(CKR_OK, initialize_with("log = none\n"));
  EXPECT_EQ(std::vector<std::string>{kUid}, token_labels());
  std::filesystem::permissions(store / "key_contents_prv.xml",
                               std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(CKR_DEVICE_ERROR, destroy_srk());
  EXPECT_EQ(before, std::filesystem::file_size(log));
}

TEST_F(ModuleSettings, TheEnvironmentsStoreWins) {
  const std::filesystem::path empty_store = dir / "empty";
  std::filesystem::create_directories(empty_store);
  ::setenv("VELQUORA_STORE_DIR", store.c_str(), 1);
  // The two stores differ in content: the file names an existing but empty one, so a token
  // labelled kUid can come just from the environment's directory.
  ASSERT_EQ(CKR_OK, initialize_with("store_dir = " + empty_store.string() + "\n"));
  EXPECT_EQ(std::vector<std::string>{kUid}, token_labels());
}

// For each bad text two things must hold: C_Initialize fails, and the module is still
// uninitialized after it. The loop relies on the second, since a half-finished start would change
// the code of the next attempt.
TEST_F(ModuleSettings, SettingsItCannotHonourStopInitialize) {
  const std::filesystem::path target = dir / "precious";
  // The link in the second case points here. Its content is compared after the loop, which would
  // show a log opened through the link, be it to truncate or to append.
  std::ofstream(target) << "keep me\n";
  const std::filesystem::path link = dir / "link.log";
  std::filesystem::create_symlink(target, link);
  const std::string cases[] = {
      "store_dir = relative/store\n",
      "log = " + link.string() + "\n",  // never through a symbolic link
      "log = " + (dir / "no-such-dir" / "x.log").string() + "\n",
      "store_dir = " + store.string() + "\nverbose = yes\n",  // unknown setting
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CKR_GENERAL_ERROR, initialize_with(text));
    // Not initialized: a call that needs the module says so.
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11->C_GetSlotList(CK_TRUE, nullptr, &count));
  }
  EXPECT_EQ("keep me\n", read(target));

  ::setenv("VELQUORA_PKCS11_CONF", (dir / "missing.conf").c_str(), 1);
  EXPECT_EQ(CKR_GENERAL_ERROR, p11->C_Initialize(nullptr));

  // A sound file afterwards initializes the module.
  ASSERT_EQ(CKR_OK, initialize_with("store_dir = " + store.string() + "\n"));
  // Five refused attempts came before this one, so the success also shows that they left nothing
  // behind that blocks a later start.
  EXPECT_EQ(std::vector<std::string>{kUid}, token_labels());
}


// ---- What the module tells, and where ------------------------------------------

// This process's standard error, captured into a file while it lives.
class StandardErrorCapture {
 public:
  StandardErrorCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(STDERR_FILENO);
    if (file_ != nullptr) ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StandardErrorCapture() {
    restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  // Everything written so far; standard error is the process's own again.
  std::string text() {
    restore();
    if (file_ == nullptr) return {};
    ::lseek(::fileno(file_), 0, SEEK_SET);
    return velquora_test::child_detail::read_all(::fileno(file_));
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// A child of the test that runs as the other account (when the test runs
// as root; otherwise as the test's own user).
void become_other_account() {
  const gid_t groups[] = {velquora_test::kOtherAccountGid};
  if (::setgroups(1, groups) != 0 || ::setresgid(velquora_test::kOtherAccountGid,
                                                 velquora_test::kOtherAccountGid,
                                                 velquora_test::kOtherAccountGid) != 0 ||
      ::setresuid(velquora_test::kOtherAccountUid, velquora_test::kOtherAccountUid,
                  velquora_test::kOtherAccountUid) != 0) {
    _exit(90);
  }
}

TEST_F(ModuleSettings, NeverTheWorkingDirectorysStore) {
  // The working directory holds a store with kUid's key; no setting names
  // a store, so the module's is the built-in one.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(store);
  const CK_RV rv = initialize_with("log = none\n");
  std::vector<std::string> labels;
  if (rv == CKR_OK) labels = token_labels();
  std::filesystem::current_path(before);
  ASSERT_EQ(CKR_OK, rv);
  for (const std::string& label : labels) EXPECT_NE(kUid, label);
}

TEST_F(ModuleSettings, AFifoAsLogFileFailsAtOnce) {
  const std::filesystem::path fifo = dir / "log.fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string conf =
      write("pkcs11.conf", "store_dir = " + store.string() + "\nlog = " + fifo.string() + "\n");
  ::setenv("VELQUORA_PKCS11_CONF", conf.c_str(), 1);
  for (const bool with_reader : {false, true}) {
    SCOPED_TRACE(with_reader ? "a reader waiting on the FIFO" : "no reader");
    const int reader = with_reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (with_reader) {
      ASSERT_LE(0, reader);
    }
    // In a child with a short watchdog: a C_Initialize that blocks on the
    // FIFO ends there, as a hang, instead of stopping the test run.
    const auto outcome = velquora_test::run_in_child(
        [&] { return std::to_string(p11->C_Initialize(nullptr)); }, [] { ::alarm(10); });
    if (reader >= 0) ::close(reader);
    EXPECT_TRUE(outcome.exited) << outcome.describe();
    EXPECT_EQ(std::to_string(CKR_GENERAL_ERROR), outcome.result);
  }
}

TEST_F(ModuleSettings, ALogFileOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const std::string log = write("theirs.log", "their line\n", 0600);
  ASSERT_EQ(0, ::chown(log.c_str(), velquora_test::kOtherAccountUid,
                       velquora_test::kOtherAccountGid));
  EXPECT_EQ(CKR_GENERAL_ERROR,
            initialize_with("store_dir = " + store.string() + "\nlog = " + log + "\n"));
  CK_ULONG count = 0;
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11->C_GetSlotList(CK_TRUE, nullptr, &count));
  EXPECT_EQ("their line\n", read(log));

  // The same file given to root serves (a root-owned log is trusted).
  ASSERT_EQ(0, ::chown(log.c_str(), 0, 0));
  EXPECT_EQ(CKR_OK, initialize_with("store_dir = " + store.string() + "\nlog = " + log + "\n"));
}

TEST_F(ModuleSettings, AMissingStoreDirectoryIsToldOncePerInitialize) {
  const std::filesystem::path absent = dir / "absent";
  const std::string told =
      "store directory " + absent.string() + ": No such file or directory; no tokens are shown";
  ::setenv("VELQUORA_STORE_DIR", absent.c_str(), 1);
  const std::filesystem::path log = dir / "module.log";
  {
    StandardErrorCapture captured;
    // Standard error without a log setting and with "log = stderr"; nothing
    // with "log = none" or a log file.
    const std::vector<std::string> confs = {"# no log setting\n", "log = stderr\n",
                                            "log = none\n", "log = " + log.string() + "\n"};
    for (const std::string& conf : confs) {
      ASSERT_EQ(CKR_OK, initialize_with(conf)) << conf;
      EXPECT_EQ(std::vector<std::string>{}, token_labels());
      token_labels();  // each listing reads the store again, and tells nothing more
      ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    }
    const std::string text = captured.text();
    EXPECT_EQ(2u, occurrences(text, "velquora-pkcs11: " + told + "\n")) << text;
  }
  const std::string lines = read(log);
  EXPECT_EQ(1u, occurrences(lines, told + "\n")) << lines;
  EXPECT_EQ(0u, occurrences(lines, "velquora-pkcs11:")) << lines;
}

// What a token looks like when its private key file cannot be used, and
// what the module says about it: a table over near-copies of one store whose
// public key file holds a public key of kUid.
TEST_F(ModuleSettings, AnUnusablePrivateKeyFileIsToldAndMarked) {
  // X || Y of the P-256 generator.
  const std::string xy =
      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
  std::ofstream(store / "key_contents_pub.xml")
      << "<?xml version=\"1.0\"?>\n<keys>\n  <key_content><uid>" << kUid
      << "</uid><key_name>ECDSA_DS_PuK</key_name><handle>3</handle><key>" << xy
      << "</key></key_content>\n</keys>\n";
  const std::filesystem::path private_file = store / "key_contents_prv.xml";
  const std::string conf = write("pkcs11.conf", "store_dir = " + store.string() + "\n");
  const bool root = ::geteuid() == 0;

  struct Case {
    const char* name;
    std::function<void()> make;
    bool as_other_account;  // as root, a reader that root is not
    const char* cause;      // null: nothing to tell
    const char* model;
  };
  const Case cases[] = {
      {"sound", [&] { write_private_file(); }, false, nullptr, "key store       "},
      {"cannot be read",
       [&] {
         write_private_file();
         if (!root) ::chmod(private_file.c_str(), 0);
       },
       root, "cannot be read: Permission denied", "public only     "},
      {"not XML",
       [&] {
         std::filesystem::remove(private_file);
         std::ofstream(private_file) << "this is not a key file\n";
       },
       false, "cannot be parsed (not well-formed XML)", "public only     "},
      {"a directory",
       [&] {
         std::filesystem::remove(private_file);
         std::filesystem::create_directory(private_file);
       },
       false, "not a regular file", "public only     "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(private_file);
    c.make();
    const auto outcome = velquora_test::run_in_child(
        [&] {
          StandardErrorCapture captured;
          ::setenv("VELQUORA_PKCS11_CONF", conf.c_str(), 1);
          if (p11->C_Initialize(nullptr) != CKR_OK) return std::string("not initialized");
          std::string seen;
          CK_SLOT_ID slots[4];
          CK_ULONG count = 4;
          if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) count = 0;
          for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info{};
            if (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
            seen += std::string(reinterpret_cast<const char*>(info.label), sizeof info.label) +
                    "|" + std::string(reinterpret_cast<const char*>(info.model), sizeof info.model) +
                    "\n";
          }
          p11->C_Finalize(nullptr);
          return seen + "--\n" + captured.text();
        },
        c.as_other_account ? become_other_account : std::function<void()>());
    ASSERT_TRUE(outcome.exited) << outcome.describe();
    const std::string& result = outcome.result;
    // The token keeps its label, the uid; its model says what is missing.
    EXPECT_EQ(0u, result.find(std::string(kUid) + "|" + c.model + "\n--\n")) << result;
    const std::string told = "velquora-pkcs11: key file " + private_file.string() + ": ";
    if (c.cause == nullptr) {
      EXPECT_EQ(0u, occurrences(result, told)) << result;
    } else {
      EXPECT_EQ(1u, occurrences(result, told + c.cause + "; its keys are not shown\n")) << result;
      EXPECT_EQ(1u, occurrences(result, told)) << result;
    }
  }
  std::filesystem::remove_all(private_file);
}

// ---- A set-user-ID host ------------------------------------------------------------

// Runs `host` with the arguments and environment given, in a child that
// `before` prepares; the host's standard output, and its exit status.
velquora_test::ChildOutcome run_host(const std::string& host, const std::vector<std::string>& args,
                                     const std::vector<std::string>& environment,
                                     const std::function<void()>& before) {
  return velquora_test::run_in_child(
      [&] {
        std::vector<char*> argv = {const_cast<char*>(host.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::execve(host.c_str(), argv.data(), envp.data());
          _exit(127);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return std::string("not run");
        return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                 : std::string("signalled");
      },
      before);
}

std::vector<std::string> directory_entries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A host installed set-user-ID root, run by another account that names its
// own store (through VELQUORA_STORE_DIR, through VELQUORA_PKCS11_CONF and a
// root-owned file naming it, and through both): the module uses neither, so
// the host neither lists that store's token nor writes a key into it.
using SetUserIdHost = TempDir;

TEST_F(SetUserIdHost, IgnoresTheInvokingUsersStore) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a set-user-ID root host needs root";
#ifdef VELQUORA_TESTS_EMULATED
  GTEST_SKIP() << "the host would run through the cross build's emulator, which is not set-user-ID";
#endif
  struct statvfs fs {};
  ASSERT_EQ(0, ::statvfs(dir.c_str(), &fs));
  if ((fs.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << dir << " is on a file system mounted nosuid";

  // The host and the module, root's, in a directory the account may enter.
  const std::filesystem::path host = dir / "host";
  const std::filesystem::path module = dir / "libvelquora-pkcs11.so";
  std::filesystem::copy_file(VELQUORA_PKCS11_SETUID_HOST, host);
  std::filesystem::copy_file(VELQUORA_PKCS11_MODULE, module);
  ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
  ASSERT_EQ(0, ::chown(host.c_str(), 0, 0));
  ASSERT_EQ(0, ::chmod(host.c_str(), 04755));
  ASSERT_EQ(0, ::chmod(module.c_str(), 0644));

  // The account's own directory: its store, with a key of kUid, and its
  // configuration file naming the store.
  const uid_t uid = velquora_test::kOtherAccountUid;
  const gid_t gid = velquora_test::kOtherAccountGid;
  const std::filesystem::path home = dir / "account";
  const std::filesystem::path store = home / "store";
  std::filesystem::create_directories(store);
  const std::filesystem::path private_file = store / "key_contents_prv.xml";
  std::ofstream(private_file) << "<?xml version=\"1.0\"?>\n<keys>\n  <key_content><uid>" << kUid
                              << "</uid><key_name>srk</key_name><handle>7</handle><key>"
                              << std::string(64, 'a') << "</key></key_content>\n</keys>\n";
  const std::filesystem::path own_conf = home / "pkcs11.conf";
  std::ofstream(own_conf) << "store_dir = " << store.string() << "\n";
  // A file of root's that names the store, as any root-owned file the
  // account can point at might.
  const std::filesystem::path root_conf = home / "root.conf";
  std::ofstream(root_conf) << "store_dir = " << store.string() << "\n";
  for (const auto& path : {home, store}) {
    ASSERT_EQ(0, ::chown(path.c_str(), uid, gid));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0700));
  }
  for (const auto& path : {private_file, own_conf}) {
    ASSERT_EQ(0, ::chown(path.c_str(), uid, gid));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
  }
  ASSERT_EQ(0, ::chmod(root_conf.c_str(), 0644));
  const std::string private_bytes = file_text(private_file);
  const std::vector<std::string> entries = directory_entries(store);

  const std::string store_variable = "VELQUORA_STORE_DIR=" + store.string();
  const std::string path_variable = "PATH=/usr/bin:/bin";
  // A sanitized build's leak check may not stop the threads of a
  // set-user-ID process; the variable means nothing to other builds.
  const std::string asan_variable = "ASAN_OPTIONS=detect_leaks=0";

  // The host itself, run unprivileged by root, does use a store it is given.
  const auto plain = run_host(host.string(), {module.string(), "-"},
                              {store_variable, path_variable, asan_variable}, {});
  ASSERT_EQ("exit 0", plain.result) << plain.out;
  ASSERT_NE(std::string::npos, plain.out.find(std::string("token ") + kUid + "\n")) << plain.out;

  const std::vector<std::vector<std::string>> environments = {
      {store_variable, path_variable, asan_variable},
      {"VELQUORA_PKCS11_CONF=" + root_conf.string(), path_variable, asan_variable},
      {store_variable, "VELQUORA_PKCS11_CONF=" + own_conf.string(), path_variable, asan_variable},
  };
  for (const auto& environment : environments) {
    SCOPED_TRACE(environment.front());
    const auto run = run_host(host.string(), {module.string(), kUid}, environment,
                              become_other_account);
    EXPECT_EQ("exit 0", run.result) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find(std::string("token ") + kUid)) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("generated")) << run.out;
    EXPECT_EQ(private_bytes, file_text(private_file));
    EXPECT_EQ(entries, directory_entries(store));
  }
}

}  // namespace
