// The program's version: the one place it is written. --version prints the line, the KV tables
// and the saves record the number, and the Hub client names it in its user agent.
#pragma once

#include <string_view>

#define PELK_VERSION "0.31.1"

namespace pelk {

inline constexpr std::string_view kVersion = PELK_VERSION;
inline constexpr const char* kVersionLine = "pelk-engine " PELK_VERSION;

}  // namespace pelk
