/*
 * Runs the login with a new status line and returns its code.
 */
#include "commands.h"
#include "login.h"
#include "ui.h"

namespace pelk {

uint32_t cmd_login() {
  StatusLine status = StatusLine::make();
  return run_login(status);
}

}  // namespace pelk
