// The nemotron_tool's engine mode (see nemotron_tool.cpp).
#pragma once

namespace pelk {
int run_engine(int argc, char** argv);
}  // namespace pelk
