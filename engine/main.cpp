/*
 * Passes the command line, minus the program name, to run_main and returns its result as the exit
 * code.
 */
#include <string>
#include <vector>

#include "commands/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return pelk::run_main(args);
}
