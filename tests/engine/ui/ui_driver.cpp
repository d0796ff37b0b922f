// Runs status-line steps named by its arguments, so that tests can watch them on a real terminal:
//   show:TEXT  println:TEXT  note:TEXT  error:MESSAGE[|HINT]  sleep:MS  progress:LABEL:TOTAL:DONE
//   interrupt    installs the run command's SIGINT handler and waits (Ctrl-C ends with 130)
//   reply        as interrupt, but with a reply running: Ctrl-C asks it to stop, then "stopped"
//   echo-off     turns echo off, installs the login handler and waits (Ctrl-C restores, 130)
//   wait         waits for a line on standard input
//   status-file:PATH   as --status-file PATH      ready   as run and serve once loaded
//   states:N     writes "stopping" and "stopped" in turn, N times each, as a stopping server does
//   age:PATH     sets the file's times back to 2001, so that a later touch shows
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "cli/cli.h"
#include "ui/status_file.h"
#include "ui/status_line.h"

int main(int argc, char** argv) {
  using namespace pelk;
  StatusLine status = StatusLine::make();
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    size_t colon = step.find(':');
    std::string verb = step.substr(0, colon);
    std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "show") {
      status.show(arg);
    } else if (verb == "println") {
      status.println(arg);
    } else if (verb == "note") {
      status.note(arg);
    } else if (verb == "error") {
      size_t bar = arg.find('|');
      UserError e = bar == std::string::npos ? UserError::make(arg)
                                             : UserError::with_hint(arg.substr(0, bar), arg.substr(bar + 1));
      report_failure(status, e);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (verb == "progress") {
      size_t c1 = arg.find(':'), c2 = arg.rfind(':');
      Progress p(arg.substr(0, c1), std::stoull(arg.substr(c1 + 1, c2 - c1 - 1)));
      p.update(status, std::stoull(arg.substr(c2 + 1)), false);
    } else if (verb == "interrupt" || verb == "reply") {
      install_interrupt_handler(on_interrupt);
      if (verb == "reply") g_reply_running = true;
      std::fputs("waiting\n", stdout);
      std::fflush(stdout);
      while (!g_stop_asked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      g_reply_running = false;
      std::fputs("stopped\n", stdout);
      std::fflush(stdout);
    } else if (verb == "echo-off") {
      save_terminal_settings();
      install_interrupt_handler(on_interrupt_restore);
      struct termios t;
      tcgetattr(0, &t);
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(0, TCSANOW, &t);
      std::fputs("Token: ", stdout);
      std::fflush(stdout);
      std::string line;
      std::getline(std::cin, line);
      restore_terminal();
    } else if (verb == "status-file") {
      read_status_file_option(parse_args({"--status-file", arg}).options);
    } else if (verb == "ready") {
      report_ready();
    } else if (verb == "states") {
      // Each write a cell of its own: one cell keeps its states in their order and writes "stopping" once.
      for (int n = std::stoi(arg); n > 0; --n) {
        for (StatusStage stage : {StatusStage::kStopping, StatusStage::kStopped}) {
          StatusFileCell cell;
          cell.set_path(*status_file_cell().path());
          report_server_state(stage, cell);
        }
      }
    } else if (verb == "age") {
      struct timespec t[2] = {{1000000000, 0}, {1000000000, 0}};
      utimensat(AT_FDCWD, arg.c_str(), t, 0);
    } else if (verb == "wait") {
      std::string line;
      std::getline(std::cin, line);
    }
  }
  return 0;
}
