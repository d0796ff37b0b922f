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
// The same for a value already in its debug form, unquoted: Some([64, 128]), Some(true) or None.
std::string debug_some(const std::optional<std::string>& shown);

// A float as the system prints it: the shortest text that reads back, "NaN" and "inf" spelled
// so; with `debug`, a whole number keeps a ".0".
std::string float_text(float v, bool debug);

// What is said when a worker ended by a fatal error (an exception that escaped it), and
// when a lock is unusable because a holder ended that way. One place for the exact words.
inline constexpr std::string_view kScopedThreadPanicked = "a scoped thread panicked";
inline constexpr std::string_view kPackingThreadPanicked = "a packing thread panicked";
inline constexpr std::string_view kThePackingThreadPanicked = "the packing thread panicked";
inline constexpr std::string_view kShardWriterPanicked = "the shards' writer panicked";
inline constexpr std::string_view kWorkItemPanicked = "a work item panicked";
inline constexpr std::string_view kFirstProductItemPanicked = "a first-product item panicked";
inline constexpr std::string_view kHostShareOfExpertsPanicked = "the host's share of the experts panicked";
inline constexpr std::string_view kNgramGatherPanicked = "the n-gram rows' gather panicked";
inline constexpr std::string_view kKernelCensusPoisoned = "the kernel census is poisoned";

// "{who} panicked", for a worker whose text is not one of the above.
std::string panicked_text(std::string_view who);

}  // namespace pelk
