// The vqkey tool driven as a user drives it: the built program is run in a
// fresh temporary directory with arguments and standard input, and its exit
// status, standard output and standard error are checked. Expected keys,
// tags and signatures come from OpenSSL, never from the tool.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "key_store/key_file_fixture.h"
#include "support/hex.h"
#include "support/other_account.h"
#include "tools/p256_openssl_peer.h"
#include "velquora_key_management_utils.h"
#include "vqkey_command.h"

namespace {

namespace fs = std::filesystem;
using openssl_peer::Bytes;
using testhex::hex;
using testhex::unhex;

// Thirty-two hex digits, the length the tool takes for a uid; the usage test drops the first digit
// to get a uid of 31 characters that has to be refused. Records that the tests store belong to
// this uid.
constexpr char kUid[] = "00112233445566778899aabbccddeeff";
// A well-formed uid that owns no record in these tests, so a lookup with it has to end in "record
// missing" although a record of the same key name exists under kUid.
constexpr char kOtherUid[] = "ffeeddccbbaa99887766554433221100";

// What one run left behind. The status stays -1 when the tool could not be started or waited for,
// is the exit status after a normal end, and is 128 + N after death by signal N. A status of 127
// means that the child failed before or at exec.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Returns the file byte for byte, line ends included. A file that cannot be opened gives an empty
// string and no test failure, so a caller that must tell an absent file from an empty one has to
// check for existence itself.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts newline characters, not pieces of text: "a\nb" gives 1 and "a" gives 0. A check for one
// line of error output therefore also demands that the line is ended.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Takes off one final newline and returns what follows the last newline left: "a\nb\n" gives "b",
// and a text without newlines comes back whole. An empty text gives an empty string, and a text
// that ends in two newlines does too.
std::string last_line(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  const auto pos = t.rfind('\n');
  return pos == std::string::npos ? t : t.substr(pos + 1);
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Strips line ends from the back and nothing else. Blanks, and line breaks inside the text, stay,
// so a later check of the length, such as 64 digits for an exported private key, still notices
// them.
std::string trimmed(const std::string& s) {
  std::string t = s;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// One record as the text that goes into the key file. Handle and key are strings and not numbers
// or bytes, so a test can store what the tool would refuse to add: a handle "01", key text "zz",
// or no key text. Initialisers rely on this order of the fields.
struct Record {
  std::string uid, key_name, handle, key, metadata;
};

// Builds a whole key file by joining text. Nothing is escaped, so the fields must not hold & or <.
// The uid stands before the key name because lookups count a name only after the matching uid. No
// records give a well-formed file with an empty root, which the tests use as an empty store.
std::string key_file(const std::vector<Record>& records) {
  std::string xml = "<?xml version=\"1.0\"?>\n<key_contents>\n";
  for (const Record& r : records) {
    xml += "<key_content><uid>" + r.uid + "</uid><key_name>" + r.key_name + "</key_name><handle>" +
           r.handle + "</handle><key>" + r.key + "</key>";
    // Empty metadata leaves the element out, while an empty key still writes an empty key element.
    // A record with key "" therefore tests a key element without text; a record lacking that
    // element has to be written by hand.
    if (!r.metadata.empty()) xml += "<metadata>" + r.metadata + "</metadata>";
    xml += "</key_content>\n";
  }
  return xml + "</key_contents>\n";
}

// Puts the words that start the tool in front of the arguments. kVqkeyCommand is a list ended by a
// null pointer and can hold more than one word, for instance an emulator before the program. The
// callers make pointers into the returned strings, so they must keep the vector until exec.
std::vector<std::string> tool_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv_text;
  for (const char* const* p = kVqkeyCommand; *p != nullptr; ++p) argv_text.emplace_back(*p);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  return argv_text;
}

// The tool run on a pseudo-terminal of its own, as at a user's terminal: the
// terminal is its controlling terminal and its standard input, output and
// error. The test reads what it shows and types into it.
class TerminalSession {
 public:
  // Opens the terminal pair and starts the tool on it. If the terminal cannot be set up, the
  // constructor returns with pid_ still -1, and started() tells the test. The strings are made
  // before the fork, so the child has little left to do but set up its descriptors and call exec.
  TerminalSession(const std::vector<std::string>& args, const fs::path& cwd) {
    // O_NOCTTY keeps the new terminal from becoming the test's own controlling terminal. O_CLOEXEC
    // closes this end in the tool at exec, so the tool holds just the user's side. The grantpt and
    // unlockpt calls below have to come before the other side can be opened.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    // ptsname returns a pointer to storage that a later call may overwrite, so the name is copied
    // into a string at once.
    const std::string slave_name = ptsname(master_);
    std::vector<std::string> argv_text = tool_argv(args);
    std::vector<char*> argv;
    // exec takes writable char pointers, so they point straight into argv_text, which must not
    // change from here on. The list has to end in a null pointer.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string work = cwd.string();
    // The child leaves by exec or by _exit. A plain return or exit would run the test program's
    // own cleanup a second time and write out buffers it inherited from the parent.
    pid_ = fork();
    if (pid_ == 0) {
      // A new session whose controlling terminal is the pseudo-terminal.
      if (setsid() < 0) _exit(127);
      // The terminal is opened after setsid, since only a session leader without a controlling
      // terminal can take one with TIOCSCTTY. Without a controlling terminal, a typed Ctrl-C would
      // not reach the tool as SIGINT and the interrupt tests would hang until their deadline.
      const int slave = open(slave_name.c_str(), O_RDWR);
      if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) < 0 ||
          dup2(slave, 1) < 0 || dup2(slave, 2) < 0 || chdir(work.c_str()) != 0) {
        _exit(127);
      }
      // Returns only on failure, and the child then ends with 127. The test does not see this in
      // started(), which knows just that the fork worked, but in the status from finish() or in a
      // wait_for that fails early.
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  // Ends a tool that is still running, as happens when a failed ASSERT leaves the test early. A
  // process that finish() has already waited for is left alone, because its number may by then
  // belong to another process.
  ~TerminalSession() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  // The object owns a descriptor and a child process. A copy would close the one and kill the
  // other a second time.
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Says that the terminal was opened and the fork worked. It does not say that the tool itself
  // came up.
  bool started() const { return master_ >= 0 && pid_ > 0; }

  // Reads what the tool shows until `text` appears; false after `seconds`
  // or when the tool closed the terminal first.
  bool wait_for(const std::string& text, int seconds = 10) {
    // The deadline is fixed once, so output that keeps arriving does not extend it. The steady
    // clock does not jump when the system time is set.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Searches all that was shown since the start, not just what is new. A text that has already
    // appeared is found without reading, so waiting for a second prompt works only because its
    // words differ from the first one's.
    while (shown_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // The remaining time is checked before it goes to poll, where a negative timeout would mean
      // to wait without end. The read returns as soon as some output is there, and the search is
      // then repeated.
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // What is written here passes through the terminal as keystrokes do: "\r" is the Enter key and
  // "\x03" is Ctrl-C. The ASSERT leaves just this function, so after a short or failed write the
  // test is marked as failed but goes on.
  void type(const std::string& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(master_, text.data(), text.size()));
  }

  // The terminal's local modes as the tool left them or set them.
  tcflag_t local_modes() const {
    // Starts as zeros, so a failed tcgetattr reports the failure and returns no mode bits instead
    // of stale memory. Asking at the master side gives the settings the tool works with, and it
    // still works once the tool has ended, because the test keeps this side open.
    struct termios t {};
    EXPECT_EQ(0, tcgetattr(master_, &t));
    return t.c_lflag;
  }

  // Reads to the end and waits for the tool: its exit status, 128 + N for
  // signal N.
  int finish(int seconds = 20) {
    // One deadline covers both the reading and the waiting below.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // This loop also stops after 200 ms of silence, which a tool in its 5 second wait easily
    // reaches. The end of the loop therefore does not mean that the tool has ended; the loop below
    // finds that out and reads on meanwhile.
    while (std::chrono::steady_clock::now() < end && read_some(200)) {
    }
    int wstatus = 0;
    for (;;) {
      // Asks without blocking, so that the terminal can be read between two tries. A tool that
      // writes more than the terminal buffers would block if nobody read, and a blocking wait here
      // would then never return.
      const pid_t got = waitpid(pid_, &wstatus, WNOHANG);
      if (got == pid_) break;
      // On an error or a passed deadline the test fails with what was shown so far. reaped_ stays
      // false, which leaves it to the destructor to kill the process. The -1 returned matches no
      // expected status.
      if (got < 0 || std::chrono::steady_clock::now() >= end) {
        ADD_FAILURE() << "the tool did not end; it showed: " << shown_;
        return -1;
      }
      // Serves as the pause between two tries, at most 100 ms, and picks up late output such as
      // the last message before the end.
      read_some(100);
    }
    // The process number is free for reuse from here on, so the destructor must not signal it.
    reaped_ = true;
    // With SIGINT as signal 2, both a tool that dies of the signal and one that exits with 130
    // give 128 + 2 = 130, so the tests accept either way of ending on Ctrl-C.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }

  // Everything read so far, what the terminal echoed included, which is why a test can look here
  // for digits of a typed key. Output not yet read is missing, so checks on the last lines belong
  // after finish().
  const std::string& shown() const { return shown_; }

 private:
  // False once the tool has closed the terminal, or after `ms` without output.
  bool read_some(int ms) {
    // Waits for output for at most ms milliseconds. A timeout and an error of poll both come back
    // as false, so a caller that needs to tell silence from the end has to look at the process or
    // at the clock, as finish() does.
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    // Longer output comes in pieces of up to 512 bytes. A text cut in two by this is still found,
    // because the pieces are joined in shown_ before the search.
    char buf[512];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO: no process has the terminal open any more
    shown_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // The test's side of the terminal, owned by this object. It is -1 until opened and stays open
  // after the tool has ended, so that the terminal's modes can still be read.
  int master_ = -1;
  pid_t pid_ = -1;
  // True once finish() has collected the exit status; guards the kill in the destructor.
  bool reaped_ = false;
  std::string shown_;
};

// Fixture that runs the tool in a directory of its own and reads back what it did. The tests name
// the key files both as plain names and below dir_, so the working directory of the test process
// has to be dir_. Checks in the test process and runs of the tool then see the same store.
class VqkeyTest : public velquora_test::KeyFileTest {
 protected:
  // Key files written by the tests are private, as init makes them: a
  // private key file that group or others may read draws a warning.
  void SetUp() override {
    // The base sets up the directory first, and the umask changes after it. With 077 a file
    // created with 0666 ends up as 0600. Without this, the extra warning about a readable private
    // key file would break the many checks for an exact number of error lines.
    velquora_test::KeyFileTest::SetUp();
    old_umask_ = umask(077);
  }
  void TearDown() override {
    // The umask belongs to the whole process, so it is put back for the tests that follow, before
    // the base cleans up.
    umask(old_umask_);
    velquora_test::KeyFileTest::TearDown();
  }
  mode_t old_umask_ = 022;

  // Runs the tool in `cwd` (the test's directory by default) with `input`
  // on standard input; extra environment entries as "NAME=value".
  ToolRun run(const std::vector<std::string>& args, const std::string& input = {},
              const std::vector<std::string>& env = {}, const fs::path& cwd = {}) {
    // The streams go through files in a subdirectory instead of pipes, so neither side can block
    // on a full pipe, however much is written. The files are reused by the next run, which is
    // harmless to earlier results because a ToolRun holds copies of the text.
    const fs::path io = dir_ / ".io";
    fs::create_directories(io);
    {
      // The inner block closes the stream and so writes the input out before the fork. Without
      // input the file is empty, and a tool that reads standard input meets its end at once.
      std::ofstream in(io / "stdin", std::ios::binary | std::ios::trunc);
      in << input;
    }
    std::vector<std::string> argv_text = tool_argv(args);
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string in_path = (io / "stdin").string();
    const std::string out_path = (io / "stdout").string();
    const std::string err_path = (io / "stderr").string();
    // An empty cwd stands for the test's directory. Tests of -C pass another one to tell paths
    // taken from the working directory from paths taken from the store.
    const std::string work = (cwd.empty() ? dir_ : cwd).string();
    // A copy, because putenv takes a writable pointer and keeps using the string itself. The
    // strings must therefore stay as they are until exec.
    std::vector<std::string> env_text = env;

    // From here to exec the child just opens files, moves descriptors and sets the environment;
    // paths and arguments were prepared above.
    const pid_t pid = fork();
    if (pid == 0) {
      const int in = open(in_path.c_str(), O_RDONLY);
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // A step that fails ends the child with 127, so a broken setup shows as a wrong status and
      // not as odd output of the tool.
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
          chdir(work.c_str()) != 0) {
        _exit(127);
      }
      // Done in the child, so the test process keeps its own environment and later runs do not
      // inherit the entry.
      for (std::string& e : env_text) putenv(e.data());
      execvp(argv[0], argv.data());  // the emulator is named without a path
      _exit(127);
    }
    ToolRun r;
    int wstatus = 0;
    // Waits without a deadline, unlike TerminalSession::finish(), so a tool that hangs here hangs
    // the test. When fork or waitpid fails, the result keeps its status of -1.
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) {
      ADD_FAILURE() << "cannot run the tool";
      return r;
    }
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
  }

  // Writes both files anew. The order of the records matters to callers: list gives the private
  // file's records first and then the public file's, each in file order, and the tests index the
  // result by that.
  void write_store(const std::vector<Record>& prv, const std::vector<Record>& pub) {
    write_file(velquora_test::kPrvFile, key_file(prv));
    write_file(velquora_test::kPubFile, key_file(pub));
  }

  // For stores that list without a problem, since a status other than 0 fails the test. A store
  // with an unusable file makes list exit with 1, so tests of that case call run() and parse the
  // output themselves.
  nlohmann::json list_json() {
    const ToolRun r = run({"list", "--json"});
    EXPECT_EQ(0, r.status) << r.err;
    return nlohmann::json::parse(r.out);  // throws unless exactly one document
  }

  // Writes the bytes unchanged, zero bytes and line ends included. The name is taken below dir_
  // and may contain a directory, as in "store/msg", which has to exist already.
  void write_message(const std::string& name, const Bytes& msg) {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(msg.data()), static_cast<std::streamsize>(msg.size()));
  }
};

// X || Y of a P-256 point from OpenSSL, with the last bit of Y changed: X
// stays a coordinate of the curve, the point is none of its points.
std::string off_curve_peer() {
  // The private key is fixed, so the same point comes out in each run and a failure can be
  // repeated. For one X at most two values of Y lie on the curve, Y and p - Y, and flipping the
  // last bit moves Y by one, away from both.
  Bytes q = openssl_peer::public_from_private(
      unhex("0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0"));
  q.back() ^= 0x01;
  return hex(q);
}

std::string upper_case(std::string text) {
  // toupper is undefined for negative values, and char may be signed, hence the step through
  // unsigned char. Digits stay as they are, so the result is the same key in other letters.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// SEC 2's p and base point G of P-256, in hex.
constexpr char kP256Prime[] = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
// Joined with kBaseY this is a public key of 128 digits that is known to be on the curve. kBaseY
// ends in 5, so tests that set the last digit to 4 get Y - 1, a near-copy off the curve.
constexpr char kBaseX[] = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr char kBaseY[] = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

// Shows what a failed run printed.
std::string shown(const ToolRun& r) {
  // Added to the checks on status, so that a failure shows both streams of the run and not just
  // two numbers.
  return "status " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

TEST_F(VqkeyTest, InitCreatesEmptyKeyFilesWithTheirModesAndNeverReplacesOne) {
  // Under 077 a file created with 0644 would come out as 0600. The public file's 0644 below thus
  // shows that init sets the mode itself and does not leave it to the umask.
  const mode_t old_umask = umask(077);  // the modes must not depend on it
  ToolRun r = run({"init"});
  umask(old_umask);
  ASSERT_EQ(0, r.status) << shown(r);
  struct stat prv, pub;
  ASSERT_EQ(0, stat(velquora_test::kPrvFile, &prv));
  ASSERT_EQ(0, stat(velquora_test::kPubFile, &pub));
  // The mask keeps the permission bits and the set-id and sticky bits and drops the file type, so
  // an unexpected special bit would fail the comparison too.
  EXPECT_EQ(0600u, prv.st_mode & 07777);
  EXPECT_EQ(0644u, pub.st_mode & 07777);
  EXPECT_EQ(nlohmann::json::array(), list_json().at("records"));

  const std::string prv_before = slurp(velquora_test::kPrvFile);
  // Text that is no key file at all: if init parsed, repaired or rewrote the file, the comparison
  // at the end would show it. Both files exist now, which is the case that has to exit with 1.
  write_file(velquora_test::kPubFile, "kept as it is");
  r = run({"init"});
  EXPECT_EQ(1, r.status) << shown(r);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(1u, line_count(r.err)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("file exists")) << r.err;
  EXPECT_EQ(prv_before, slurp(velquora_test::kPrvFile));
  EXPECT_EQ("kept as it is", slurp(velquora_test::kPubFile));

  // With one of the two there, init makes the other, with its mode, and
  // leaves the one there as it is.
  struct Missing {
    const char* made;
    const char* kept;
    mode_t mode;
  };
  const Missing cases[] = {{velquora_test::kPrvFile, velquora_test::kPubFile, 0600},
                           {velquora_test::kPubFile, velquora_test::kPrvFile, 0644}};
  for (const Missing& c : cases) {
    SCOPED_TRACE(c.made);
    write_file(c.kept, "kept as it is");
    fs::remove(c.made);
    // The opposite of the run above: with no umask at all, a file created with wide permissions
    // would keep them, so 0600 and 0644 have to come from init itself.
    const mode_t previous = umask(0);
    r = run({"init"});
    umask(previous);
    EXPECT_EQ(0, r.status) << shown(r);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("kept as it is", slurp(c.kept));
    struct stat made;
    ASSERT_EQ(0, stat(c.made, &made));
    EXPECT_EQ(c.mode, made.st_mode & 07777);
    // The declaration is 21 characters long. The comparison stops there because the rest of an
    // empty file may be laid out differently by init and by key_file().
    EXPECT_EQ(key_file({}).substr(0, 21), slurp(c.made).substr(0, 21));  // the XML declaration
  }
}

TEST_F(VqkeyTest, DirectoryOptionSelectsTheKeyStore) {
  fs::create_directory(dir_ / "store");
  fs::create_directory(dir_ / "elsewhere");
  // The option stands before the subcommand here with an absolute path, and after it below with a
  // relative one. The run starts in "elsewhere", so a tool that ignored -C would leave its files
  // there.
  ToolRun r = run({"-C", (dir_ / "store").string(), "init"}, {}, {}, dir_ / "elsewhere");
  ASSERT_EQ(0, r.status) << shown(r);
  EXPECT_TRUE(fs::exists(dir_ / "store" / velquora_test::kPrvFile));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / velquora_test::kPrvFile));
  // The relative path counts from the working directory of the run, so "../store" leads from
  // "elsewhere" to the store made above.
  r = run({"list", "-C", "../store", "--json"}, {}, {}, dir_ / "elsewhere");
  EXPECT_EQ(0, r.status) << shown(r);
  r = run({"-C", (dir_ / "missing").string(), "list"});
  EXPECT_EQ(1, r.status) << shown(r);
  EXPECT_EQ(1u, line_count(r.err)) << r.err;
}

// The private key file's name made a link to the world-readable public key
// file, by the store's owner and, when the test runs as root, by another
// account sharing the store directory: a generated key pair is refused and
// the readable file gains no private key.
TEST_F(VqkeyTest, GenerateIntoAPrivateKeyFileLinkedToThePublicOneWritesNoPrivateKey) {
  std::vector<bool> by_other_account = {false};
  // Acting as another account takes root, so an ordinary run tests the owner's link alone.
  if (geteuid() == 0) by_other_account.push_back(true);
  for (const bool other : by_other_account) {
    SCOPED_TRACE(other ? "a link of another account" : "a link of the store's owner");
    // Removes the name itself, not the file a link leads to, so the link of the previous round
    // goes away and init below makes two fresh files.
    fs::remove(dir_ / velquora_test::kPrvFile);
    fs::remove(dir_ / velquora_test::kPubFile);
    ASSERT_EQ(0, run({"init"}).status);
    ASSERT_EQ(0, chmod(velquora_test::kPubFile, 0644));
    fs::remove(dir_ / velquora_test::kPrvFile);
    if (other) {
      // The other account needs write permission on the directory to place its link there. The
      // mode is set back to 0700 at the end of the round.
      ASSERT_EQ(0, chmod(dir_.c_str(), 0777));
      // The link is made with the other account's identity, since who owns the link decides how
      // the tool treats it.
      ASSERT_TRUE(velquora_test::as_other_account(
          [] { return symlink(velquora_test::kPubFile, velquora_test::kPrvFile) == 0; }));
    } else {
      fs::create_symlink(velquora_test::kPubFile, dir_ / velquora_test::kPrvFile);
    }
    // Asks for both halves of a pair. The private half would go through the link into the readable
    // file if the tool followed it.
    const ToolRun r = run({"add", "-u", kUid, "-n", "ecdsa_prv", "--generate", "--public-name",
                           "ECDSA_DS_PuK"});
    EXPECT_NE(0, r.status) << shown(r);
    // The owner's link is refused by the save; the other account's link is
    // not followed at all, so the tool finds no private key file it can use.
    EXPECT_NE(std::string::npos,
              r.err.find(other ? "key_contents_prv.xml: not used: a symbolic link on its way is "
                                 "owned by uid 45001"
                               : "could not save file key_contents_prv.xml"))
        << r.err;
    // The fix offered does not make the public key file private.
    EXPECT_EQ(std::string::npos, r.err.find("chmod 600")) << r.err;
    if (!other) {
      EXPECT_NE(std::string::npos, r.err.find("then vqkey init")) << r.err;
    }
    const std::string pub = read_file(velquora_test::kPubFile);
    // A private key is 64 digits between the tags. A public key has 128 and does not match, so
    // finding one in this file does not fail the check.
    EXPECT_FALSE(std::regex_search(pub, std::regex("<key>[0-9a-f]{64}</key>")))
        << "a private key in the readable file: " << pub;
    EXPECT_EQ(std::string::npos, pub.find("<key_name>ecdsa_prv</key_name>")) << pub;
    ASSERT_EQ(0, chmod(dir_.c_str(), 0700));
  }
}

TEST_F(VqkeyTest, GeneratedKeyPairIsListedExportedAndSignsForAnIndependentPeer) {
  ASSERT_EQ(0, run({"init"}).status);
  ToolRun r = run({"add", "-u", kUid, "-n", "ecdsa_prv", "--generate", "--public-name",
                   "ECDSA_DS_PuK", "-m", "made by the test"});
  ASSERT_EQ(0, r.status) << shown(r);

  // Two records from one command: the private one comes first because list takes the private file
  // first.
  const nlohmann::json records = list_json().at("records");
  ASSERT_EQ(2u, records.size()) << records.dump();
  const nlohmann::json& prv = records[0];
  const nlohmann::json& pub = records[1];
  EXPECT_EQ("key_contents_prv.xml", prv.at("file"));
  EXPECT_EQ(kUid, prv.at("uid"));
  EXPECT_EQ("ecdsa_prv", prv.at("key_name"));
  // Lengths are in bytes of the key, not digits of its text: 64 hex digits make 32 bytes, and X ||
  // Y in 128 digits makes 64.
  EXPECT_EQ(32, prv.at("key_bytes"));
  EXPECT_EQ("made by the test", prv.at("metadata"));
  EXPECT_EQ("key_contents_pub.xml", pub.at("file"));
  EXPECT_EQ(kUid, pub.at("uid"));
  EXPECT_EQ("ECDSA_DS_PuK", pub.at("key_name"));
  EXPECT_EQ(64, pub.at("key_bytes"));
  ASSERT_TRUE(prv.at("handle").is_string());
  ASSERT_TRUE(pub.at("handle").is_string());
  // The handles differ although the records are in separate files, so a handle names one record in
  // the whole store.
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

  // Both forms of list are searched for the first 16 digits of each key. A shortened key would be
  // found as well, which a search for the whole text would miss.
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
  // The signature is checked twice, by OpenSSL and by the tool. The tool alone could agree with
  // its own mistake.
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
  // A zero byte, a byte that is not ASCII and a final newline: reading the message as text, as a C
  // string or line by line would sign something else, and OpenSSL would reject the signature.
  const Bytes msg = {'m', 0x00, 's', 'g', 0xff, '\n'};
  write_message("msg", msg);

  // Signed from a file and from standard input; verified by OpenSSL.
  ToolRun from_file = run({"sign", "-u", kUid, "msg"});
  // Built from the range of bytes, because a string made from a pointer would end at the zero
  // byte.
  ToolRun from_stdin = run({"sign", "-u", kUid}, std::string(msg.begin(), msg.end()));
  // The two signatures are checked one by one and not against each other: ECDSA may use a fresh
  // random number for each, so two good signatures of one message can differ.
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
  // Bytes 0 to 31 are r and 32 to 63 are s, so byte 40 changes s and leaves r as it was.
  flipped[40] ^= 0x01;
  // The same message without its last newline, which a tool that trims its input would take for
  // the signed one.
  const Bytes other_msg = {'m', 0x00, 's', 'g', 0xff};
  write_message("other", other_msg);
  struct Rejected {
    const char* name;
    std::string signature;
    const char* file;
  };
  // The signatures have the right length and are hex, so they pass the checks on the arguments and
  // must fail in the verification. That is why they end with status 1 and not with the 2 of a
  // usage error. For r = 0 the first 64 digits are replaced and s is kept.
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
  // Gives the tool a usable store, so that a row fails because of its arguments and not because of
  // a missing key file, which would be status 1.
  ASSERT_EQ(0, run({"init"}).status);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  const std::string u = kUid;
  // A row has one fault and is otherwise in order, so that the check for that fault is what
  // refuses it. "63 digits and g" has the right length and fails as hex; 62 digits are hex and
  // fail by length; 32 and 33 digits on two lines add up to 65.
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
      {"delete by a handle that is no number", {"delete", "--handle", "abc"}, ""},
      {"delete by an empty handle", {"delete", "--handle", ""}, ""},
      {"delete by uid alone", {"delete", "-u", u}, ""},
      {"repoint-srk to a handle that is no number", {"repoint-srk", "-u", u, "--handle", "1x"}, ""},
      {"peer key off the curve", {"derive", "-u", u, "-c", "01", "--peer", off_curve_peer()}, ""},
      {"KTS peer key off the curve",
       {"hmac", "-u", u, "-k", "kts", "--kts-slot", "1", "--peer", off_curve_peer()},
       ""},
      {"public key off the curve",
       {"add", "-u", u, "-n", "ECDSA_DS_PuK", "--public"},
       off_curve_peer()},
      {"public key (1, 1)",
       {"add", "-u", u, "-n", "ECDSA_DS_PuK", "--public"},
       std::string(63, '0') + "1" + std::string(63, '0') + "1"},
      {"public key of zeros, the point at infinity's stand-in",
       {"add", "-u", u, "-n", "ECDSA_DS_PuK", "--public"},
       std::string(128, '0')},
      {"public key with X = p and the Y of the base point",
       {"add", "-u", u, "-n", "ECDSA_DS_PuK", "--public"},
       std::string(kP256Prime) + kBaseY},
      {"key text of 64 digits and one more over lines",
       {"add", "-u", u, "-n", "srk"},
       std::string(32, 'a') + "\n" + std::string(33, 'a') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = run(c.args, c.input);
    EXPECT_EQ(2, r.status) << shown(r);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(1u, line_count(r.err)) << r.err;
    // rfind with position 0 looks at the start alone, so this demands that the line begins with
    // the tool's name.
    EXPECT_EQ(0u, r.err.rfind("vqkey: ", 0)) << r.err;
  }
  // Nothing was written by any of them.
  EXPECT_EQ(nlohmann::json::array(), list_json().at("records"));

  // Asked for, help goes to standard output with status 0, while the usage errors above go to
  // standard error with 2.
  const ToolRun help = run({"add", "--help"});
  EXPECT_EQ(0, help.status) << shown(help);
  EXPECT_NE(std::string::npos, help.out.find("--generate")) << help.out;
  // The wait of a persistent add, and that the record is stored before it.
  EXPECT_NE(std::string::npos, help.out.find("stores the record, then waits 5 seconds"))
      << help.out;
  EXPECT_EQ("", help.err);
}

// The words of a usage error name what was wrong.
TEST_F(VqkeyTest, UsageErrorsNameWhatWasWrong) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* words;
  };
  // The row after "-C ." checks that the option's value is passed over when the subcommand is
  // looked for: the word named must be "lst" and not ".". Rows with a bad value expect the option
  // or the value itself in the message.
  const Case cases[] = {
      {"unknown subcommand", {"frobnicate", "-u", kUid}, "unknown subcommand \"frobnicate\""},
      {"unknown subcommand after -C", {"-C", ".", "lst"}, "unknown subcommand \"lst\""},
      {"handle of letters", {"delete", "--handle", "abc"}, "\"abc\""},
      {"delete without a record", {"delete"}, "--handle H, or -u UID and -n NAME"},
      {"peer key off the curve",
       {"derive", "-u", kUid, "-c", "01", "--peer", off_curve_peer()},
       "--peer is not a P-256 public key"},
      {"KTS peer key of zeros",
       {"hmac", "-u", kUid, "-k", "kts", "--kts-slot", "1", "--peer", std::string(128, '0')},
       "--peer is not a P-256 public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = run(c.args);
    EXPECT_EQ(2, r.status) << shown(r);
    EXPECT_EQ(1u, line_count(r.err)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.words)) << r.err;
  }
}

// A public key added to the public key file must be a point of the curve:
// the base point and OpenSSL's keys are taken, near-copies off the curve are
// not, and nothing is written for them.
TEST_F(VqkeyTest, AddPublicTakesOnlyPointsOfTheCurve) {
  ASSERT_EQ(0, run({"init"}).status);
  const std::string openssl_key =
      hex(openssl_peer::public_from_private(openssl_peer::random_private_key()));
  // The last digit of Y goes from 5 to 4, which leaves length, digits and X as they were. The
  // curve equation alone tells this key from the base point.
  std::string y_off_by_one = std::string(kBaseX) + kBaseY;
  y_off_by_one.back() = '4';
  struct Case {
    const char* name;
    std::string xy;
    bool taken;
  };
  const Case cases[] = {
      {"the base point", std::string(kBaseX) + kBaseY, true},
      {"the base point in upper case", upper_case(std::string(kBaseX) + kBaseY), true},
      {"a key of OpenSSL's", openssl_key, true},
      {"the base point with Y off by one", y_off_by_one, false},
      {"X and Y of the base point swapped", std::string(kBaseY) + kBaseX, false},
      {"an OpenSSL key with one bit of Y changed", off_curve_peer(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew in each round, because rows that are taken add and delete a record and may leave
    // the file laid out differently.
    const std::string before = slurp(velquora_test::kPubFile);
    // The input has no newline at its end, so key text that just stops has to be accepted too.
    const ToolRun r = run({"add", "-u", kUid, "-n", "pub", "--public"}, c.xy);
    EXPECT_EQ(c.taken ? 0 : 2, r.status) << shown(r);
    if (!c.taken) {
      EXPECT_NE(std::string::npos, r.err.find("the key text is not a P-256 public key")) << r.err;
      EXPECT_EQ(before, slurp(velquora_test::kPubFile));
      continue;
    }
    // Makes room for the next row, which uses the same name and would otherwise be refused as an
    // existing record. The delete is given no file and still finds the record in the public one.
    EXPECT_EQ(0, run({"delete", "-u", kUid, "-n", "pub"}).status);
  }
}

// A stored verification key that is no point of the curve verifies no
// signature: verify says so, where a point of the curve only says the
// signature does not verify.
TEST_F(VqkeyTest, VerifyNamesAStoredVerificationKeyOffTheCurve) {
  std::string y_off_by_one = std::string(kBaseX) + kBaseY;
  y_off_by_one.back() = '4';
  // Well-formed, with r and s both nonzero and in range, but a signature of nothing. It fails for
  // either key, so the message about the key is the one difference between the two rounds.
  const std::string signature(128, '1');
  for (const bool on_curve : {true, false}) {
    SCOPED_TRACE(on_curve ? "the base point" : "the base point with Y off by one");
    // The key is put into the file directly, since add refuses a public key that is not on the
    // curve.
    write_store({}, {{kUid, "ECDSA_DS_PuK", "1",
                      on_curve ? std::string(kBaseX) + kBaseY : y_off_by_one, ""}});
    const ToolRun r = run({"verify", "-u", kUid, "--signature", signature}, "message");
    EXPECT_EQ(1, r.status) << shown(r);
    EXPECT_NE(std::string::npos, r.err.find("signature does not verify")) << r.err;
    // Compares two truth values: with the base point the remark about the key must be missing, and
    // with the changed key it must be there.
    EXPECT_EQ(on_curve, r.err.find("is not a P-256 public key") == std::string::npos) << r.err;
  }
}

// A private key file name planted as a link to nowhere is not taken as a
// private key file by init: it makes neither file, and says what to remove.
TEST_F(VqkeyTest, InitRefusesAPrivateKeyFileNameThatLinksNowhere) {
  fs::remove(dir_ / velquora_test::kPrvFile);
  fs::remove(dir_ / velquora_test::kPubFile);
  // The target's directory does not exist either, so following the link could not create a file,
  // and the name still counts as taken.
  fs::create_symlink("/nonexistent/velquora-planted.xml", dir_ / velquora_test::kPrvFile);
  const ToolRun r = run({"init"});
  EXPECT_EQ(1, r.status) << shown(r);
  EXPECT_NE(std::string::npos, r.err.find("a symbolic link that leads to no file")) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / velquora_test::kPubFile));
  // is_symlink looks at the link itself, while exists follows it and would report false here for a
  // link that is still in place.
  EXPECT_TRUE(fs::is_symlink(dir_ / velquora_test::kPrvFile));
  EXPECT_FALSE(fs::exists("/nonexistent/velquora-planted.xml"));
}

TEST_F(VqkeyTest, VersionAndHelpTexts) {
  ToolRun r = run({"--version"});
  EXPECT_EQ(0, r.status) << shown(r);
  const std::string version = trimmed(r.out);
  EXPECT_EQ(0u, version.rfind("vqkey ", 0)) << r.out;
  EXPECT_EQ(1u, line_count(r.out)) << r.out;
  EXPECT_NE(std::string::npos, version.find_first_of("0123456789")) << r.out;
  EXPECT_EQ("", r.err);

  r = run({"delete", "--help"});
  EXPECT_EQ(0, r.status) << shown(r);
  EXPECT_NE(std::string::npos, r.out.find("--handle")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("[Between")) << r.out;

  r = run({"--help"});
  EXPECT_EQ(0, r.status) << shown(r);
  for (const char* words : {"--version", "--verbose", "relative message FILE paths", "check"}) {
    EXPECT_NE(std::string::npos, r.out.find(words)) << words << "\n" << r.out;
  }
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
  // The key stored is all "a" and the rows that add a key send all "b", so a record overwritten by
  // mistake changes the file and is caught by the comparison at the end of the loop.
  const std::string with_srk = key_file({{kUid, "srk", "1", std::string(64, 'a'), ""}});
  // An empty string for a file means that it is not created at all, while "<key_contents>" is a
  // root that is opened and not closed, hence a file that exists and cannot be parsed.
  const Case cases[] = {
      {"list without key files", "", "", {"list"}, "", "key_contents_prv.xml: file missing"},
      {"list with neither file usable",
       "<key_contents>",
       "<key_contents>",
       {"list", "--json"},
       "",
       "key_contents_prv.xml: file unparsable (not well-formed XML); key_contents_pub.xml: file "
       "unparsable"},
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
    // Each row starts without files, so that one left by the row before cannot hide a missing one.
    fs::remove(velquora_test::kPrvFile);
    fs::remove(velquora_test::kPubFile);
    if (!c.prv.empty()) write_file(velquora_test::kPrvFile, c.prv);
    if (!c.pub.empty()) write_file(velquora_test::kPubFile, c.pub);
    const ToolRun r = run(c.args, c.input);
    EXPECT_EQ(1, r.status) << shown(r);
    EXPECT_EQ("", r.out);
    // One line, the tool's: the library's own lines are not shown.
    EXPECT_EQ(1u, line_count(r.err)) << r.err;
    const std::string line = last_line(r.err);
    EXPECT_EQ(0u, line.rfind("vqkey: ", 0)) << r.err;
    EXPECT_NE(std::string::npos, line.find(c.cause)) << r.err;
    // An absent file counts as "" on both sides. A failed command must therefore neither change
    // the private file nor create one where the row had none.
    EXPECT_EQ(c.prv, fs::exists(velquora_test::kPrvFile) ? slurp(velquora_test::kPrvFile) : "");
  }
}

TEST_F(VqkeyTest, LibraryDiagnosticsAreShownOnlyWithVerboseAndNeverInTheResults) {
  write_store({}, {});
  struct Case {
    std::vector<std::string> args;
    bool library_lines;
  };
  // The option is tried before and after the subcommand, in its long and its short form. The store
  // is empty, so the key is missing in all three rows and the library has something to report.
  const Case cases[] = {{{"hmac", "-u", kUid}, false},
                        {{"--verbose", "hmac", "-u", kUid}, true},
                        {{"hmac", "-v", "-u", kUid}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ToolRun r = run(c.args, "msg");
    EXPECT_EQ(1, r.status) << shown(r);
    EXPECT_EQ("", r.out);
    // The library's line must be there exactly when it was asked for. The results on standard
    // output stay empty in both cases.
    EXPECT_EQ(c.library_lines, r.err.find("[get_key] error: can't find key") != std::string::npos)
        << r.err;
    EXPECT_EQ(c.library_lines, line_count(r.err) > 1) << r.err;
    // The tool's cause line comes last.
    EXPECT_EQ(0u, last_line(r.err).rfind("vqkey: hmac: root key: record missing", 0)) << r.err;
  }
}

TEST_F(VqkeyTest, ExportGivesBackTheKeyTextAddedFromStandardInput) {
  ASSERT_EQ(0, run({"init"}).status);
  struct Case {
    const char* name;
    std::string key_name;
    std::string text;
    bool public_file;
  };
  // The private key mixes upper and lower case and has to come back letter for letter, so the
  // store keeps the text as given and not a form rebuilt from the bytes.
  const Case cases[] = {
      {"64 characters, mixed case, private file", "srk",
       "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff", false},
      {"128 characters, public file", "ECDSA_DS_PuK",
       hex(openssl_peer::public_from_private(openssl_peer::random_private_key())), true},
  };
  // Key text over lines, as hex dump tools print it, is the same key.
  const std::string wrapped_key = std::string(30, 'c') + std::string(34, '9');
  // The 64 digits are spread as 30, 30, 2 and 2, with leading blanks, a CRLF, a newline and a
  // blank between them. Export must give them back as one line without any of that.
  ToolRun wrapped = run({"add", "-u", kUid, "-n", "wrapped"},
                        "  " + wrapped_key.substr(0, 30) + "\r\n" + wrapped_key.substr(30, 30) +
                            "\n" + wrapped_key.substr(60, 2) + " " + wrapped_key.substr(62) + "\n");
  ASSERT_EQ(0, wrapped.status) << shown(wrapped);
  // Piped input: no prompt, and the wait is not announced off a terminal.
  EXPECT_EQ("", wrapped.err);
  wrapped = run({"export", "-u", kUid, "-n", "wrapped"});
  EXPECT_EQ(wrapped_key + "\n", wrapped.out);
  // Leaves the store empty again, because the checks after the loop expect exactly two records.
  ASSERT_EQ(0, run({"delete", "-u", kUid, "-n", "wrapped"}).status);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The metadata contains characters that have a meaning in XML. Written without escaping they
    // would break the file; below they have to be listed as they were typed.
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
  // Kept to compare after the replacement: a user who refers to the record by its handle must
  // still reach it when the key is new.
  const std::string handle = records[1].at("handle");

  // --replace gives the 128-character record a new key; its handle stays.
  const std::string replacement =
      hex(openssl_peer::public_from_private(openssl_peer::random_private_key()));
  // Without --replace the same command is refused with 1, so a key is not overwritten by accident.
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
  // The record ecdh_prv_slot_4 holds the private key that --kts-slot 4 selects. Its key differs
  // from that of ecdh_prv, so mixing up the two gives another tag.
  write_store({{kUid, "srk", "1", hex(srk), ""},
               {kUid, "crk", "2", hex(crk), ""},
               {kUid, "ecdh_prv", "3", hex(ecdh_prv), ""},
               {kUid, "ecdh_prv_slot_4", "4", hex(kts_prv), ""}},
              {});
  const Bytes msg = bytes_of("session message");
  write_message("msg", msg);
  // Three bytes with a leading zero. A tool that took the counter for a number and dropped the
  // zero would compute a different session key.
  const Bytes counter = unhex("00012a");
  using openssl_peer::hmac_sha256;
  // The steps for a session key are an HMAC over the counter under the root key, then an HMAC over
  // the message under the result. Here the X coordinate of the shared point takes the root key's
  // place.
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
    // The row with the KTS key is left out of the --check part. The size is tested first because
    // the shortest hmac row has four arguments and no element 4.
    if (c.args[0] == "hmac" && c.args.size() > 4 && c.args[4] == "kts") continue;
    std::vector<std::string> check = c.args;
    // The message file is the last argument, so the option and its value go in just before it.
    check.insert(check.end() - 1, {"--check", hex(c.tag)});
    r = run(check);
    EXPECT_EQ(0, r.status) << shown(r);
    EXPECT_EQ("valid\n", r.out);
    Bytes wrong = c.tag;
    // Changes one bit in the last of the 32 bytes, which a comparison that stops early would miss.
    wrong[31] ^= 0x80;
    // After the insertion the arguments end in --check, the tag, msg, so the tag is the second
    // from the end.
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
  // Shows the effect where it counts: the tag made with the root key is now the one under b, the
  // key of the record with handle 2.
  EXPECT_EQ(hex(openssl_peer::hmac_sha256(b, bytes_of("m"))) + "\n", r.out) << shown(r);

  r = run({"copy", "-u", kUid, "-n", "other", "--to", "copy"});
  ASSERT_EQ(0, r.status) << shown(r);
  nlohmann::json records = list_json().at("records");
  // The copy is added at the end and gets handle 3, the next after the 1 and 2 in the store.
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ("copy", records[2].at("key_name"));
  EXPECT_EQ("3", records[2].at("handle"));
  r = run({"export", "-u", kUid, "-n", "copy"});
  EXPECT_EQ(hex(b) + "\n", r.out);

  r = run({"delete", "--handle", "3"});
  EXPECT_EQ(0, r.status) << shown(r);
  // Removes the record whose handle srk was pointed to. The srk record itself has to survive, as
  // the check below shows.
  r = run({"delete", "-u", kUid, "-n", "other"});
  EXPECT_EQ(0, r.status) << shown(r);
  records = list_json().at("records");
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("srk", records[0].at("key_name"));
  // The handle was used up by the deletion above; asking for it again is a failure with 1 and not
  // a silent success.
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
// An XML file as text, with the names to look up in it. The files are written by hand because
// key_file() can produce neither nesting nor comments nor entities.
struct OddKeyFile {
  const char* name;
  std::string xml;
  std::vector<StoreProbe> probes;
};

std::vector<OddKeyFile> odd_key_files() {
  const std::string u = kUid;
  const std::string key(64, 'a');
  // Builds an ordinary record. What is passed as inner lands inside the record after its key,
  // which is how a record within a record is made. The handle is the name with "-h", so it is not
  // a number and differs between names.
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
           "</uid><key_name>comment_in_uid</key_name><handle>1</handle><key>" + key +
           "</key></key_content>" + "<key_content><!-- c --><uid>" + u +
           "</uid><!-- c --><key_name>between_comments" + "</key_name><handle>2</handle><key>" +
           key + "</key></key_content></key_contents>\n",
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
           "<key_contents><key_content><uid>&u;</uid><key_name>entity_uid</key_name><handle>1</"
           "handle><key>" +
           key + "</key></key_content></key_contents>\n",
       {{"entity_uid", false, false}}},
      {"a key name before the uid",
       decl + "<key_contents><key_content><key_name>name_first</key_name><uid>" + u +
           "</uid><handle>1</handle><key>" + key + "</key></key_content>" +
           "<key_content><key_name>x</key_name><uid>" + u +
           "</uid><key_name>name_after</key_name><handle>2</handle><key>" + key +
           "</key></key_content>" + "</key_contents>\n",
       {{"name_first", false, false}, {"x", false, false}, {"name_after", true, true}}},
      {"records without key text, and a duplicate",
       decl + "<key_contents><key_content><uid>" + u +
           "</uid><key_name>empty_key</key_name><handle>1</handle><key></key></key_content>" +
           "<key_content><uid>" + u +
           "</uid><key_name>no_key</key_name><handle>2</handle></key_content>" + rec("twice") +
           rec("twice") + "</key_contents>\n",
       {{"empty_key", true, false}, {"no_key", true, false}, {"twice", true, true}}},
  };
}

// vqkey list shows a record of the private key file exactly when the
// library's lookups, in this process and through vqkey export, find it.
TEST_F(VqkeyTest, ListShowsExactlyTheRecordsTheLibraryFinds) {
  for (const OddKeyFile& f : odd_key_files()) {
    SCOPED_TRACE(f.name);
    write_file(velquora_test::kPrvFile, f.xml);
    // The public file is empty, so a record that is listed or found can come from the odd file
    // alone.
    write_file(velquora_test::kPubFile, key_file({}));
    // The list is taken once for a file, and the names are then compared against it one after the
    // other.
    const nlohmann::json listed = list_json();
    for (const StoreProbe& probe : f.probes) {
      SCOPED_TRACE(probe.key_name);
      std::size_t shown_count = 0;
      nlohmann::json key_bytes;
      for (const nlohmann::json& r : listed["records"]) {
        // Counts the matches instead of stopping at the first: two records with the same uid and
        // name are both listed, and finding the name needs at least one.
        if (r["file"] == velquora_test::kPrvFile && r["uid"] == kUid &&
            r["key_name"] == probe.key_name) {
          ++shown_count;
          key_bytes = r["key_bytes"];
        }
      }
      bool contained = false;
      // Zero means success for these calls, so the values start at 1: a result that was not
      // written counts as a failure and not as a find.
      uint32_t handle_rc = 1;
      uint32_t export_rc = 1;
      char handle[64];
      char text[256];
      // Goes in as the size of the buffer and comes back as the length of the text.
      uint32_t text_len = sizeof text;
      (void)velquora_test::stdout_of([&] {
        // These calls read the key files from the working directory of the test process, the same
        // files that the tool gets in its own process. Their diagnostics are caught by stdout_of
        // and do not disturb the test's output.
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
          // Two digits make one byte, rounded up: 64 digits give (64 + 1) / 2 = 32.
          EXPECT_EQ((text_len + 1) / 2, key_bytes.get<std::size_t>());
        }
      }
    }
  }
}

TEST_F(VqkeyTest, DemoReportsEveryStepAsSucceededAndLeavesNothingBehind) {
  // The demo is pointed at a fresh directory for its temporary files. That directory is empty
  // before the run, so one file left behind is enough to fail the check below.
  fs::create_directory(dir_ / "tmp");
  const ToolRun r = run({"demo"}, {}, {"TMPDIR=" + (dir_ / "tmp").string()});
  ASSERT_EQ(0, r.status) << shown(r);
  EXPECT_EQ(std::string::npos, r.out.find("FAILED")) << r.out;
  EXPECT_NE(std::string::npos, last_line(r.out).find("steps succeeded")) << r.out;
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  // The demo must not touch the directory it was started in either, where a user may have a real
  // store.
  EXPECT_FALSE(fs::exists(velquora_test::kPrvFile));
}

// ---- at a terminal -------------------------------------------------------------

constexpr char kPrompt[] = "key text (64 or 128 hex characters, not shown)";
constexpr char kPromptAgain[] = "the same key text again";

TEST_F(VqkeyTest, AtATerminalAddPromptsReadsOneLineWithoutEchoAndAnnouncesTheWait) {
  ASSERT_EQ(0, run({"init"}).status);
  // No part of it is in the uid or the messages.
  const std::string key = "f1e2d3c4b5a69788f1e2d3c4b5a69788c0ffee11c0ffee11c0ffee11c0ffee11";
  // A session of its own instead of run(), because prompts and echo appear only when the tool
  // finds a terminal on its streams.
  TerminalSession t({"add", "-u", kUid, "-n", "srk"}, dir_);
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.wait_for(kPrompt)) << t.shown();
  // Echo is off while the key is typed.
  EXPECT_EQ(0u, t.local_modes() & ECHO);
  // Enter (a carriage return at a terminal) ends the key; a second pasted
  // line is not taken.
  t.type(key + "\r" + "ffff\r");
  // The key is asked for again, with echo off again.
  ASSERT_TRUE(t.wait_for(kPromptAgain)) << t.shown();
  // Checked a second time, since the tool could have turned echo on again between the two prompts.
  EXPECT_EQ(0u, t.local_modes() & ECHO);
  t.type(key + "\r");
  // The announcement comes when the record is already stored, so the name of the stored record has
  // to be on the screen at this point and not just at the end.
  ASSERT_TRUE(t.wait_for("waits 5 seconds")) << t.shown();
  EXPECT_NE(std::string::npos, t.shown().find("stored key_contents_prv.xml: uid " +
                                              std::string(kUid) + ", key name srk"))
      << t.shown();
  EXPECT_EQ(0, t.finish()) << t.shown();
  EXPECT_NE(std::string::npos, t.shown().find("added key_contents_prv.xml")) << t.shown();
  // Looks for each of the eight groups of 8 digits, so even a part of the key that was echoed or
  // printed is found.
  for (std::size_t at = 0; at < key.size(); at += 8) {
    EXPECT_EQ(std::string::npos, t.shown().find(key.substr(at, 8))) << t.shown();
  }
  EXPECT_NE(0u, t.local_modes() & ECHO);  // back as it was
  // The exported key is exactly the typed line, which also shows that the second pasted line did
  // not end up in it.
  EXPECT_EQ(key + "\n", run({"export", "-u", kUid, "-n", "srk"}).out);
  // The check value of the key stored: SHA-256 of its 32 bytes by OpenSSL.
  EXPECT_NE(std::string::npos,
            t.shown().find("check value " + hex(openssl_peer::digest_of(unhex(key))).substr(0, 6)))
      << t.shown();
}

// The key typed a second time must be the first: blanks and the case of a
// digit aside, every digit and the length; a mismatch stores nothing.
TEST_F(VqkeyTest, AtATerminalAddRefusesASecondTypingThatDiffers) {
  ASSERT_EQ(0, run({"init"}).status);
  // Its last digit is 0, which is what a character that is no hex digit
  // would decode to.
  const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde0";
  std::string last_digit_changed = key;
  last_digit_changed.back() = 'e';
  std::string first_digit_changed = key;
  first_digit_changed.front() = '1';
  struct Case {
    const char* name;
    std::string again;
    bool stored;
  };
  // First and last digit are both tried, so a comparison that leaves out an end is caught, and the
  // short and long rows catch one that stops at the shorter text. The last two rows differ in form
  // alone, a blank in the middle and capital letters, and have to be stored.
  const Case cases[] = {
      {"the last digit differs", last_digit_changed, false},
      {"the first digit differs", first_digit_changed, false},
      {"one digit short", key.substr(0, 63), false},
      {"one digit more", key + "0", false},
      {"nothing", "", false},
      {"a digit that is no hex digit", key.substr(0, 63) + "g", false},
      {"the same in groups", key.substr(0, 32) + " " + key.substr(32), true},
      {"the same in upper case", "0123456789ABCDEF" + key.substr(16), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new terminal, so text and modes left by the row before cannot satisfy a
    // check.
    TerminalSession t({"add", "-u", kUid, "-n", "crk"}, dir_);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.wait_for(kPrompt)) << t.shown();
    t.type(key + "\r");
    ASSERT_TRUE(t.wait_for(kPromptAgain)) << t.shown();
    t.type(c.again + "\r");
    // A mismatch counts as a mistake in the input and ends with 2, like the usage errors.
    EXPECT_EQ(c.stored ? 0 : 2, t.finish()) << t.shown();
    EXPECT_EQ(!c.stored, t.shown().find("the two key texts typed differ; nothing was stored") !=
                             std::string::npos)
        << t.shown();
    EXPECT_NE(0u, t.local_modes() & ECHO);
    EXPECT_EQ(c.stored ? 1u : 0u, list_json().at("records").size());
    if (c.stored) {
      // The key is kept as it was typed first: in the row with capitals the export is still in
      // lower case.
      EXPECT_EQ(key + "\n", run({"export", "-u", kUid, "-n", "crk"}).out);
      // Without this the next row that stores would meet an existing record and fail for the wrong
      // reason.
      ASSERT_EQ(0, run({"delete", "-u", kUid, "-n", "crk"}).status);
    }
  }
}

TEST_F(VqkeyTest, AtATerminalInterruptsRestoreTheTerminalAndSayWhatWasStored) {
  ASSERT_EQ(0, run({"init"}).status);
  {
    SCOPED_TRACE("Ctrl-C at the prompt");
    TerminalSession t({"add", "-u", kUid, "-n", "srk"}, dir_);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.wait_for(kPrompt)) << t.shown();
    // Interrupts with four digits typed and no Enter, while echo is off. The tool has to put echo
    // back before it ends, or the user's shell would go on without showing what is typed.
    t.type("0011\x03");
    EXPECT_EQ(128 + SIGINT, t.finish()) << t.shown();
    EXPECT_NE(std::string::npos, t.shown().find("interrupted; nothing was stored")) << t.shown();
    EXPECT_NE(0u, t.local_modes() & ECHO);
    EXPECT_EQ(nlohmann::json::array(), list_json().at("records"));
  }
  {
    SCOPED_TRACE("Ctrl-C during the wait");
    const std::string key(64, 'd');
    TerminalSession t({"add", "-u", kUid, "-n", "crk"}, dir_);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.wait_for(kPrompt)) << t.shown();
    t.type(key + "\r");
    ASSERT_TRUE(t.wait_for(kPromptAgain)) << t.shown();
    t.type(key + "\r");
    // The interrupt must fall into the wait and not before it. The record is stored by then, which
    // is what the message has to say.
    ASSERT_TRUE(t.wait_for("waits 5 seconds")) << t.shown();
    const auto interrupted = std::chrono::steady_clock::now();
    t.type("\x03");
    EXPECT_EQ(128 + SIGINT, t.finish()) << t.shown();
    // The full wait is 5 seconds, so an end in less than 4 shows that the signal cut it short.
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(4));
    EXPECT_NE(std::string::npos,
              t.shown().find("interrupted during the wait; the record was stored: "
                             "key_contents_prv.xml: uid " +
                             std::string(kUid) + ", key name crk"))
        << t.shown();
    // The interrupt ends the wait but does not take back the record.
    EXPECT_EQ(key + "\n", run({"export", "-u", kUid, "-n", "crk"}).out);
  }
}

// ---- key files -----------------------------------------------------------------

TEST_F(VqkeyTest, ListShowsTheUsableFileWhenTheOtherIsNot) {
  const std::string records = key_file({{kUid, "srk", "1", std::string(64, 'a'), ""}});
  struct Case {
    const char* name;
    const char* broken;
    std::string cause;
  };
  const Case cases[] = {
      {"public key file unparsable", velquora_test::kPubFile,
       "key_contents_pub.xml: file unparsable"},
      {"public key file a link to itself", velquora_test::kPubFile,
       std::string("key_contents_pub.xml: file cannot be read: ") + std::strerror(ELOOP)},
      {"private key file missing", velquora_test::kPrvFile, "key_contents_prv.xml: file missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {velquora_test::kPrvFile, velquora_test::kPubFile}) {
      fs::remove(f);
      // Compares pointers, not text. This works because the rows use the same two constants as the
      // list in the loop; a literal with the same name in a row would not match.
      if (f != c.broken) write_file(f, records);
    }
    // The cause that a row expects also decides how its file is broken: an unclosed root, a link
    // to itself, or, when neither word occurs, simply no file.
    if (c.cause.find("unparsable") != std::string::npos) write_file(c.broken, "<key_contents>");
    // A link that leads to itself cannot be resolved, and opening it fails with ELOOP, whose text
    // the row expects.
    if (c.cause.find("cannot be read") != std::string::npos) fs::create_symlink(c.broken, c.broken);
    const char* usable =
        c.broken == velquora_test::kPrvFile ? velquora_test::kPubFile : velquora_test::kPrvFile;

    ToolRun r = run({"list", "--json"});
    // The status is 1 although records are printed, so a script notices that the list is
    // incomplete. Standard output is still one whole JSON document with the warning inside.
    EXPECT_EQ(1, r.status) << shown(r);
    EXPECT_EQ(1u, line_count(r.err)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("warning: " + c.cause)) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(1u, doc.at("records").size()) << r.out;
    EXPECT_EQ(usable, doc["records"][0].at("file"));
    EXPECT_EQ("srk", doc["records"][0].at("key_name"));
    ASSERT_EQ(1u, doc.at("warnings").size()) << r.out;
    EXPECT_EQ(0u, doc["warnings"][0].get<std::string>().rfind(c.cause, 0)) << r.out;

    r = run({"list"});
    EXPECT_EQ(1, r.status) << shown(r);
    EXPECT_NE(std::string::npos, r.out.find(usable)) << r.out;
    EXPECT_NE(std::string::npos, r.err.find(c.cause)) << r.err;
    fs::remove(c.broken);
  }
}

TEST_F(VqkeyTest, ListJsonKeepsOneTypeForEachField) {
  // Written by hand because the first record has neither handle nor key element, which key_file()
  // would write even when empty.
  write_file(velquora_test::kPrvFile,
             "<?xml version=\"1.0\"?>\n<key_contents><key_content><uid>" + std::string(kUid) +
                 "</uid><key_name>bare</key_name></key_content>" + "<key_content><uid>" +
                 std::string(kUid) + "</uid><key_name>full</key_name>" +
                 "<handle>0012</handle><key>" + std::string(64, 'a') +
                 "</key><metadata>m</metadata></key_content></key_contents>\n");
  write_file(velquora_test::kPubFile, key_file({}));
  const nlohmann::json doc = list_json();
  ASSERT_EQ(2u, doc.at("records").size()) << doc.dump();
  EXPECT_EQ(nlohmann::json::array(), doc.at("warnings"));
  const nlohmann::json& bare = doc["records"][0];
  const nlohmann::json& full = doc["records"][1];
  for (const char* field : {"handle", "key_bytes", "metadata"}) {
    // at() throws for a name that is not there, so the field must be present and null. A reader of
    // the JSON can rely on the same fields in both records.
    EXPECT_TRUE(bare.at(field).is_null()) << field << ": " << bare.dump();
  }
  // The handle as stored, leading zeros and all: a string.
  EXPECT_EQ("0012", full.at("handle"));
  EXPECT_EQ(32, full.at("key_bytes"));
  EXPECT_EQ("m", full.at("metadata"));
}

// A record's check value is the first 3 bytes of SHA-256 of its key bytes:
// "abc" against the published SHA-256 vector, the other keys against
// OpenSSL. Key text that is not strict hex has none.
TEST_F(VqkeyTest, ListShowsTheCheckValueOfEachKey) {
  const std::string key = "c0ffee00112233445566778899aabbccddeeff00112233445566778899aabb01";
  const std::string xy = std::string(kBaseX) + kBaseY;
  // Six hex digits are the first 3 bytes of the hash.
  const std::string key_check = hex(openssl_peer::digest_of(unhex(key))).substr(0, 6);
  const std::string xy_check = hex(openssl_peer::digest_of(unhex(xy))).substr(0, 6);
  // The rows cover what decides about a check value: 616263 are the bytes of "abc"; capital
  // letters give the same bytes and so the same value; three digits, letters outside hex and an
  // empty text give none.
  write_store({{kUid, "abc", "1", "616263", ""},
               {kUid, "srk", "2", key, ""},
               {kUid, "upper", "3", upper_case(key), ""},
               {kUid, "odd", "4", "abc", ""},
               {kUid, "not_hex", "5", "zz", ""},
               {kUid, "empty", "6", "", ""}},
              {{kUid, "ECDSA_DS_PuK", "7", xy, ""}});
  struct Expected {
    const char* key_name;
    const char* check_value;  // null: none
  };
  // FIPS 180-2's SHA-256("abc") begins ba7816bf.
  const Expected expected[] = {{"abc", "ba7816"},
                               {"srk", key_check.c_str()},
                               {"upper", key_check.c_str()},
                               {"odd", nullptr},
                               {"not_hex", nullptr},
                               {"empty", nullptr},
                               {"ECDSA_DS_PuK", xy_check.c_str()}};
  const nlohmann::json records = list_json().at("records");
  ASSERT_EQ(7u, records.size()) << records.dump();
  const ToolRun table = run({"list"});
  ASSERT_EQ(0, table.status) << shown(table);
  EXPECT_NE(std::string::npos, table.out.find("CHECK")) << table.out;
  // The expected rows stand in the order in which list gives the records, the private file's six
  // and then the public one. The name is checked first, so a shifted order stops the test instead
  // of comparing the wrong rows.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.key_name);
    ASSERT_EQ(e.key_name, records[i].at("key_name"));
    if (e.check_value == nullptr) {
      EXPECT_TRUE(records[i].at("check_value").is_null()) << records[i].dump();
    } else {
      EXPECT_EQ(e.check_value, records[i].at("check_value"));
    }
    // The table row of the record shows the same.
    std::istringstream lines(table.out);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
      // The name is searched with blanks around it, so that it matches as a cell of the table and
      // not as part of another word.
      if (line.find("  " + std::string(e.key_name) + " ") == std::string::npos) continue;
      found = true;
      EXPECT_NE(std::string::npos,
                line.find("  " + std::string(e.check_value ? e.check_value : "-") + "  "))
          << line;
    }
    EXPECT_TRUE(found) << table.out;
  }
  // No part of a key but its check value.
  EXPECT_EQ(std::string::npos, table.out.find(key.substr(0, 12))) << table.out;
}

// vqkey check names each problem of the store, and only those: each row is
// a clean store with one change, near-copies that are no problem beside the
// ones that are.
TEST_F(VqkeyTest, CheckFindsKeyTextHandleAndExposureProblems) {
  const std::string srk(64, 'a');
  const std::string g = std::string(kBaseX) + kBaseY;
  std::string g_off = g;
  g_off.back() = '4';
  // This record and the next make up the clean store that the rows change in one place.
  const Record prv_srk{kUid, "srk", "1", srk, ""};
  const Record pub_g{kUid, "ECDSA_DS_PuK", "2", g, ""};
  struct Case {
    const char* name;
    std::vector<Record> prv;
    std::vector<Record> pub;
    mode_t pub_mode;
    mode_t dir_mode;
    int problems;
    std::string words;  // in the one problem line
  };
  // The rows start from modes 0600 and 0700, so that permissions add no problem unless a row is
  // about them. Handles are compared as text: 1 in both files is a problem, 1 beside 01 is not. A
  // private key in the public file counts only when others can read that file.
  const Case cases[] = {
      {"a clean store", {prv_srk}, {pub_g}, 0600, 0700, 0, ""},
      {"ECDSA_DS_PuK off the curve",
       {prv_srk},
       {{kUid, "ECDSA_DS_PuK", "2", g_off, ""}},
       0600,
       0700,
       1,
       "key name ECDSA_DS_PuK: the key is not a P-256 public key"},
      {"another public key off the curve",
       {prv_srk},
       {pub_g, {kUid, "peer", "3", std::string(128, '0'), ""}},
       0600,
       0700,
       1,
       "key name peer: the key is not a P-256 public key"},
      {"another public record of 62 digits",
       {prv_srk},
       {pub_g, {kUid, "peer", "3", std::string(62, 'b'), ""}},
       0600,
       0700,
       0,
       ""},
      {"a handle in both files",
       {prv_srk},
       {{kUid, "ECDSA_DS_PuK", "1", g, ""}},
       0600,
       0700,
       1,
       "handle 1 is used by more than one record (key_contents_prv.xml: uid " + std::string(kUid) +
           ", key name srk; key_contents_pub.xml: uid " + std::string(kUid) +
           ", key name ECDSA_DS_PuK)"},
      {"a handle twice in one file",
       {prv_srk, {kUid, "crk", "1", srk, ""}},
       {pub_g},
       0600,
       0700,
       1,
       "handle 1 is used by more than one record"},
      {"handles 1 and 01", {prv_srk}, {{kUid, "ECDSA_DS_PuK", "01", g, ""}}, 0600, 0700, 0, ""},
      {"srk not hex",
       {{kUid, "srk", "1", std::string(63, 'a') + "g", ""}},
       {pub_g},
       0600,
       0700,
       1,
       "key name srk: key text is not hex"},
      {"srk of 62 digits",
       {{kUid, "srk", "1", std::string(62, 'a'), ""}},
       {pub_g},
       0600,
       0700,
       1,
       "key name srk: key text is not 64 hex digits"},
      {"tmp_client_session_key of 66 digits",
       {prv_srk, {kUid, "tmp_client_session_key", "3", std::string(66, 'a'), ""}},
       {pub_g},
       0600,
       0700,
       1,
       "key text is not 64 hex digits"},
      {"a KTS ECDH key of 128 digits",
       {prv_srk, {kUid, "ecdh_prv_slot_3", "3", std::string(128, 'a'), ""}},
       {pub_g},
       0600,
       0700,
       1,
       "key name ecdh_prv_slot_3: key text is not 64 hex digits"},
      {"ecdsa_prv without key text",
       {prv_srk, {kUid, "ecdsa_prv", "3", "", ""}},
       {pub_g},
       0600,
       0700,
       1,
       "key name ecdsa_prv: no key text"},
      {"ECDSA_DS_PuK of 64 digits",
       {prv_srk},
       {{kUid, "ECDSA_DS_PuK", "2", srk, ""}},
       0600,
       0700,
       1,
       "key name ECDSA_DS_PuK: key text is not 128 hex digits"},
      {"a name of no fixed length with 62 digits",
       {prv_srk, {kUid, "my_key", "3", std::string(62, 'a'), ""}},
       {pub_g},
       0600,
       0700,
       0,
       ""},
      {"srk in a public key file others can read",
       {prv_srk},
       {pub_g, {kUid, "srk", "3", srk, ""}},
       0644,
       0700,
       1,
       "key_contents_pub.xml: uid " + std::string(kUid) +
           ", key name srk: a private key in a file group or others can read"},
      {"srk in a public key file only its owner can read",
       {prv_srk},
       {pub_g, {kUid, "srk", "3", srk, ""}},
       0600,
       0700,
       0,
       ""},
      {"ECDSA_DS_PuK in a public key file others can read", {prv_srk}, {pub_g}, 0644, 0700, 0, ""},
      {"a store directory the group can write",
       {prv_srk},
       {pub_g},
       0600,
       0770,
       1,
       "the store directory . has mode 0770: group or others can write it, so they can replace "
       "the key files"},
      {"a store directory others can write", {prv_srk}, {pub_g}, 0600, 0703, 1, "chmod go-w ."},
      {"a store directory others can read", {prv_srk}, {pub_g}, 0600, 0755, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_store(c.prv, c.pub);
    // Set after the files are written, so the mode does not depend on the umask.
    ASSERT_EQ(0, chmod(velquora_test::kPubFile, c.pub_mode));
    ASSERT_EQ(0, chmod(dir_.c_str(), c.dir_mode));
    const ToolRun r = run({"check"});
    // Put back before the checks, so the next row and the cleanup find a private directory.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0700));
    EXPECT_EQ(c.problems == 0 ? 0 : 1, r.status) << shown(r);
    std::size_t problem_lines = 0;
    // Counts the problems by the words that introduce them. The search goes on one place after
    // each hit; starting at the hit itself would find it again without end.
    for (std::size_t at = r.out.find("  problem: "); at != std::string::npos;
         at = r.out.find("  problem: ", at + 1)) {
      ++problem_lines;
    }
    // The exact count matters as much as the words: a second remark about the same change would be
    // a false alarm.
    EXPECT_EQ(static_cast<std::size_t>(c.problems), problem_lines) << r.out;
    if (c.problems == 0) {
      EXPECT_NE(std::string::npos, r.out.find("no problems found")) << r.out;
    } else {
      EXPECT_NE(std::string::npos, r.out.find(c.words)) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("fix it")) << r.out;
    }
    // Key text is never shown.
    EXPECT_EQ(std::string::npos, r.out.find(srk.substr(0, 16))) << r.out;
  }
}

// A fix never names a symbolic link for chmod, which would follow it: the
// link is named as one and the fix names the real file or directory.
// Key files of another account: one the store does not use is a problem
// with its reason; one it uses through a group of this process (a group
// store) is said to let that group replace the keys.
TEST_F(VqkeyTest, CheckNamesKeyFilesOfAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a key file to another account";
  // The same uid as in the message that the test with the linked private key file expects.
  const uid_t other = 45001;
  struct Case {
    const char* name;
    gid_t group;
    mode_t mode;
    bool problem;  // the file is not used
    const char* words;
  };
  // The first two rows and the last differ in who may write: a group of the other account makes
  // the file unusable, while the group of this process makes it a group store that is used and
  // reported.
  const Case cases[] = {
      {"owned by another account", 45001, 0600, true,
       "key_contents_pub.xml: not used: the file is owned by uid 45001"},
      {"owned by another account, writable by its own group", 45001, 0660, true,
       "another account can put keys of its own there"},
      {"owned by another account, writable by this process's group", getegid(), 0660, false,
       "every member of that group can replace the store's keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_store({{kUid, "srk", "1", std::string(64, 'a'), ""}}, {});
    ASSERT_EQ(0, chown(velquora_test::kPubFile, other, c.group));
    ASSERT_EQ(0, chmod(velquora_test::kPubFile, c.mode));
    const ToolRun r = run({"check"});
    EXPECT_EQ(1, r.status) << shown(r);  // a group-writable public file is a problem too
    EXPECT_NE(std::string::npos, r.out.find(c.words)) << r.out;
    // Tells a file that is reported and not used from one that is reported and used; the status is
    // 1 in both cases.
    const bool reported_unused = r.out.find("key_contents_pub.xml: unusable") != std::string::npos;
    EXPECT_EQ(c.problem, reported_unused) << r.out;
  }
}

TEST_F(VqkeyTest, ChmodFixesNameTheRealFileOfALink) {
  fs::create_directory(dir_ / "real");
  const std::string prv = key_file({{kUid, "srk", "1", std::string(64, 'a'), ""}});
  write_file("real/prv.xml", prv);
  write_file("real/pub.xml", key_file({}));
  // Both files get a mode that calls for a fix: the private one can be read by others, and the
  // public one can be written by them.
  ASSERT_EQ(0, chmod("real/prv.xml", 0644));
  ASSERT_EQ(0, chmod("real/pub.xml", 0666));
  fs::create_symlink("real/prv.xml", velquora_test::kPrvFile);
  fs::create_symlink("real/pub.xml", velquora_test::kPubFile);
  // The path with its links resolved, which is the form the tool prints. The temporary directory
  // may itself lie behind a link, so dir_ joined with the name would not be enough.
  const std::string real_prv = fs::canonical(dir_ / "real" / "prv.xml").string();
  const std::string real_pub = fs::canonical(dir_ / "real" / "pub.xml").string();

  ToolRun r = run({"check"});
  EXPECT_EQ(1, r.status) << shown(r);
  EXPECT_NE(std::string::npos, r.out.find("chmod 600 " + real_prv +
                                          " (key_contents_prv.xml is a "
                                          "symbolic link to that file)"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("chmod 644 " + real_pub +
                                          " (key_contents_pub.xml is a "
                                          "symbolic link to that file)"))
      << r.out;
  // A command with the link's name would look right to the user, so its absence is checked as well
  // as the presence of the real path.
  EXPECT_EQ(std::string::npos, r.out.find("chmod 600 key_contents_prv.xml")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("chmod 644 key_contents_pub.xml")) << r.out;

  // The warning of the other subcommands names it so too.
  r = run({"list"});
  EXPECT_EQ(0, r.status) << shown(r);
  EXPECT_NE(std::string::npos, r.err.find("fix it with: chmod 600 " + real_prv)) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("chmod 600 key_contents_prv.xml")) << r.err;

  // Followed, the fix works: check finds nothing more to fix in the files.
  ASSERT_EQ(0, chmod(real_prv.c_str(), 0600));
  ASSERT_EQ(0, chmod(real_pub.c_str(), 0644));
  r = run({"check"});
  EXPECT_EQ(0, r.status) << shown(r);

  // A store directory reached through a link.
  fs::create_directory(dir_ / "store");
  fs::create_directory_symlink("store", dir_ / "store_link");
  write_file("store/key_contents_prv.xml", prv);
  write_file("store/key_contents_pub.xml", key_file({}));
  ASSERT_EQ(0, chmod((dir_ / "store").c_str(), 0777));
  const std::string real_store = fs::canonical(dir_ / "store").string();
  // The name is given with a slash at its end, which makes the system follow the link. The tool
  // must still recognise the link and name it without the slash.
  r = run({"-C", "store_link/", "check"});
  ASSERT_EQ(0, chmod((dir_ / "store").c_str(), 0700));
  EXPECT_EQ(1, r.status) << shown(r);
  EXPECT_NE(std::string::npos, r.out.find("chmod go-w " + real_store +
                                          " (store_link is a symbolic link to that directory)"))
      << r.out;
}

TEST_F(VqkeyTest, PrivateKeyFileOpenToOthersIsWarnedAboutWithItsFix) {
  const Bytes d = openssl_peer::random_private_key();
  write_store({{kUid, "srk", "1", std::string(64, 'a'), ""}, {kUid, "ecdsa_prv", "2", hex(d), ""}},
              {{kUid, "ECDSA_DS_PuK", "3", hex(openssl_peer::public_from_private(d)), ""}});
  write_message("msg", bytes_of("m"));
  // The order matters: copy makes srk2 and delete removes it, and repoint-srk points srk at its
  // own handle, so a round ends with the store it began with.
  const std::vector<std::vector<std::string>> commands = {
      {"list"},
      {"export", "-u", kUid, "-n", "srk"},
      {"hmac", "-u", kUid, "msg"},
      {"sign", "-u", kUid, "msg"},
      {"derive", "-u", kUid, "-c", "01", "msg"},
      {"copy", "-u", kUid, "-n", "srk", "--to", "srk2"},
      {"repoint-srk", "-u", kUid, "--handle", "1"},
      {"delete", "-u", kUid, "-n", "srk2"},
  };
  // 0644 and 0604 let others read, 0620 lets the group write without anyone else reading, and 0600
  // is in order. The first two also make the commands that write fail.
  for (const mode_t mode : {mode_t{0644}, mode_t{0620}, mode_t{0604}, mode_t{0600}}) {
    ASSERT_EQ(0, chmod(velquora_test::kPrvFile, mode));
    const bool exposed = mode != 0600;
    const bool others_read = (mode & S_IROTH) != 0;
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0] + " with mode " + std::to_string(mode));
      const std::string before = read_file(velquora_test::kPrvFile);
      const ToolRun r = run(args);
      // These commands save the private file; the others just read it and have to work, with a
      // warning, in each mode.
      const bool writes = args[0] == "copy" || args[0] == "repoint-srk" || args[0] == "delete";
      if (writes && others_read) {
        // The library saves no private key into a file others can read: the
        // change is refused, and the warning still says how to fix it.
        EXPECT_NE(0, r.status) << shown(r);
        EXPECT_NE(std::string::npos, r.err.find("chmod 600 key_contents_prv.xml")) << r.err;
        // With these modes the copy before was refused, so there is no srk2 and delete fails for
        // lack of a record, before it comes to saving.
        if (args[0] != "delete") {
          EXPECT_NE(std::string::npos, r.err.find("could not save file key_contents_prv.xml"))
              << r.err;
        }
        EXPECT_EQ(before, read_file(velquora_test::kPrvFile));
        continue;
      }
      EXPECT_EQ(0, r.status) << shown(r);
      EXPECT_EQ(exposed, r.err.find("chmod 600 key_contents_prv.xml") != std::string::npos)
          << r.err;
      // One line of warning when the file is open to others, and silence otherwise: the warning
      // must not be repeated for each record that is read.
      EXPECT_EQ(exposed ? 1u : 0u, line_count(r.err)) << r.err;
    }
    const ToolRun r = run({"check"});
    EXPECT_EQ(exposed ? 1 : 0, r.status) << shown(r);
    EXPECT_EQ(exposed,
              r.out.find("fix it with: chmod 600 key_contents_prv.xml") != std::string::npos)
        << r.out;
  }
  // Under -C the fix names the file as the user reaches it.
  ASSERT_EQ(0, chmod(velquora_test::kPrvFile, 0644));
  fs::create_directory(dir_ / "elsewhere");
  // The run starts in a directory below the store, so the plain file name in the fix would lead
  // nowhere from there.
  const ToolRun r = run({"-C", "..", "list"}, {}, {}, dir_ / "elsewhere");
  EXPECT_NE(std::string::npos, r.err.find("chmod 600 ../key_contents_prv.xml")) << r.err;
}

// ---- footguns ------------------------------------------------------------------

TEST_F(VqkeyTest, GenerateWithReplaceReplacesThePairedPublicKeyToo) {
  ASSERT_EQ(0, run({"init"}).status);
  ToolRun r =
      run({"add", "-u", kUid, "-n", "ecdsa_prv", "--generate", "--public-name", "ECDSA_DS_PuK"});
  ASSERT_EQ(0, r.status) << shown(r);
  // Kept to show later that the public key really changed and was not just left in place.
  const std::string old_public =
      trimmed(run({"export", "-u", kUid, "-n", "ECDSA_DS_PuK", "--public"}).out);

  // Refused: another public name would leave the old ECDSA_DS_PuK behind.
  r = run(
      {"add", "-u", kUid, "-n", "ecdsa_prv", "--generate", "--replace", "--public-name", "other"});
  EXPECT_EQ(1, r.status) << shown(r);
  EXPECT_NE(std::string::npos, r.err.find("ECDSA_DS_PuK")) << r.err;
  // The refusal comes before anything is written, so both records of the old pair are still there.
  EXPECT_EQ(2u, list_json().at("records").size());

  // No public name is given here, and the partner is replaced all the same. If the old public key
  // stayed, signatures made with the new private key would not verify.
  r = run({"add", "-u", kUid, "-n", "ecdsa_prv", "--generate", "--replace"});
  ASSERT_EQ(0, r.status) << shown(r);
  const std::string private_hex = trimmed(run({"export", "-u", kUid, "-n", "ecdsa_prv"}).out);
  const std::string public_hex =
      trimmed(run({"export", "-u", kUid, "-n", "ECDSA_DS_PuK", "--public"}).out);
  EXPECT_NE(old_public, public_hex);
  // The new halves are compared through OpenSSL, which shows that they belong together and not
  // merely that both are new.
  EXPECT_EQ(hex(openssl_peer::public_from_private(unhex(private_hex))), public_hex);
  EXPECT_EQ(2u, list_json().at("records").size());

  const Bytes msg = bytes_of("after the replacement");
  write_message("msg", msg);
  r = run({"sign", "-u", kUid, "msg"});
  ASSERT_EQ(0, r.status) << shown(r);
  EXPECT_TRUE(openssl_peer::verify(unhex(public_hex), msg, unhex(trimmed(r.out))));
  r = run({"verify", "-u", kUid, "-s", trimmed(r.out), "msg"});
  EXPECT_EQ(0, r.status) << shown(r);

  // Without --replace, a new ecdsa_prv beside an old ECDSA_DS_PuK is refused.
  ASSERT_EQ(0, run({"delete", "-u", kUid, "-n", "ecdsa_prv"}).status);
  r = run({"add", "-u", kUid, "-n", "ecdsa_prv", "--generate"});
  EXPECT_EQ(1, r.status) << shown(r);
  EXPECT_NE(std::string::npos, r.err.find("--replace")) << r.err;
  // Just the old public key is left: the refused command has not stored a private key that does
  // not fit it.
  EXPECT_EQ(1u, list_json().at("records").size());
}

TEST_F(VqkeyTest, RepointSrkRefusesARecordThatIsNoRootKey) {
  const std::string srk(64, 'a');
  // The candidates carry one fault each: 128 digits are 64 bytes, 62 digits are 31, and the last
  // has no key text. Handle 9 in the cases below belongs to no record.
  write_store({{kUid, "srk", "1", srk, ""},
               {kUid, "ECDSA_DS_PuK", "2", std::string(128, 'b'), ""},
               {kUid, "short", "3", std::string(62, 'c'), ""},
               {kUid, "empty", "4", "", ""}},
              {});
  struct Case {
    const char* handle;
    const char* cause;
  };
  const Case cases[] = {{"2", "holds a 64-byte key, not a 32-byte root key"},
                        {"3", "holds a 31-byte key, not a 32-byte root key"},
                        {"4", "holds no key text"},
                        {"9", "no record of key_contents_prv.xml has handle 9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    const std::string before = slurp(velquora_test::kPrvFile);
    const ToolRun r = run({"repoint-srk", "-u", kUid, "--handle", c.handle});
    EXPECT_EQ(1, r.status) << shown(r);
    EXPECT_EQ(1u, line_count(r.err)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.cause)) << r.err;
    // Byte for byte the same file, so the refusal came before the store was written and srk still
    // has its old key.
    EXPECT_EQ(before, slurp(velquora_test::kPrvFile));
  }
}

TEST_F(VqkeyTest, DirectoryOptionIsTheBaseOfRelativeMessagePaths) {
  const Bytes srk = unhex(std::string(64, '5'));
  fs::create_directory(dir_ / "store");
  fs::create_directory(dir_ / "elsewhere");
  write_file((dir_ / "store" / velquora_test::kPrvFile).c_str(),
             key_file({{kUid, "srk", "1", hex(srk), ""}}));
  write_file((dir_ / "store" / velquora_test::kPubFile).c_str(), key_file({}));
  // There is no msg in "elsewhere", so a tool that took the name from its working directory would
  // fail with a missing file instead of printing this tag.
  write_message("store/msg", bytes_of("in the store"));
  const ToolRun r = run({"-C", "../store", "hmac", "-u", kUid, "msg"}, {}, {}, dir_ / "elsewhere");
  EXPECT_EQ(0, r.status) << shown(r);
  EXPECT_EQ(hex(openssl_peer::hmac_sha256(srk, bytes_of("in the store"))) + "\n", r.out);
}

}  // namespace
