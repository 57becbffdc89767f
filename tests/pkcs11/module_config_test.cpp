// The module's settings: the configuration file's rules (parse_config and
// load_config, compiled into this test), then the loaded module initialized
// from a configuration file: the store it names, the log file the library's
// lines go to, and the settings that stop C_Initialize.
#include "module_config.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "load_module.h"

namespace {

using velquora::pkcs11::load_config;
using velquora::pkcs11::LogTarget;
using velquora::pkcs11::parse_config;

struct ParseCase {
  const char* name;
  const char* text;
  bool ok;
  const char* store;  // expected store_dir, or null for none
  LogTarget log;
  const char* log_file;
  const char* error_part;  // a part of the error line, when !ok
};

const ParseCase kParseCases[] = {
    {"empty", "", true, nullptr, LogTarget::none, "", nullptr},
    {"comments and blank lines", "# a comment\n\n   \n\t# indented\n", true, nullptr,
     LogTarget::none, "", nullptr},
    {"both settings, spaces and CRLF", "  store_dir =  /srv/keys \r\nlog=syslog\r\n", true,
     "/srv/keys", LogTarget::syslog, "", nullptr},
    {"log file, no final newline", "log = /var/log/vq.log", true, nullptr, LogTarget::file,
     "/var/log/vq.log", nullptr},
    {"log none", "log = none\n", true, nullptr, LogTarget::none, "", nullptr},
    {"path with '=' in it", "store_dir = /srv/a=b\n", true, "/srv/a=b", LogTarget::none, "",
     nullptr},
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
    const auto result = parse_config(c.text);
    EXPECT_EQ(c.ok, result.ok) << result.error;
    if (!c.ok) {
      EXPECT_NE(std::string::npos, result.error.find(c.error_part)) << result.error;
      continue;
    }
    EXPECT_EQ(c.store != nullptr, result.config.store_directory.has_value());
    if (c.store != nullptr && result.config.store_directory) {
      EXPECT_EQ(c.store, *result.config.store_directory);
    }
    EXPECT_EQ(c.log, result.config.log);
    EXPECT_EQ(c.log_file, result.config.log_file);
  }
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("velquora-p11conf-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    const std::string path = (dir / name).string();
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
    const auto result = load_config(nullptr, variable, fallback);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_TRUE(result.config.store_directory.has_value());
    EXPECT_EQ("/srv/from-file", *result.config.store_directory);
    EXPECT_EQ(LogTarget::syslog, result.config.log);
  }

  // The environment's store directory wins over the file's; the file's log stays.
  auto result = load_config("/srv/from-env", conf.c_str(), nullptr);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ("/srv/from-env", result.config.store_directory.value_or(""));
  EXPECT_EQ(LogTarget::syslog, result.config.log);

  // A missing default file is no configuration; a missing named one is an error.
  result = load_config(nullptr, nullptr, missing.c_str());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_FALSE(result.config.store_directory.has_value());
  EXPECT_EQ(LogTarget::none, result.config.log);
  result = load_config(nullptr, missing.c_str(), conf.c_str());
  EXPECT_FALSE(result.ok);
  EXPECT_NE(std::string::npos, result.error.find(missing)) << result.error;

  // A parse error names the file.
  const std::string bad = write("bad.conf", "colour = blue\n");
  result = load_config("/srv/from-env", bad.c_str(), nullptr);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(std::string::npos, result.error.find(bad + ", line 1")) << result.error;
}

TEST_F(ModuleConfigLoad, RefusesFilesOthersCouldHaveWritten) {
  for (const mode_t mode : {0664, 0646, 0666}) {
    SCOPED_TRACE(mode);
    const std::string conf = write("shared.conf", "store_dir = /srv/x\n", mode);
    const auto result = load_config(nullptr, conf.c_str(), nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(std::string::npos, result.error.find("writable by group or others")) << result.error;
  }
  const auto directory = load_config(nullptr, dir.c_str(), nullptr);
  EXPECT_FALSE(directory.ok);
  EXPECT_NE(std::string::npos, directory.error.find("not a regular file")) << directory.error;

  const std::string big = write("big.conf", std::string(70 * 1024, '#'));
  const auto large = load_config(nullptr, big.c_str(), nullptr);
  EXPECT_FALSE(large.ok);

  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const std::string foreign = write("foreign.conf", "store_dir = /srv/x\n");
  ASSERT_EQ(0, ::chown(foreign.c_str(), 65534, 65534));
  const auto result = load_config(nullptr, foreign.c_str(), nullptr);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(std::string::npos, result.error.find("owned by uid 65534")) << result.error;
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
    CK_ULONG count = 1;
    EXPECT_EQ(CKR_OK, p11->C_GetSlotList(CK_TRUE, &slot, &count));
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(CKR_OK, p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                         nullptr, &session));
    CK_UTF8CHAR label[] = {'s', 'r', 'k'};
    CK_ATTRIBUTE by_label = {CKA_LABEL, label, sizeof label};
    EXPECT_EQ(CKR_OK, p11->C_FindObjectsInit(session, &by_label, 1));
    CK_OBJECT_HANDLE srk = 0;
    EXPECT_EQ(CKR_OK, p11->C_FindObjects(session, &srk, 1, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(CKR_OK, p11->C_FindObjectsFinal(session));
    const CK_RV rv = p11->C_DestroyObject(session, srk);
    EXPECT_EQ(CKR_OK, p11->C_CloseSession(session));
    return rv;
  }
  void TearDown() override {
    p11->C_Finalize(nullptr);
    ::unsetenv("VELQUORA_PKCS11_CONF");
    ::unsetenv("VELQUORA_STORE_DIR");
    TempDir::TearDown();
  }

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
      labels.emplace_back(reinterpret_cast<const char*>(info.label), sizeof info.label);
    }
    return labels;
  }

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
  ASSERT_EQ(CKR_OK, initialize_with("store_dir = " + empty_store.string() + "\n"));
  EXPECT_EQ(std::vector<std::string>{kUid}, token_labels());
}

TEST_F(ModuleSettings, SettingsItCannotHonourStopInitialize) {
  const std::filesystem::path target = dir / "precious";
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
  EXPECT_EQ(std::vector<std::string>{kUid}, token_labels());
}

}  // namespace
