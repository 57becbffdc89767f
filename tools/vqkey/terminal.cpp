#include "terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

#include "key_driver/store/store_records.h"
#include "output.h"

namespace vqkey {
namespace {

// ---- the key line ------------------------------------------------------------

volatile sig_atomic_t read_signal = 0;

extern "C" void on_read_signal(int signal) { read_signal = signal; }

// Handlers for the read: a signal ends the blocked read (no SA_RESTART)
// instead of the process; the old dispositions come back with the object.
class ReadSignals {
 public:
  ReadSignals() {
    read_signal = 0;
    struct sigaction sa {};
    sa.sa_handler = on_read_signal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~ReadSignals() {
    for (std::size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  ReadSignals(const ReadSignals&) = delete;
  ReadSignals& operator=(const ReadSignals&) = delete;

  // Stops the process as SIGTSTP would have, with the old disposition.
  void stop() {
    struct sigaction mine {};
    sigaction(SIGTSTP, &old_[kCount - 1], &mine);
    raise(SIGTSTP);  // stops here until SIGCONT when the default applies
    sigaction(SIGTSTP, &mine, nullptr);
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
  static constexpr std::size_t kCount = sizeof kSignals / sizeof kSignals[0];
  struct sigaction old_[kCount] = {};
};

// Echo off on the terminal `fd` while it lives; its settings come back as
// they were.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0)
      fail(std::string("cannot use the terminal: ") + std::strerror(errno));
    on();
  }
  ~EchoOff() { off(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  void on() {
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    // TCSAFLUSH: what was typed before the prompt is not taken as the key.
    if (tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) {
      fail(std::string("cannot turn the terminal's echo off: ") + std::strerror(errno));
    }
    active_ = true;
  }
  void off() noexcept {
    if (!active_) return;
    // The rest of a pasted text never reaches the shell.
    tcflush(fd_, TCIFLUSH);
    tcsetattr(fd_, TCSANOW, &saved_);
    active_ = false;
  }

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

// ---- the wait ------------------------------------------------------------------

volatile sig_atomic_t wait_interrupted = 0;

extern "C" void on_wait_signal(int) { wait_interrupted = 1; }

struct WaitState {
  std::string record;
  unsigned (*sleep)(unsigned) = nullptr;
};

WaitState& wait_state() {
  static WaitState state;
  return state;
}

// The library's wait, in steps of a second, ended early by SIGINT.
unsigned announced_sleep(unsigned seconds) {
  WaitState& state = wait_state();
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_wait_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old);
  if (isatty(STDERR_FILENO)) {
    write_error("vqkey: add: stored " + state.record + "; the library now waits " +
                std::to_string(seconds) +
                " seconds, as after every persistent add (Ctrl-C keeps the record)\n");
  }
  unsigned left = seconds;
  while (left > 0 && wait_interrupted == 0) {
    if (state.sleep(1) == 0) --left;
  }
  sigaction(SIGINT, &old, nullptr);
  return wait_interrupted != 0 ? left : 0;
}

}  // namespace

bool input_is_terminal() noexcept { return isatty(STDIN_FILENO) == 1; }

void read_terminal_line(const char* prompt, SecretText& text) {
  ReadSignals signals;
  std::size_t n = 0;
  bool too_long = false;
  for (;;) {
    EchoOff echo(STDIN_FILENO);
    write_error(prompt);
    bool stopped = false;
    for (;;) {
      char* into = text.data() + n;
      std::size_t room = text.capacity() - n;
      WipedBytes<256> overflow;
      if (room == 0) {
        // The line goes on beyond the capacity: read to its end, keep nothing.
        too_long = true;
        into = reinterpret_cast<char*>(overflow.b);
        room = sizeof overflow.b;
      }
      const ssize_t got = read(STDIN_FILENO, into, room);
      if (got < 0 && errno == EINTR) {
        const int signal = read_signal;
        read_signal = 0;
        if (signal == SIGTSTP) {
          stopped = true;
          break;
        }
        if (signal != 0) {
          echo.off();
          write_error("\n");
          throw Interrupted(signal, "interrupted; nothing was stored");
        }
        continue;
      }
      if (got < 0) fail(std::string("cannot read the terminal: ") + std::strerror(errno));
      const auto count = static_cast<std::size_t>(got);
      const bool line_end = count > 0 && into[count - 1] == '\n';
      if (!too_long) n += count;
      // A read that returns less than its room without a line end met the
      // end-of-file character.
      if (line_end || count == 0 || count < room) break;
    }
    echo.off();
    write_error("\n");
    if (!stopped) break;
    signals.stop();
    // Typed again from the start after the prompt.
    n = 0;
    too_long = false;
  }
  if (too_long) {
    usage_error("the key text typed is longer than " + std::to_string(text.capacity()) +
                " characters");
  }
  while (n > 0 && (text.data()[n - 1] == '\n' || text.data()[n - 1] == '\r')) --n;
  text.set_size(n);
}

StoredRecordWait::StoredRecordWait(std::string record) {
  WaitState& state = wait_state();
  state.record = std::move(record);
  wait_interrupted = 0;
  previous_ = velquora::store::set_writer_wait(announced_sleep);
  state.sleep = previous_;
}

StoredRecordWait::~StoredRecordWait() { velquora::store::set_writer_wait(previous_); }

void StoredRecordWait::check_interrupted() const {
  if (wait_interrupted != 0) {
    throw Interrupted(SIGINT,
                      "interrupted during the wait; the record was stored: " + wait_state().record);
  }
}

}  // namespace vqkey
