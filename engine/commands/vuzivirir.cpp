#include "commands/commands.h"

namespace pelk {

DevResult cmd_vuzivirir(const Args& args) {
  return dev_command_not_built("vuzivirir");
}

}  // namespace pelk
