/*
 * Answers preflight with the code of command_not_built, leaving the arguments unread.
 */
#include "commands.h"

namespace pelk {

uint32_t cmd_preflight(const Args& args) {
  return command_not_built("preflight");
}

}  // namespace pelk
