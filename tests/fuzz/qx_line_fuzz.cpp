// libFuzzer target: the runner's request loop over a scripted engine, fed the input as its lines.
// Every reply and stream part written is one JSON object on a line of its own. Lines whose object
// names a "dump" file are left out (they would append to any path). The loop's log lines go to
// standard error: run with -close_fd_mask=2 to keep them out of the way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "packer/json.h"
#include "runner/request_loop.h"
#include "scripted_engine.h"

namespace {

bool names_a_dump(std::string_view line) {
  pelk::JsonParse p = pelk::parse_json(line);
  if (!p.ok() || !p.value.is_object()) return false;
  for (const pelk::JsonMember& m : p.value.pairs)
    if (m.key == "dump") return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pelk::SharedStore store = pelk::new_expert_store();
  static pelk::SharedQxSide side = pelk::new_qx_expert_side();
  std::string kept;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    size_t stop = end == std::string_view::npos ? all.size() : end + 1;
    std::string_view line = all.substr(at, stop - at);
    if (!names_a_dump(line.substr(0, line.find_last_not_of("\r\n") + 1))) kept += line;
    at = stop;
  }
  if (kept.empty()) return 0;
  pelk::ScriptedEngine e;
  e.limit = 48;
  e.mtp_head = e.mtp_part = (size & 1) != 0;
  char* written = nullptr;
  size_t written_size = 0;
  FILE* out = open_memstream(&written, &written_size);
  FILE* in = fmemopen(kept.data(), kept.size(), "r");
  if (!out || !in) std::abort();
  pelk::QxLoop loop{e, *store, *side, {2}, {}, 0.0, out};
  pelk::Status outcome = pelk::serve_qx_lines(loop, in);
  std::fclose(in);
  std::fclose(out);
  if (outcome) __builtin_trap();  // memory streams neither fail to read nor to write
  std::string_view replies(written, written_size);
  if (!replies.empty() && replies.back() != '\n') __builtin_trap();
  for (size_t at = 0; at < replies.size();) {
    size_t end = replies.find('\n', at);
    pelk::JsonParse reply = pelk::parse_json(replies.substr(at, end - at));
    if (!reply.ok() || !reply.value.is_object()) __builtin_trap();
    at = end + 1;
  }
  std::free(written);
  return 0;
}
