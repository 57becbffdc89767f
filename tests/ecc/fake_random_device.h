// A stand-in for the random devices, for tests only.
//
// The test executable defines open, open64, read, __read_chk and close
// itself; the dynamic linker binds the library's calls to these, since the
// executable comes first in symbol lookup. While a FakeRandomDevice exists,
// opening "/dev/urandom" or "/dev/random" follows its plan and reads from
// the descriptor it hands out are served from the plan's bytes; every other
// call goes on to the C library unchanged.
#ifndef VELQUORA_TESTS_ECC_FAKE_RANDOM_DEVICE_H
#define VELQUORA_TESTS_ECC_FAKE_RANDOM_DEVICE_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ecc_test {

// What an open of a device hands out: the kernel's device of that name, a
// regular file, or another character device (/dev/null) in its place. Reads
// are served from the plan's bytes whatever it is.
enum class Standing { kernel_device, regular_file, other_device };

struct DevicePlan {
  bool urandom_opens = true;
  bool random_opens = true;
  Standing urandom_is = Standing::kernel_device;
  Standing random_is = Standing::kernel_device;
  int open_errno = ENOENT;
  // The bytes the device delivers, across all draws, in order.
  std::vector<uint8_t> bytes;
  // The most bytes one read returns.
  std::size_t max_read = 1024;
  // What a read does once the bytes are used up: end of file, or fail with
  // read_errno.
  bool fail_when_empty = false;
  int read_errno = EINTR;
};

struct DeviceRecord {
  std::vector<std::string> open_paths;  // every attempt, successful or not
  std::vector<int> open_flags;
  int opened = 0;  // descriptors handed out
  int closed = 0;  // of those, closed again
  std::vector<std::size_t> read_requests;
  std::size_t bytes_served = 0;
};

class FakeRandomDevice {
 public:
  explicit FakeRandomDevice(DevicePlan plan);
  ~FakeRandomDevice();
  FakeRandomDevice(const FakeRandomDevice&) = delete;
  FakeRandomDevice& operator=(const FakeRandomDevice&) = delete;

  DeviceRecord record() const;
  // Descriptors handed out and not yet closed.
  int open_descriptors() const;
};

}  // namespace ecc_test

#endif  // VELQUORA_TESTS_ECC_FAKE_RANDOM_DEVICE_H
