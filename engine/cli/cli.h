// The engine's command line: parsing, the option lookups every command uses, the shared text
// routines, the process-wide cells the command line fills, and the failure report.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace pelk {

struct StatusLine;

// One option: its name without the leading "--" and its value, absent for the value-less flags
// and for an option that needed a value but stood last.
struct Opt {
  std::string name;
  std::optional<std::string> value;
};

// The parsed command line: positionals (the command first) and the options, both in
// command-line order, repetitions kept.
struct Args {
  std::vector<std::string> positionals;
  std::vector<Opt> options;
};

// The arguments after the program's name, read into `Args`.
Args parse_args(const std::vector<std::string>& argv);

// The two lines of the usage text, joined by one line feed, without a final line feed.
extern const char* const kUsageText;
extern const char* const kVersionLine;  // "pelk-engine 0.31.1"

// True when any option has exactly that name.
bool has_flag(const std::vector<Opt>& options, std::string_view name);
// The first option of that name decides: absent; "" when it has no value; else its value.
std::optional<std::string> option_value(const std::vector<Opt>& options, std::string_view name);
// positionals[index], or "missing {NAME} (pelk-engine --help)".
Result<std::string, std::string> positional_arg(const std::vector<std::string>& positionals, size_t index,
                                                std::string_view name);
// The first option of that name read as a decimal number (optional "+", digits, 64 bits), the
// default when there is none; else "--{name} {value}: not a number".
Result<uint64_t, std::string> option_number(const std::vector<Opt>& options, std::string_view name,
                                            uint64_t default_value);
// As option_number for "port", limited to 16 bits.
Result<uint16_t, std::string> port_option(const std::vector<Opt>& options, uint16_t default_value);

// What follows the last "/" once trailing "/" are dropped: "Qwen/Qwen3.5-9B" -> "Qwen3.5-9B".
std::string base_name(std::string_view path);
// Decimal units: "512 MB" below 1e9 bytes, "9.6 GB" from there on.
std::string format_bytes(uint64_t n);
// "42s", "5m07s", "62m05s"; truncated to whole seconds; negatives and NaN count as 0.
std::string format_duration(double seconds);
// format_bytes of the room free to users where `path` (or its nearest existing ancestor) lives,
// or "unknown".
std::string free_space_text(std::string_view path);

// The Hub token given with --hf-token, trimmed; nothing when none was given. The Hub client
// reads it before HF_TOKEN, HUGGING_FACE_HUB_TOKEN and the token file.
std::optional<std::string> command_line_hub_token();
void set_command_line_hub_token(std::optional<std::string> token);

// The status file of --status-file and the flag that the model is loaded. Process-wide; the
// path is set at most once (the first setter wins) and the flag is never cleared.
struct StatusFileCell {
  std::optional<std::string> path() const;
  // Stores the path unless one is stored already; true when this call stored it.
  bool set_path(std::string path);
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  void set_ready() { ready_.store(true, std::memory_order_release); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> path_;
  std::atomic<bool> ready_{false};
};
StatusFileCell& status_file_cell();

// Stores the first --status-file value in the cell when it has one that is not empty.
void read_status_file_option(const std::vector<Opt>& options, StatusFileCell& cell = status_file_cell());

// Reached the point of "ready": writes "ready\n" to the status file when one is set (a failed
// write is ignored) and sets the ready flag, which ends the heartbeat and the failure lines.
void report_ready(StatusFileCell& cell = status_file_cell());

// The one place where a command's failure reaches the user: one line in the status file while
// one is set and the model not ready, else "pelk: {message}." and the hint lines on standard
// error. Returns the failure's exit code.
uint32_t report_failure(StatusLine& status, const UserError& error, StatusFileCell& cell = status_file_cell());

// The status file's failure line: the message without trailing dots, each CR and LF a blank.
std::string status_failure_line(std::string_view message);

// The process's exit status for a command's code: statuses are 8 bits wide, so a code above 255
// is ended with 255 rather than wrapped round (256 would read as success).
int exit_status(uint32_t code);

// The whole program: parses, answers --version and help, dispatches, and returns the code the
// process ends with. Writes to the real standard streams.
int run_main(const std::vector<std::string>& argv);

}  // namespace pelk
