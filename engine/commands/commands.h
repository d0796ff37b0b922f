// The commands of pelk-engine, one per file (commands/<name>.cpp), as the dispatch table hands them
// their arguments. Each returns the process's exit code; the developer commands return "done"
// (nothing) or an error text that the entry point prints as "pelk-engine: {text}" with code 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.h"
#include "cli/cli.h"

namespace pelk {

// Nothing when a developer command is done; else its error text.
using DevResult = std::optional<std::string>;

uint32_t cmd_run(const Args& args);
uint32_t cmd_serve(const Args& args);
uint32_t cmd_doctor();
uint32_t cmd_login();
uint32_t cmd_supports(const Args& args);
uint32_t cmd_preflight(const Args& args);
uint32_t cmd_fetch(const Args& args);
uint32_t cmd_prepare(const Args& args);
uint32_t cmd_verify(const std::vector<std::string>& positionals);

// Hidden developer commands.
DevResult cmd_qwenmcp(const std::vector<Opt>& options);
DevResult cmd_qwenbench(const std::vector<Opt>& options);
DevResult cmd_vuzivirir(const Args& args);
DevResult cmd_qwenget(const Args& args);

// The whole program: parses, answers --version and help, dispatches, and returns the code the
// process ends with. Writes to the real standard streams.
int run_main(const std::vector<std::string>& argv);

}  // namespace pelk
