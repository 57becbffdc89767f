// Faults injected into the library's file writes, for the crash and
// full-disk tests.
//
// While a fault is armed, the write, pwrite, fsync and openat entries of the
// store's table of system calls (key_driver/store/system_calls.h) are this
// file's, forwarding to the C library's; disarming puts the C library's back.
// A fault applies only to files below a test directory (a path containing
// "/velquora-test-"); every other call passes through untouched.
#ifndef VELQUORA_TESTS_IO_FAULTS_H
#define VELQUORA_TESTS_IO_FAULTS_H

namespace velquora_test::io {

enum class Fault {
  none,
  // The first write to a file writes half of its bytes, then the process
  // is killed with SIGKILL.
  kill_in_write,
  // The process is killed with SIGKILL when it syncs a regular file.
  kill_at_file_sync,
  // The process is killed with SIGKILL when it syncs a directory.
  kill_at_directory_sync,
  // The first write to a file writes half of its bytes, the second fails
  // with ENOSPC; later ones succeed.
  disk_full_once,
  // Every creation of a file (openat with O_CREAT) fails with the errno
  // given to arm().
  no_temp_file,
};

void arm(Fault fault, int error = 0);
void disarm();

// Disarms when it goes out of scope.
class Armed {
 public:
  explicit Armed(Fault fault, int error = 0) { arm(fault, error); }
  ~Armed() { disarm(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

}  // namespace velquora_test::io

#endif  // VELQUORA_TESTS_IO_FAULTS_H
