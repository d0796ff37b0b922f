/*
 * Answers JSON requests, one line in and one flushed line out. serve_qx_lines splits the input,
 * answer_qx_line turns a result or a failure into reply text, and handle_qx_request chooses
 * between settings, scoring and generation. QxLoop carries what outlives a request, such as the
 * held ids and the last logged free memory. The engine's token and sampler slots are emptied after
 * each request, so none inherits another's stream or sampling.
 */
#include "runner/request_loop.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "base/log_line.h"
#include "base/text.h"
#include "base/utf8.h"
#include "packer/json.h"
#include "runner/requests.h"
#include "runner/settings.h"
#include "runner/texts.h"

namespace pelk {

namespace {

// Writes each batch of made ids as a {"part":[...]} line, flushed; a failed write is not the
// request's failure (the reply's own write tells).
class StreamSink : public QxTokenListener {
 public:
  explicit StreamSink(FILE* out) : out_(out) {}
  void push(const uint32_t* ids, uint64_t count) override {
    // A batch of the ids 5 and 7 is written as {"part":[5,7]}.
    std::string line = "{\"part\":[" + joined_ids(std::vector<uint32_t>(ids, ids + count)) + "]}\n";
    std::fwrite(line.data(), 1, line.size(), out_);
    // Without the flush the parts could sit in the buffer until the final reply, which goes to the
    // same stream.
    std::fflush(out_);
  }

 private:
  FILE* out_;
};

double gib(uint64_t bytes) { return double(bytes) / double(uint64_t{1} << 30); }

}  // namespace

QxLoop make_qx_loop(QxFace& engine, StoreCell& store, QxExpertSideCell& side, FILE* out) {
  QxLoop loop{engine, store, side, {}, {}, 0.0, out};
  for (uint64_t id : engine.end_ids()) loop.eos_ids.push_back(uint32_t(id));
  // A failed reading counts as 0, so the next good one is logged as a change by answer_qx_line.
  loop.last_free_gib = gib(engine.gpu_free_bytes().value_or(0));
  log_line(printed("the GPU's free memory after the load: %.3f GiB", loop.last_free_gib));
  return loop;
}

Result<std::string, std::string> handle_qx_request(QxLoop& loop, std::string_view line) {
  JsonParse parsed = parse_json(line);
  if (!parsed.ok()) return err("a request: " + parsed.error);
  const JsonValue& request = parsed.value;
  if (!request.is_object()) return err(std::string("a request with no ids"));
  // The slot is given back at the end of this statement, as it must be before the engine takes it
  // to emit tokens. The sink stays in place on a later error too; answer_qx_line removes it.
  if (const JsonValue* stream = json_get(request, "stream"); stream && stream->is_bool() && stream->boolean)
    *loop.engine.token_slot().take() = std::make_shared<StreamSink>(loop.out);
  // Settings win: ids in the same request are not looked at.
  if (const JsonValue* set = json_get(request, "set")) return apply_qx_settings(loop.engine, loop.store, loop.side, *set);
  const JsonValue* ids_value = json_get(request, "ids");
  std::optional<std::vector<uint64_t>> wide = ids_value ? json_as_u64_list(*ids_value) : std::nullopt;
  if (!wide) return err(std::string("a request with no ids"));
  // Every fed id is checked before any work: one of 2^32 or more is never cut to another token.
  uint64_t vocab = loop.engine.vocab_size();
  std::vector<uint32_t> ids;
  for (uint64_t id : *wide) {
    if (id >= vocab) return err("token " + std::to_string(id) + ": the vocabulary has " + std::to_string(vocab));
    ids.push_back(uint32_t(id));
  }
  QxRequestState st{loop.engine, loop.store, loop.eos_ids, loop.held_tokens};
  const JsonValue* from = json_get(request, "score_from");
  std::optional<uint64_t> s = from ? json_as_u64(*from) : std::nullopt;
  // Scoring needs at least one id before the split and one after it. With 4 ids, a score_from of 1
  // to 3 scores, while 0 or 4 falls through to generation.
  if (s && *s > 0 && *s < ids.size()) return qx_scoring_request(st, request, ids, *s);
  return qx_generation_request(st, request, ids);
}

std::string answer_qx_line(QxLoop& loop, std::string_view line) {
  auto result = handle_qx_request(loop, line);
  std::string reply;
  if (result) {
    reply = std::move(*result);
  } else {
    log_line("a request failed: " + result.error());
    reply = "{\"error\":" + error_reply_string(result.error()) + "}";
  }
  // Runs after failures as well as successes, since a request may stop with either slot still
  // filled.
  loop.engine.token_slot().take()->reset();
  loop.engine.sampler_slot().take()->reset();
  if (std::optional<uint64_t> free = loop.engine.gpu_free_bytes()) {
    double now = gib(*free);
    // Compared with the last logged value and not the last reading, so a slow drift is logged once
    // it adds up to more than 0.005 GiB.
    if (std::fabs(now - loop.last_free_gib) > 0.005) {
      log_line(printed("the GPU's free memory: %.3f GiB", now));
      loop.last_free_gib = now;
    }
  }
  return reply;
}

Status serve_qx_lines(QxLoop& loop, FILE* in) {
  char* buffer = nullptr;
  size_t capacity = 0;
  std::unique_ptr<char, decltype(&std::free)> owned(nullptr, &std::free);
  // Holds the stream's lock for the whole loop; getline can take it again because the lock is
  // recursive within a thread.
  flockfile(in);
  Status outcome;
  for (;;) {
    errno = 0;
    ssize_t got = getline(&buffer, &capacity, in);
    // getline may have moved the buffer and freed the old block, so the owner lets go of its old
    // pointer without freeing it and then takes the current one.
    owned.release();
    owned.reset(buffer);
    if (got < 0) {
      // A plain end of input leaves outcome empty, which is success. errno was cleared before the
      // read, so a failure that sets none is reported as EIO.
      if (ferror(in)) outcome = "standard input: " + os_error_text(errno ? errno : EIO);
      break;
    }
    std::string_view line(buffer, size_t(got));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_unicode_space(line).empty()) continue;
    std::string reply = answer_qx_line(loop, line) + "\n";
    errno = 0;
    // A failed request is only an error reply and the loop goes on; a reply that cannot be written
    // ends it.
    if (std::fwrite(reply.data(), 1, reply.size(), loop.out) != reply.size() || std::fflush(loop.out) != 0) {
      outcome = "standard output: " + os_error_text(errno ? errno : EIO);
      break;
    }
  }
  funlockfile(in);
  return outcome;
}

}  // namespace pelk
