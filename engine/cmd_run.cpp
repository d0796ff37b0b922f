/*
 * Reads the status-file option, then answers run through command_not_built.
 */
#include "commands.h"

namespace pelk {

uint32_t cmd_run(const Args& args) {
  read_status_file_option(args.options);
  return command_not_built("run");
}

}  // namespace pelk
