#include "commands.h"

namespace pelk {

uint32_t cmd_fetch(const std::vector<std::string>& positionals) {
  return command_not_built("fetch");
}

}  // namespace pelk
