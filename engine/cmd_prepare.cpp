#include "commands.h"

namespace pelk {

uint32_t cmd_prepare(const Args& args) {
  return command_not_built("prepare");
}

}  // namespace pelk
