#include "commands/commands.h"

namespace pelk {

DevResult cmd_qwenbench(const std::vector<Opt>& options) {
  return dev_command_not_built("qwenbench");
}

}  // namespace pelk
