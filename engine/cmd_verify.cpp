/*
 * Answers verify with the code of command_not_built, leaving the positionals unread.
 */
#include "commands.h"

namespace pelk {

uint32_t cmd_verify(const std::vector<std::string>& positionals) {
  return command_not_built("verify");
}

}  // namespace pelk
