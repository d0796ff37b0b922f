#include <csignal>

#include "runner/qx_engine_face.h"
#include "runner/request_loop.h"

namespace pelk {

Status serve_qx(const std::string& checkpoint_dir, const std::string& pack_dir, const std::vector<Opt>& options) {
  auto started = start_offload_runner(checkpoint_dir, pack_dir, options);
  if (!started) return std::move(started.error());
  OffloadRunner runner = std::move(*started);
  if (Status bad = read_draft_options(*runner.engine, options)) return bad;
  // A reader that goes away is a failed write (exit 1 with its text), not a signal's death.
  std::signal(SIGPIPE, SIG_IGN);
  Status outcome;
  {
    QxEngineFace face(*runner.engine);
    QxLoop loop = make_qx_loop(face, *runner.store, *runner.side, stdout);
    outcome = serve_qx_lines(loop, stdin);
  }
  // The engine goes first: its layers hold the side's load state and the store's shares.
  runner.engine.reset();
  return outcome;
}

}  // namespace pelk
