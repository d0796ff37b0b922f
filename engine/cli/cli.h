// The engine's command line: reading the program's arguments, the usage text, the --status-file
// option and the process's exit status. The options record and its lookups are base/options.h;
// the failure report is ui/status_file.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "base/result.h"
#include "base/version.h"
#include "ui/format.h"
#include "ui/status_file.h"

namespace pelk {

// The arguments after the program's name, read into `Args`.
Args parse_args(const std::vector<std::string>& argv);

// The two lines of the usage text, joined by one line feed, without a final line feed.
extern const char* const kUsageText;
// The help of one command (`pelk-engine run --help`), drawn from its declaration; the whole usage
// text for a command without help of its own.
std::string command_help(std::string_view command);

// Stores the first --status-file value in the cell when it has one that is not empty.
void read_status_file_option(const std::vector<Opt>& options, StatusFileCell& cell = status_file_cell());

// The process's exit status for a command's code: statuses are 8 bits wide, so a code above 255
// is ended with 255 rather than wrapped round (256 would read as success).
int exit_status(uint32_t code);

}  // namespace pelk
