// The files the library reads, seen from outside.
//
// An executable that links open_probe.cpp defines openat(), openat64(),
// read() and close() itself, forwarding to the real ones; ELF symbol
// interposition routes the library's calls to them. A read-only open made
// from libvelquora's own code whose descriptor is then read is recorded by
// the name it was opened by: every parse of a key file is one of them (the
// store's lock opens the private key file too, but never reads it).
#ifndef VELQUORA_TESTS_OPEN_PROBE_H
#define VELQUORA_TESTS_OPEN_PROBE_H

#include <string>
#include <vector>

namespace velquora_test {

// The names of the files the library opened and read since the last call
// of this function, in order.
std::vector<std::string> take_read_opens();

}  // namespace velquora_test

#endif  // VELQUORA_TESTS_OPEN_PROBE_H
