// The runner's JSON request loop: one request a line in, one flushed reply line out, progress on
// standard error as log lines. A request generates, scores or changes the settings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.h"
#include "base/result.h"
#include "gpu/dev.h"
#include "offload/store.h"
#include "runner/offload_runner.h"
#include "runner/qx_face.h"

namespace pelk {

// What the loop holds for the whole command.
struct QxLoop {
  QxFace& engine;
  StoreCell& store;
  QxExpertSideCell& side;
  std::vector<uint32_t> eos_ids;      // the engine's end ids, each its low 32 bits
  std::vector<uint32_t> held_tokens;  // the ids the caches hold from the last generation
  double last_free_gib = 0;
  FILE* out = stdout;                 // replies and stream parts
};

// A loop over a started engine: its end ids taken, the free memory after the load logged.
QxLoop make_qx_loop(QxFace& engine, StoreCell& store, QxExpertSideCell& side, FILE* out);

// One request line (without its line end): the reply text, or the error text.
Result<std::string, std::string> handle_qx_request(QxLoop& loop, std::string_view line);

// The reply line of a request line, as the loop writes it (no line feed): the reply, or the
// error reply; both engine slots are empty afterwards.
std::string answer_qx_line(QxLoop& loop, std::string_view line);

// Serves the lines of `in` until it ends (success) or a read or a reply's write fails (its text).
Status serve_qx_lines(QxLoop& loop, FILE* in);

// The command: the runner started, its draft options read, then the loop over standard input.
Status serve_qx(const std::string& checkpoint_dir, const std::string& pack_dir, const std::vector<Opt>& options);

}  // namespace pelk
