// Runs a piece of a test in a forked child process: a crash, an abort or a
// hang there cannot take the test process with it, and the child's memory
// growth is measured on its own.
#ifndef VELQUORA_TESTS_CHILD_PROCESS_H
#define VELQUORA_TESTS_CHILD_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace velquora_test {

struct ChildOutcome {
  bool exited = false;       // returned normally from the body
  int signal = 0;            // the signal that ended the child, if any
  std::string result;        // what the body returned
  std::string out;           // everything the child wrote to standard output
  long rss_growth_kib = -1;  // peak resident set growth while the body ran

  std::string describe() const {
    if (exited) return "exited";
    if (signal == SIGALRM) return "hung (stopped by the watchdog)";
    if (signal != 0) return std::string("killed by signal ") + strsignal(signal);
    return "ended abnormally";
  }
};

namespace child_detail {

inline long peak_rss_kib() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

inline bool write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

}  // namespace child_detail

// Runs `body` in a child. `before` runs in the child first (to drop
// privileges, say), after the child's standard output has been redirected
// and before the memory baseline is taken. The watchdog is no time limit on
// the body's speed: it only turns a hang into a failure instead of a stuck
// test run, and is generous enough for an emulated target.
inline ChildOutcome run_in_child(const std::function<std::string()>& body,
                                 const std::function<void()>& before = {}) {
  constexpr unsigned kWatchdogSeconds = 300;
  ChildOutcome outcome;
  std::FILE* out_file = std::tmpfile();
  std::FILE* result_file = std::tmpfile();
  if (out_file == nullptr || result_file == nullptr) {
    if (out_file != nullptr) std::fclose(out_file);
    if (result_file != nullptr) std::fclose(result_file);
    return outcome;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(kWatchdogSeconds);
    dup2(fileno(out_file), STDOUT_FILENO);
    if (before) before();
    const long baseline = child_detail::peak_rss_kib();
    const std::string result = body();
    std::fflush(stdout);
    const long growth = child_detail::peak_rss_kib() - baseline;
    child_detail::write_all(fileno(result_file), std::to_string(growth) + "\n" + result);
    _exit(0);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    outcome.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    lseek(fileno(out_file), 0, SEEK_SET);
    lseek(fileno(result_file), 0, SEEK_SET);
    outcome.out = child_detail::read_all(fileno(out_file));
    const std::string result = child_detail::read_all(fileno(result_file));
    const std::size_t newline = result.find('\n');
    if (outcome.exited && newline != std::string::npos) {
      outcome.rss_growth_kib = std::strtol(result.c_str(), nullptr, 10);
      outcome.result = result.substr(newline + 1);
    }
  }
  std::fclose(out_file);
  std::fclose(result_file);
  return outcome;
}

}  // namespace velquora_test

#endif  // VELQUORA_TESTS_CHILD_PROCESS_H
