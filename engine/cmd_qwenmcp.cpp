/*
 * Answers qwenmcp with the result of dev_command_not_built, leaving the options unread.
 */
#include "commands.h"

namespace pelk {

DevResult cmd_qwenmcp(const std::vector<Opt>& options) {
  return dev_command_not_built("qwenmcp");
}

}  // namespace pelk
