#include "base/messages.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "velquora_messages.h"

namespace velquora {
namespace {

struct Destination {
  velquora_message_handler handler = nullptr;
  void* user = nullptr;
};

std::mutex destination_mutex;
Destination destination;

// A child forked while another thread of the parent held the mutex would
// inherit it locked and hang at its first line. The child has one thread:
// it starts with a fresh mutex instead, made over the old one without
// waiting for it. The destination itself is kept.
void fresh_mutex_in_child() noexcept { new (&destination_mutex) std::mutex; }

// Registered once, when the library is loaded, by the object that holds the
// mutex.
[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, fresh_mutex_in_child);

Destination current() noexcept {
  const std::lock_guard<std::mutex> held(destination_mutex);
  return destination;
}

// Hands `text` to the handler without one final newline.
void deliver(const Destination& to, char* text, std::size_t len) noexcept {
  if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
  to.handler(text, to.user);
}

}  // namespace

void say(const char* format, ...) noexcept {
  const Destination to = current();
  va_list args;
  va_start(args, format);
  if (to.handler == nullptr) {
    std::vprintf(format, args);
    va_end(args);
    return;
  }
  va_list again;
  va_copy(again, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  const auto len = static_cast<std::size_t>(n);
  if (len < sizeof small) {
    va_end(again);
    deliver(to, small, len);
    return;
  }
  // A line with a long uid or key name, say.
  char* large = static_cast<char*>(std::malloc(len + 1));
  if (large != nullptr) {
    std::vsnprintf(large, len + 1, format, again);
    deliver(to, large, len);
    std::free(large);
  }
  va_end(again);
}

void say_line(const char* text) noexcept {
  const Destination to = current();
  if (to.handler == nullptr) {
    std::puts(text);
    return;
  }
  to.handler(text, to.user);
}

void say_text(const char* text) noexcept {
  const Destination to = current();
  if (to.handler == nullptr) {
    std::fputs(text, stdout);
    return;
  }
  to.handler(text, to.user);
}

}  // namespace velquora

void velquora_set_message_handler(velquora_message_handler handler, void* user) {
  const std::lock_guard<std::mutex> held(velquora::destination_mutex);
  velquora::destination = {handler, handler != nullptr ? user : nullptr};
}
