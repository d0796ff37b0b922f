// The failure of loading or running a tokenizer: its text is what users are shown.
#pragma once

#include <stdexcept>
#include <string>

namespace pelk::tok {

struct TokenizerError : std::runtime_error {
  explicit TokenizerError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace pelk::tok
