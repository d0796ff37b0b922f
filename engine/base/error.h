// The error value of commands: what is wrong, what to do, and the exit code.
#pragma once

#include <cstdint>
#include <string>

namespace pelk {

struct UserError {
  std::string message;  // one sentence, by convention without a closing dot
  std::string hint;     // the remedy; empty when there is none; may hold several lines
  uint32_t code = 3;

  // Plain failure: no hint, exit code 3.
  static UserError make(std::string message);
  static UserError with_hint(std::string message, std::string hint, uint32_t code = 3);
  // The operating system's text for errno `err`, as "... (os error N)".
  static UserError from_io(int err);

  // message, then ": " and the hint when there is one.
  std::string to_text() const;
};

// Stops the program: a state the checks rule out; `expected` names what was expected ("a layer").
[[noreturn]] void internal_fault(const char* expected);

}  // namespace pelk
