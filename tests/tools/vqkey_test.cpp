// The vqkey tool driven as a user drives it: the built program is run in a
// fresh temporary directory with arguments and standard input, and its exit
// status, standard output and standard error are checked. Expected keys,
// tags and signatures come from OpenSSL, never from the tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "key_store/key_file_fixture.h"
#include "support/hex.h"
#include "tools/p256_openssl_peer.h"
#include "velquora_key_management_utils.h"
#include "vqkey_command.h"

namespace {

namespace fs = std::filesystem;
using openssl_peer::Bytes;
using testhex::hex;
using testhex::unhex;

constexpr char kUid[] = "00112233445566778899aabbccddeeff";
constexpr char kOtherUid[] = "ffeeddccbbaa99887766554433221100";

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string last_line(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  const auto pos = t.rfind('\n');
  return pos == std::string::npos ? t : t.substr(pos + 1);
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string trimmed(const std::string& s) {
  std::string t = s;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

struct Record {
  std::string uid, key_name, handle, key, metadata;
};

std::string key_file(const std::vector<Record>& records) {
  std::string xml = "<?xml version=\"1.0\"?>\n<key_contents>\n";
  for (const Record& r : records) {
    xml += "<key_content><uid>" + r.uid + "</uid><key_name>" + r.key_name + "</key_name><handle>" +
           r.handle + "</handle><key>" + r.key + "</key>";
    if (!r.metadata.empty()) xml += "<metadata>" + r.metadata + "</metadata>";
    xml += "</key_content>\n";
  }
  return xml + "</key_contents>\n";
}

class VqkeyTest : public velquora_test::KeyFileTest {
 protected:
  // Runs the tool in `cwd` (the test's directory by default) with `input`
  // on standard input; extra environment entries as "NAME=value".
  ToolRun run(const std::vector<std::string>& args, const std::string& input = {},
              const std::vector<std::string>& env = {}, const fs::path& cwd = {}) {
    const fs::path io = dir_ / ".io";
    fs::create_directories(io);
    {
      std::ofstream in(io / "stdin", std::ios::binary | std::ios::trunc);
      in << input;
    }
    std::vector<std::string> argv_text;
    for (const char* const* p = kVqkeyCommand; *p != nullptr; ++p) argv_text.emplace_back(*p);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string in_path = (io / "stdin").string();
    const std::string out_path = (io / "stdout").string();
    const std::string err_path = (io / "stderr").string();
    const std::string work = (cwd.empty() ? dir_ : cwd).string();
    std::vector<std::string> env_text = env;

    const pid_t pid = fork();
    if (pid == 0) {
      const int in = open(in_path.c_str(), O_RDONLY);
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
          chdir(work.c_str()) != 0) {
        _exit(127);
      }
      for (std::string& e : env_text) putenv(e.data());
      execvp(argv[0], argv.data());  // the emulator is named without a path
      _exit(127);
    }
    ToolRun r;
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) {
      ADD_FAILURE() << "cannot run the tool";
      return r;
    }
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
  }

  void write_store(const std::vector<Record>& prv, const std::vector<Record>& pub) {
    write_file(velquora_test::kPrvFile, key_file(prv));
    write_file(velquora_test::kPubFile, key_file(pub));
  }

  nlohmann::json list_json() {
    const ToolRun r = run({"list", "--json"});
    EXPECT_EQ(0, r.status) << r.err;
    return nlohmann::json::parse(r.out);  // throws unless exactly one document
  }

  void write_message(const std::string& name, const Bytes& msg) {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(msg.data()), static_cast<std::streamsize>(msg.size()));
  }
};

// Shows what a failed run printed.
std::string shown(const ToolRun& r) {
  return "status " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

TEST_F(VqkeyTest, InitCreatesEmptyKeyFilesWithTheirModesAndNeverReplacesOne) {
  const mode_t old_umask = umask(077);  // the modes must not depend on it
  ToolRun r = run({"init"});
  umask(old_umask);
  ASSERT_EQ(0, r.status) << shown(r);
  struct stat prv, pub;
  ASSERT_EQ(0, stat(velquora_test::kPrvFile, &prv));
  ASSERT_EQ(0, stat(velquora_test::kPubFile, &pub));
  EXPECT_EQ(0600u, prv.st_mode & 07777);
  EXPECT_EQ(0644u, pub.st_mode & 07777);
  EXPECT_EQ(nlohmann::json::array(), list_json().at("records"));

  const std::string prv_before = slurp(velquora_test::kPrvFile);
  write_file(velquora_test::kPubFile, "kept as it is");
  r = run({"init"});
  EXPECT_EQ(1, r.status) << shown(r);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(1u, line_count(r.err)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("file exists")) << r.err;
  EXPECT_EQ(prv_before, slurp(velquora_test::kPrvFile));
  EXPECT_EQ("kept as it is", slurp(velquora_test::kPubFile));

  // With only the public key file there, neither file is made or changed.
  fs::remove(velquora_test::kPrvFile);
  r = run({"init"});
  EXPECT_EQ(1, r.status) << shown(r);
  EXPECT_FALSE(fs::exists(velquora_test::kPrvFile));
  EXPECT_EQ("kept as it is", slurp(velquora_test::kPubFile));
}

TEST_F(VqkeyTest, DirectoryOptionSelectsTheKeyStore) {
  fs::create_directory(dir_ / "store");
  fs::create_directory(dir_ / "elsewhere");
  ToolRun r = run({"-C", (dir_ / "store").string(), "init"}, {}, {}, dir_ / "elsewhere");
  ASSERT_EQ(0, r.status) << shown(r);
  EXPECT_TRUE(fs::exists(dir_ / "store" / velquora_test::kPrvFile));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / velquora_test::kPrvFile));
  r = run({"list", "-C", "../store", "--json"}, {}, {}, dir_ / "elsewhere");
  EXPECT_EQ(0, r.status) << shown(r);
  r = run({"-C", (dir_ / "missing").string(), "list"});
  EXPECT_EQ(1, r.status) << shown(r);
  EXPECT_EQ(1u, line_count(r.err)) << r.err;
}

TEST_F(VqkeyTest, GeneratedKeyPairIsListedExportedAndSignsForAnIndependentPeer) {
  ASSERT_EQ(0, run({"init"}).status);
  ToolRun r = run({"add", "-u", kUid, "-n", "ecdsa_prv", "--generate", "--public-name",
                   "ECDSA_DS_PuK", "-m", "made by the test"});
  ASSERT_EQ(0, r.status) << shown(r);

  const nlohmann::json records = list_json().at("records");
  ASSERT_EQ(2u, records.size()) << records.dump();
  const nlohmann::json& prv = records[0];
  const nlohmann::json& pub = records[1];
  EXPECT_EQ("key_contents_prv.xml", prv.at("file"));
  EXPECT_EQ(kUid, prv.at("uid"));
  EXPECT_EQ("ecdsa_prv", prv.at("key_name"));
  EXPECT_EQ(32, prv.at("key_bytes"));
  EXPECT_EQ("made by the test", prv.at("metadata"));
  EXPECT_EQ("key_contents_pub.xml", pub.at("file"));
  EXPECT_EQ(kUid, pub.at("uid"));
  EXPECT_EQ("ECDSA_DS_PuK", pub.at("key_name"));
  EXPECT_EQ(64, pub.at("key_bytes"));
  ASSERT_TRUE(prv.at("handle").is_string());
  ASSERT_TRUE(pub.at("handle").is_string());
  EXPECT_NE(prv.at("handle"), pub.at("handle"));

  r = run({"export", "-u", kUid, "-n", "ecdsa_prv"});
  ASSERT_EQ(0, r.status) << shown(r);
  const std::string private_hex = trimmed(r.out);
  ASSERT_EQ(64u, private_hex.size());
  r = run({"export", "-u", kUid, "-n", "ECDSA_DS_PuK", "--public"});
  ASSERT_EQ(0, r.status) << shown(r);
  const std::string public_hex = trimmed(r.out);
  ASSERT_EQ(128u, public_hex.size());
  // The public key the tool wrote is d·G for the private key it wrote.
  EXPECT_EQ(hex(openssl_peer::public_from_private(unhex(private_hex))), public_hex);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"list", "--json"}}) {
    r = run(args);
    SCOPED_TRACE(args.back());
    EXPECT_EQ(std::string::npos, r.out.find(private_hex.substr(0, 16))) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find(public_hex.substr(0, 16))) << r.out;
  }

  const Bytes msg = bytes_of("meter 7, reading 42");
  write_message("msg", msg);
  r = run({"sign", "-u", kUid, "msg"});
  ASSERT_EQ(0, r.status) << shown(r);
  const std::string signature = trimmed(r.out);
  EXPECT_TRUE(openssl_peer::verify(unhex(public_hex), msg, unhex(signature))) << signature;
  r = run({"verify", "-u", kUid, "-s", signature, "msg"});
  EXPECT_EQ(0, r.status) << shown(r);
  EXPECT_EQ("valid\n", r.out);
}

TEST_F(VqkeyTest, SignatureRoundTripAndRejections) {
  const Bytes d = openssl_peer::random_private_key();
  const Bytes q = openssl_peer::public_from_private(d);
  write_store({{kUid, "ecdsa_prv", "1", hex(d), ""}}, {{kUid, "ECDSA_DS_PuK", "2", hex(q), ""}});
  const Bytes msg = {'m', 0x00, 's', 'g', 0xff, '\n'};
  write_message("msg", msg);

  // Signed from a file and from standard input; verified by OpenSSL.
  ToolRun from_file = run({"sign", "-u", kUid, "msg"});
  ToolRun from_stdin = run({"sign", "-u", kUid}, std::string(msg.begin(), msg.end()));
  for (const ToolRun* r : {&from_file, &from_stdin}) {
    ASSERT_EQ(0, r->status) << shown(*r);
    EXPECT_TRUE(openssl_peer::verify(q, msg, unhex(trimmed(r->out)))) << r->out;
  }
  // A signature made by OpenSSL verifies with the tool.
  const Bytes peer_signature = openssl_peer::sign(d, msg);
  ToolRun r = run({"verify", "-u", kUid, "-s", hex(peer_signature), "msg"});
  EXPECT_EQ(0, r.status) << shown(r);
  EXPECT_EQ("valid\n", r.out);

  Bytes flipped = peer_signature;
  flipped[40] ^= 0x01;
  const Bytes other_msg = {'m', 0x00, 's', 'g', 0xff};
  write_message("other", other_msg);
  struct Rejected {
    const char* name;
    std::string signature;
    const char* file;
  };
  const Rejected cases[] = {
      {"one bit of s changed", hex(flipped), "msg"},
      {"another message", hex(peer_signature), "other"},
      {"r = 0", std::string(64, '0') + hex(peer_signature).substr(64), "msg"},
      {"signature of another key", hex(openssl_peer::sign(openssl_peer::random_private_key(), msg)),
       "msg"},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(c.name);
    r = run({"verify", "-u", kUid, "-s", c.signature, c.file});
    EXPECT_EQ(1, r.status) << shown(r);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(1u, line_count(r.err)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("signature does not verify")) << r.err;
  }
}

TEST_F(VqkeyTest, UsageErrorsExitWith2AndOneLine) {
  ASSERT_EQ(0, run({"init"}).status);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  const std::string u = kUid;
  const Case cases[] = {
      {"no subcommand", {}, ""},
      {"unknown subcommand", {"frobnicate"}, ""},
      {"unknown option", {"list", "--yaml"}, ""},
      {"add without uid", {"add", "-n", "srk", "--generate"}, ""},
      {"uid of 31 characters", {"add", "-u", u.substr(1), "-n", "srk", "--generate"}, ""},
      {"empty key name", {"add", "-u", u, "-n", "", "--generate"}, ""},
      {"--public-name without --generate", {"add", "-u", u, "-n", "a", "--public-name", "b"}, ""},
      {"--generate with --public", {"add", "-u", u, "-n", "a", "--generate", "--public"}, ""},
      {"no key text on stdin", {"add", "-u", u, "-n", "srk"}, ""},
      {"key text not hex", {"add", "-u", u, "-n", "srk"}, std::string(63, 'a') + "g\n"},
      {"key text of 62 characters", {"add", "-u", u, "-n", "srk"}, std::string(62, 'a')},
      {"signature not hex", {"verify", "-u", u, "-s", std::string(128, 'x')}, ""},
      {"signature too short", {"verify", "-u", u, "-s", std::string(126, '0')}, ""},
      {"counter of 7 bytes", {"derive", "-u", u, "-c", "00112233445566"}, ""},
      {"empty counter", {"derive", "-u", u, "-c", ""}, ""},
      {"peer key of 63 bytes",
       {"derive", "-u", u, "-c", "01", "--peer", std::string(126, '1')},
       ""},
      {"unknown hmac key", {"hmac", "-u", u, "-k", "ecdsa_prv"}, ""},
      {"kts without slot", {"hmac", "-u", u, "-k", "kts"}, ""},
      {"delete without arguments", {"delete"}, ""},
      {"delete by handle and uid", {"delete", "--handle", "1", "-u", u, "-n", "srk"}, ""},
      {"negative KTS slot", {"sign", "-u", u, "--kts-slot", "-1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = run(c.args, c.input);
    EXPECT_EQ(2, r.status) << shown(r);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(1u, line_count(r.err)) << r.err;
    EXPECT_EQ(0u, r.err.rfind("vqkey: ", 0)) << r.err;
  }
  // Nothing was written by any of them.
  EXPECT_EQ(nlohmann::json::array(), list_json().at("records"));

  const ToolRun help = run({"add", "--help"});
  EXPECT_EQ(0, help.status) << shown(help);
  EXPECT_NE(std::string::npos, help.out.find("--generate")) << help.out;
  EXPECT_EQ("", help.err);
}

TEST_F(VqkeyTest, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::string prv;  // empty: no file
    std::string pub;
    std::vector<std::string> args;
    std::string input;
    const char* cause;
  };
  const std::string u = kUid;
  const std::string empty = key_file({});
  const std::string with_srk = key_file({{kUid, "srk", "1", std::string(64, 'a'), ""}});
  const Case cases[] = {
      {"list without key files", "", "", {"list"}, "", "key_contents_prv.xml: file missing"},
      {"list with a broken file",
       empty,
       "<key_contents>",
       {"list", "--json"},
       "",
       "key_contents_pub.xml: file unparsable"},
      {"export of a missing record",
       empty,
       empty,
       {"export", "-u", u, "-n", "srk"},
       "",
       "record missing"},
      {"add over an existing record",
       with_srk,
       empty,
       {"add", "-u", u, "-n", "srk"},
       std::string(64, 'b'),
       "record exists"},
      {"add to a missing file",
       "",
       empty,
       {"add", "-u", u, "-n", "srk"},
       std::string(64, 'b'),
       "key_contents_prv.xml: file missing"},
      {"copy onto an existing name",
       with_srk,
       empty,
       {"copy", "-u", u, "-n", "srk", "--to", "srk"},
       "",
       "record exists"},
      {"copy of a missing record",
       with_srk,
       empty,
       {"copy", "-u", u, "-n", "crk", "--to", "x"},
       "",
       "record missing"},
      {"delete of a missing record",
       with_srk,
       empty,
       {"delete", "-u", kOtherUid, "-n", "srk"},
       "",
       "record missing"},
      {"repoint without srk",
       empty,
       empty,
       {"repoint-srk", "-u", u, "--handle", "1"},
       "",
       "record missing"},
      {"sign without ecdsa_prv", with_srk, empty, {"sign", "-u", u}, "msg", "record missing"},
      {"hmac with a missing file",
       "",
       empty,
       {"hmac", "-u", u},
       "msg",
       "key_contents_prv.xml: file missing"},
      {"hmac for another uid", with_srk, empty, {"hmac", "-u", kOtherUid}, "msg", "record missing"},
      {"message file missing",
       with_srk,
       empty,
       {"hmac", "-u", u, "nothing-here"},
       "",
       "nothing-here: file missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(velquora_test::kPrvFile);
    fs::remove(velquora_test::kPubFile);
    if (!c.prv.empty()) write_file(velquora_test::kPrvFile, c.prv);
    if (!c.pub.empty()) write_file(velquora_test::kPubFile, c.pub);
    const ToolRun r = run(c.args, c.input);
    EXPECT_EQ(1, r.status) << shown(r);
    EXPECT_EQ("", r.out);
    // The library's own lines may stand before the tool's.
    const std::string line = last_line(r.err);
    EXPECT_EQ(0u, line.rfind("vqkey: ", 0)) << r.err;
    EXPECT_NE(std::string::npos, line.find(c.cause)) << r.err;
    EXPECT_EQ(c.prv, fs::exists(velquora_test::kPrvFile) ? slurp(velquora_test::kPrvFile) : "");
  }
}

TEST_F(VqkeyTest, LibraryDiagnosticsGoToStandardErrorNotToTheResults) {
  write_store({}, {});
  const ToolRun r = run({"hmac", "-u", kUid}, "msg");
  EXPECT_EQ(1, r.status) << shown(r);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("[get_key] error: can't find key")) << r.err;
}

TEST_F(VqkeyTest, ExportGivesBackTheKeyTextAddedFromStandardInput) {
  ASSERT_EQ(0, run({"init"}).status);
  struct Case {
    const char* name;
    std::string key_name;
    std::string text;
    bool public_file;
  };
  const Case cases[] = {
      {"64 characters, mixed case, private file", "srk",
       "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff", false},
      {"128 characters, public file", "ECDSA_DS_PuK",
       hex(openssl_peer::public_from_private(openssl_peer::random_private_key())), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> add = {"add", "-u", kUid, "-n", c.key_name, "-m", "a&b <c>"};
    std::vector<std::string> exp = {"export", "-u", kUid, "-n", c.key_name};
    if (c.public_file) {
      add.push_back("--public");
      exp.push_back("--public");
    }
    ToolRun r = run(add, c.text + "\n");
    ASSERT_EQ(0, r.status) << shown(r);
    r = run(exp);
    EXPECT_EQ(0, r.status) << shown(r);
    EXPECT_EQ(c.text + "\n", r.out);
  }
  const nlohmann::json records = list_json().at("records");
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(32, records[0].at("key_bytes"));
  EXPECT_EQ(64, records[1].at("key_bytes"));
  EXPECT_EQ("a&b <c>", records[1].at("metadata"));
  const std::string handle = records[1].at("handle");

  // --replace gives the 128-character record a new key; its handle stays.
  const std::string replacement =
      hex(openssl_peer::public_from_private(openssl_peer::random_private_key()));
  ToolRun r = run({"add", "-u", kUid, "-n", "ECDSA_DS_PuK", "--public"}, replacement);
  EXPECT_EQ(1, r.status) << shown(r);
  r = run({"add", "-u", kUid, "-n", "ECDSA_DS_PuK", "--public", "--replace"}, replacement);
  ASSERT_EQ(0, r.status) << shown(r);
  r = run({"export", "-u", kUid, "-n", "ECDSA_DS_PuK", "--public"});
  EXPECT_EQ(replacement + "\n", r.out);
  EXPECT_EQ(handle, list_json().at("records")[1].at("handle"));
}

TEST_F(VqkeyTest, TagsMatchAnIndependentComputation) {
  const Bytes srk = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes crk = unhex("f0e0d0c0b0a090807060504030201000f0e0d0c0b0a090807060504030201000");
  const Bytes ecdh_prv = openssl_peer::random_private_key();
  const Bytes peer_prv = openssl_peer::random_private_key();
  const Bytes peer_pub = openssl_peer::public_from_private(peer_prv);
  const Bytes kts_prv = openssl_peer::random_private_key();
  write_store({{kUid, "srk", "1", hex(srk), ""},
               {kUid, "crk", "2", hex(crk), ""},
               {kUid, "ecdh_prv", "3", hex(ecdh_prv), ""},
               {kUid, "ecdh_prv_slot_4", "4", hex(kts_prv), ""}},
              {});
  const Bytes msg = bytes_of("session message");
  write_message("msg", msg);
  const Bytes counter = unhex("00012a");
  using openssl_peer::hmac_sha256;
  const Bytes ecdh_session = hmac_sha256(openssl_peer::ecdh(ecdh_prv, peer_pub), counter);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    Bytes tag;
  };
  const Case cases[] = {
      {"root key srk", {"hmac", "-u", kUid, "msg"}, hmac_sha256(srk, msg)},
      {"root key crk", {"hmac", "-u", kUid, "-k", "crk", "msg"}, hmac_sha256(crk, msg)},
      {"KTS HMAC key",
       {"hmac", "-u", kUid, "-k", "kts", "--kts-slot", "4", "--peer", hex(peer_pub), "msg"},
       hmac_sha256(openssl_peer::ecdh(kts_prv, peer_pub), msg)},
      {"session key under srk",
       {"derive", "-u", kUid, "-c", "00012a", "msg"},
       hmac_sha256(hmac_sha256(srk, counter), msg)},
      {"session key under crk",
       {"derive", "-u", kUid, "-c", "00012a", "--root", "crk", "msg"},
       hmac_sha256(hmac_sha256(crk, counter), msg)},
      {"ECDH session key",
       {"derive", "-u", kUid, "-c", "00012a", "--peer", hex(peer_pub), "msg"},
       hmac_sha256(ecdh_session, msg)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun r = run(c.args);
    ASSERT_EQ(0, r.status) << shown(r);
    EXPECT_EQ(hex(c.tag) + "\n", r.out);
    if (c.args[0] == "hmac" && c.args.size() > 4 && c.args[4] == "kts") continue;
    std::vector<std::string> check = c.args;
    check.insert(check.end() - 1, {"--check", hex(c.tag)});
    r = run(check);
    EXPECT_EQ(0, r.status) << shown(r);
    EXPECT_EQ("valid\n", r.out);
    Bytes wrong = c.tag;
    wrong[31] ^= 0x80;
    check[check.size() - 2] = hex(wrong);
    r = run(check);
    EXPECT_EQ(1, r.status) << shown(r);
    EXPECT_NE(std::string::npos, r.err.find("tag does not match")) << r.err;
  }
}

TEST_F(VqkeyTest, CopyRepointSrkAndDeleteChangeTheStore) {
  const Bytes a = unhex(std::string(64, 'a'));
  const Bytes b = unhex(std::string(64, 'b'));
  write_store({{kUid, "srk", "1", hex(a), "root"}, {kUid, "other", "2", hex(b), ""}}, {});
  write_message("msg", bytes_of("m"));

  ToolRun r = run({"repoint-srk", "-u", kUid, "--handle", "2"});
  ASSERT_EQ(0, r.status) << shown(r);
  r = run({"hmac", "-u", kUid, "msg"});
  EXPECT_EQ(hex(openssl_peer::hmac_sha256(b, bytes_of("m"))) + "\n", r.out) << shown(r);

  r = run({"copy", "-u", kUid, "-n", "other", "--to", "copy"});
  ASSERT_EQ(0, r.status) << shown(r);
  nlohmann::json records = list_json().at("records");
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ("copy", records[2].at("key_name"));
  EXPECT_EQ("3", records[2].at("handle"));
  r = run({"export", "-u", kUid, "-n", "copy"});
  EXPECT_EQ(hex(b) + "\n", r.out);

  r = run({"delete", "--handle", "3"});
  EXPECT_EQ(0, r.status) << shown(r);
  r = run({"delete", "-u", kUid, "-n", "other"});
  EXPECT_EQ(0, r.status) << shown(r);
  records = list_json().at("records");
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("srk", records[0].at("key_name"));
  r = run({"delete", "--handle", "3"});
  EXPECT_EQ(1, r.status) << shown(r);
  EXPECT_NE(std::string::npos, last_line(r.err).find("record missing")) << r.err;
}

// Odd private key files, and for each the (uid, key name) pairs a client may
// ask for. `found` is the library's documented rule: records are found at
// any depth below the root and as the root itself, never inside another
// record, never in an entity's content or a comment; a field's text is its
// first child's, so a comment or an entity reference there is no text; a
// key name counts only after the matching uid.
struct StoreProbe {
  const char* key_name;
  bool found;
  bool has_key;  // with key text that export hands out
};
struct OddKeyFile {
  const char* name;
  std::string xml;
  std::vector<StoreProbe> probes;
};

std::vector<OddKeyFile> odd_key_files() {
  const std::string u = kUid;
  const std::string key(64, 'a');
  const auto rec = [&](const std::string& key_name, const std::string& inner = {}) {
    return "<key_content><uid>" + u + "</uid><key_name>" + key_name + "</key_name><handle>" +
           key_name + "-h</handle><key>" + key + "</key>" + inner + "</key_content>";
  };
  const std::string decl = "<?xml version=\"1.0\"?>\n";
  return {
      {"an internal entity whose content is a record",
       decl + "<!DOCTYPE key_contents [<!ENTITY rec \"" + rec("in_entity") + "\">]>\n" +
           "<key_contents>&rec;<group>&rec;</group>" + rec("visible") + "</key_contents>\n",
       {{"in_entity", false, false}, {"visible", true, true}}},
      {"nested records",
       decl + "<key_contents>" + rec("outer", rec("inner")) + "</key_contents>\n",
       {{"outer", true, true}, {"inner", false, false}}},
      {"a root that is itself a record",
       decl + rec("root", rec("inside_root")) + "\n",
       {{"root", true, true}, {"inside_root", false, false}}},
      {"records below other elements",
       decl + "<key_contents><a><b>" + rec("deep") + "</b></a><c/>" + rec("shallow") +
           "</key_contents>\n",
       {{"deep", true, true}, {"shallow", true, true}}},
      {"comments",
       decl + "<key_contents><!-- " + rec("commented_out") + " -->" +
           "<key_content><uid><!-- c -->" + u +
           "</uid><key_name>comment_in_uid</key_name><handle>1</handle><key>" + key + "</key></key_content>" +
           "<key_content><!-- c --><uid>" + u + "</uid><!-- c --><key_name>between_comments" +
           "</key_name><handle>2</handle><key>" + key + "</key></key_content></key_contents>\n",
       {{"commented_out", false, false},
        {"comment_in_uid", false, false},
        {"between_comments", true, true}}},
      {"CDATA texts",
       decl + "<key_contents><key_content><uid><![CDATA[" + u +
           "]]></uid><key_name>cdata</key_name><handle>1</handle><key><![CDATA[" + key +
           "]]></key></key_content></key_contents>\n",
       {{"cdata", true, true}}},
      {"an entity reference as the uid",
       decl + "<!DOCTYPE key_contents [<!ENTITY u \"" + u + "\">]>\n" +
           "<key_contents><key_content><uid>&u;</uid><key_name>entity_uid</key_name><handle>1</handle><key>" + key +
           "</key></key_content></key_contents>\n",
       {{"entity_uid", false, false}}},
      {"a key name before the uid",
       decl + "<key_contents><key_content><key_name>name_first</key_name><uid>" + u +
           "</uid><handle>1</handle><key>" + key + "</key></key_content>" +
           "<key_content><key_name>x</key_name><uid>" + u +
           "</uid><key_name>name_after</key_name><handle>2</handle><key>" + key + "</key></key_content>" +
           "</key_contents>\n",
       {{"name_first", false, false}, {"x", false, false}, {"name_after", true, true}}},
      {"records without key text, and a duplicate",
       decl + "<key_contents><key_content><uid>" + u +
           "</uid><key_name>empty_key</key_name><handle>1</handle><key></key></key_content>" +
           "<key_content><uid>" + u +
           "</uid><key_name>no_key</key_name><handle>2</handle></key_content>" +
           rec("twice") + rec("twice") + "</key_contents>\n",
       {{"empty_key", true, false}, {"no_key", true, false}, {"twice", true, true}}},
  };
}

// vqkey list shows a record of the private key file exactly when the
// library's lookups, in this process and through vqkey export, find it.
TEST_F(VqkeyTest, ListShowsExactlyTheRecordsTheLibraryFinds) {
  for (const OddKeyFile& f : odd_key_files()) {
    SCOPED_TRACE(f.name);
    write_file(velquora_test::kPrvFile, f.xml);
    write_file(velquora_test::kPubFile, key_file({}));
    const nlohmann::json listed = list_json();
    for (const StoreProbe& probe : f.probes) {
      SCOPED_TRACE(probe.key_name);
      std::size_t shown_count = 0;
      nlohmann::json key_bytes;
      for (const nlohmann::json& r : listed["records"]) {
        if (r["file"] == velquora_test::kPrvFile && r["uid"] == kUid &&
            r["key_name"] == probe.key_name) {
          ++shown_count;
          key_bytes = r["key_bytes"];
        }
      }
      bool contained = false;
      uint32_t handle_rc = 1;
      uint32_t export_rc = 1;
      char handle[64];
      char text[256];
      uint32_t text_len = sizeof text;
      (void)velquora_test::stdout_of([&] {
        contained = contains_key(kUid, probe.key_name);
        handle_rc = get_key_handle(kUid, probe.key_name, nullptr, 0, handle, sizeof handle);
        export_rc = export_prv_key_in_clear_as_hex(kUid, probe.key_name, text, &text_len);
      });
      const ToolRun exported = run({"export", "-u", kUid, "-n", probe.key_name});

      EXPECT_EQ(probe.found, contained);
      EXPECT_EQ(contained, shown_count > 0) << listed.dump(1);
      EXPECT_EQ(probe.found, handle_rc == 0);
      EXPECT_EQ(probe.has_key, export_rc == 0);
      EXPECT_EQ(export_rc == 0, exported.status == 0) << shown(exported);
      // A key is listed with its length exactly when export hands it out.
      EXPECT_EQ(export_rc == 0, shown_count > 0 && !key_bytes.is_null()) << listed.dump(1);
      if (export_rc == 0) {
        EXPECT_EQ(std::string(text), trimmed(exported.out));
        if (key_bytes.is_number()) {
          EXPECT_EQ((text_len + 1) / 2, key_bytes.get<std::size_t>());
        }
      }
    }
  }
}

TEST_F(VqkeyTest, DemoReportsEveryStepAsSucceededAndLeavesNothingBehind) {
  fs::create_directory(dir_ / "tmp");
  const ToolRun r = run({"demo"}, {}, {"TMPDIR=" + (dir_ / "tmp").string()});
  ASSERT_EQ(0, r.status) << shown(r);
  EXPECT_EQ(std::string::npos, r.out.find("FAILED")) << r.out;
  EXPECT_NE(std::string::npos, last_line(r.out).find("steps succeeded")) << r.out;
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  EXPECT_FALSE(fs::exists(velquora_test::kPrvFile));
}

}  // namespace
