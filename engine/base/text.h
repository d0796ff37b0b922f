// Texts in the system's exact forms, shared by every module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelk {

// The operating system's words for errno `err` followed by " (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// "{path}: {os_error_text(err)}".
std::string path_error_text(std::string_view path, int err);

// A text quoted and escaped as the debug form of a string: "a\"b\n" -> "\"a\\\"b\\n\"".
std::string debug_quoted(std::string_view text);

// The debug form of an optional text: Some("x") or None.
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace pelk
