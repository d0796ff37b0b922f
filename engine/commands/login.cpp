/*
 * Runs the Hub login with a new status line and returns its code.
 */
#include "commands/commands.h"
#include "hub/login.h"
#include "ui/status_line.h"

namespace pelk {

uint32_t cmd_login() {
  StatusLine status = StatusLine::make();
  return run_login(status);
}

}  // namespace pelk
