/*
 * Builds the error values that commands return and holds the abort for states that the checks rule
 * out.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace pelk {

UserError UserError::make(std::string message) { return UserError{std::move(message), {}, 3}; }

UserError UserError::with_hint(std::string message, std::string hint, uint32_t code) {
  return UserError{std::move(message), std::move(hint), code};
}

UserError UserError::from_io(int err) { return make(os_error_text(err)); }

std::string UserError::to_text() const {
  if (hint.empty()) return message;
  return message + ": " + hint;
}

// abort runs no destructors or exit handlers, so a state already known to be wrong is not carried
// into clean-up code.
[[noreturn]] void internal_fault(const char* expected) {
  std::fprintf(stderr, "pelk-engine: internal fault: %s was expected\n", expected);
  std::abort();
}

}  // namespace pelk
