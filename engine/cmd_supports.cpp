/*
 * Answers supports with the code of command_not_built, leaving the positionals unread.
 */
#include "commands.h"

namespace pelk {

uint32_t cmd_supports(const std::vector<std::string>& positionals) {
  return command_not_built("supports");
}

}  // namespace pelk
