// Shared libraries opened at run time (the CUDA driver, cuBLAS, the GPU kernel library).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelk {

// dlopen(path, RTLD_NOW). Errors: "{path}: a NUL in the path", dlerror()'s text (UTF-8, invalid
// bytes replaced), or "{path}: not loaded" when dlerror() gives nothing. The handle is never closed.
Result<void*, std::string> open_shared_library(std::string_view path);

// dlsym of the name (copied with a NUL appended); nothing when absent.
void* find_symbol(void* library, std::string_view name);

// The directory part of the running executable's path; nothing when it cannot be read or has none.
std::optional<std::string> executable_dir();

// A C string as text, invalid UTF-8 bytes replaced by U+FFFD; empty for null.
std::string text_from_c(const char* s);

}  // namespace pelk
