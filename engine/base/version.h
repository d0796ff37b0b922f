// The program's version line, as --version prints it and as the KV tables record it.
#pragma once

namespace pelk {

inline constexpr const char* kVersionLine = "pelk-engine 0.31.1";

}  // namespace pelk
