// The library's diagnostic lines: every line it prints goes through here,
// to the client's handler when one is set (velquora_messages.h), else to
// standard output exactly as printf, puts or fputs would write it.
#ifndef VELQUORA_MESSAGES_INTERNAL_H
#define VELQUORA_MESSAGES_INTERNAL_H

namespace velquora {

// A line formatted as printf formats it, its newline included in `format`.
void say(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// A line of plain text, as puts writes it: `text` and a newline.
void say_line(const char* text) noexcept;

// Text written as fputs writes it: no newline added.
void say_text(const char* text) noexcept;

}  // namespace velquora

#endif  // VELQUORA_MESSAGES_INTERNAL_H
