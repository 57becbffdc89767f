// The files the library opens for reading, seen from outside.
//
// An executable that links open_probe.cpp defines open() and open64()
// itself, forwarding to the real ones; ELF symbol interposition routes the
// library's calls to them. Each read-only open of a regular path made from
// libvelquora's own code is recorded by the name it was given: every parse of
// a key file is one of them.
#ifndef VELQUORA_TESTS_OPEN_PROBE_H
#define VELQUORA_TESTS_OPEN_PROBE_H

#include <string>
#include <vector>

namespace velquora_test {

// The names the library opened for reading since the last call of this
// function, in order.
std::vector<std::string> take_read_opens();

}  // namespace velquora_test

#endif  // VELQUORA_TESTS_OPEN_PROBE_H
