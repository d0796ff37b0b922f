#include "commands/commands.h"

namespace pelk {

DevResult cmd_qwenget(const Args& args) {
  return dev_command_not_built("qwenget");
}

}  // namespace pelk
