#include "commands.h"

namespace pelk {

uint32_t cmd_login() {
  return command_not_built("login");
}

}  // namespace pelk
