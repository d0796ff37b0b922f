// Running a helper program and reading what it prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelk {

// Runs argv[0] (found on PATH) with the rest as its arguments, standard input empty and standard
// error discarded, and waits for it; its standard output, or nothing when it could not be started.
// The exit status is not looked at.
std::optional<std::string> program_output(const std::vector<std::string>& argv);

}  // namespace pelk
