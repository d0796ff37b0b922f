// The login command: checks a Hub token with the Hub and stores it where Hugging Face
// tools look for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace pelk {

struct StatusLine;

// Stores the token as the file's whole content, readable by the owner only (also when
// the file was there before). The old file stays as it was when writing fails.
std::optional<UserError> save_token(const std::filesystem::path& path, std::string_view token);

// Reads the token (without echo on a terminal), checks it, stores it; the exit code.
uint32_t run_login(StatusLine& status);

}  // namespace pelk
