// Key text typed or pasted at a terminal, and the library's wait after a
// persistent add.
#ifndef VQKEY_TERMINAL_H
#define VQKEY_TERMINAL_H

#include <string>

#include "secret.h"

namespace vqkey {

// True when standard input is a terminal.
bool input_is_terminal() noexcept;

// Shows `prompt` on standard error and reads one line from the terminal on
// standard input with echo off, into `text` without its line end. Whatever
// was typed or pasted after that line is discarded, so that no key text
// reaches the shell. The terminal's settings come back on every path: on
// return, on a failure, on SIGINT, SIGTERM, SIGHUP or SIGQUIT (the read ends
// with Interrupted) and while the tool is stopped by SIGTSTP (echo goes off
// again, with the prompt, when it continues). A line longer than the text's
// capacity is read to its end and refused.
void read_terminal_line(const char* prompt, SecretText& text);

// While one lives, the library's wait after storing a record (its 5 seconds
// through the store's writer wait) is announced on standard error when that is
// a terminal, and a SIGINT during the wait ends it: check_interrupted() then
// throws Interrupted, naming the record that was stored.
class StoredRecordWait {
 public:
  // `record`: the record's words, e.g. "key_contents_prv.xml: uid U, key name N".
  explicit StoredRecordWait(std::string record);
  ~StoredRecordWait();
  StoredRecordWait(const StoredRecordWait&) = delete;
  StoredRecordWait& operator=(const StoredRecordWait&) = delete;

  void check_interrupted() const;

 private:
  unsigned (*previous_)(unsigned);
};

}  // namespace vqkey

#endif  // VQKEY_TERMINAL_H
