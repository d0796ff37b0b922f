/*
 * Answers the doctor command with the status command_not_built returns for it.
 */
#include "commands.h"

namespace pelk {

uint32_t cmd_doctor() {
  return command_not_built("doctor");
}

}  // namespace pelk
