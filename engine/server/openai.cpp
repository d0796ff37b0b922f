// The OpenAI-style endpoints: the handler, the reply loop over one worker per choice, the
// non-streamed body and the server-sent-event stream.
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "base/timed_channel.h"
#include "base/utf8.h"
#include "server/api.h"
#include "server/fields.h"

namespace pelk {

namespace {

// Answers chat and text completion requests, either as one JSON body or as a stream of server-sent
// events. handle_openai_job checks the request, builds the prompts and fills a ReplyRun, which
// run_reply_loop then works on. The loop submits n choices for each prompt, gives each its own
// worker thread, and is the single reader of the channel the workers write to, so the socket and
// the ReplyRun are touched by one thread only. Streamed deltas leave through write_chunk as they
// come; otherwise the results are gathered by choice and choices_json writes them at the end.
// Until the stream has been opened a failure can still be sent as a plain HTTP error, afterwards
// only as an event.
void send_bad_request(int fd, const std::string& cors, const std::string& message, unsigned status = 400) {
  send_response(fd, status, "application/json", cors, error_body(message, status));
}

// Gives 0 when the clock fails or stands before 1970, so the unsigned result cannot wrap.
uint64_t now_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec);
}

// The cache saves decoding an id again when it recurs among the alternatives of one reply. An id
// that cannot be decoded gives empty text, and that is cached too. With as_ids the tokenizer is
// not used: id 42 becomes "token_id:42".
std::string token_text(std::map<uint32_t, std::string>& cache, const Tokenizer& tok, uint32_t id, bool as_ids) {
  if (as_ids) return "token_id:" + std::to_string(id);
  auto it = cache.find(id);
  if (it != cache.end()) return it->second;
  uint32_t one[1] = {id};
  DecodedText d = tok.decode(one, false);
  std::string text = d.ok() ? d.text : std::string();
  cache.emplace(id, text);
  return text;
}

std::string token_bytes_json(std::string_view text) {
  std::string out = "[";
  for (size_t i = 0; i < text.size(); ++i) {
    if (i) out += ',';
    // Without the cast, bytes above 127 would print as negative numbers where char is signed. The
    // text "é" gives [195,169].
    out += std::to_string(static_cast<unsigned char>(text[i]));
  }
  return out + "]";
}

// Where a submitted choice's events land and how the reply is being written.
struct ReplyRun {
  StreamOut out;  // the client's socket, and how a stream is framed on it
  // This pointer, options and tokenizer are borrowed from handle_openai_job, whose locals and
  // model outlive the run.
  const std::string* cors = nullptr;
  std::string prefix;  // envelope prefix, left open
  bool chat = true;
  const CompletionOptions* options = nullptr;
  const Tokenizer* tokenizer = nullptr;
  // Set when a submission is refused or a worker reports a failure; it ends the loop, and
  // error_status is used only if no stream was opened.
  std::optional<std::string> error;
  unsigned error_status = 400;
  // The client has gone or a write to it failed, so nothing more is sent.
  bool cancelled = false;
  // Set before the opening is tried, so a failed attempt is not repeated. It also decides how an
  // error can be reported.
  bool header_sent = false;
  std::vector<ReplyFinish> choices;
  std::vector<std::vector<LogprobEntry>> choice_logprobs;
  // Marks the choices whose final message arrived. Only a reply that is not streamed uses it, to
  // avoid sending a partial body.
  std::vector<bool> ended;
  uint64_t completion_tokens = 0;
  // The running text position of each choice, carried from one streamed chunk to the next for
  // text_offset.
  std::vector<uint64_t> offsets;
};

// Opens the stream and sends each choice's first event: the assistant role for chat, or the echoed
// prompt for a completion that asked for it. A completion without echo gets no opening event.
// Setting header_sent is left to the caller.
bool start_event_stream(ReplyRun& run) {
  if (!start_event_stream_reply(run.out, *run.cors)) return false;
  for (uint64_t j = 0; j < run.options->sequences; ++j) {
    if (run.chat) {
      if (!send_data_event(run.out, run.prefix + ",\"choices\":[{\"index\":" + std::to_string(j) +
                                       ",\"delta\":{\"role\":\"assistant\",\"content\":\"\"},\"logprobs\":null,"
                                       "\"finish_reason\":null}]}"))
        return false;
    } else if (j < run.options->echo_texts.size()) {
      if (!send_data_event(run.out, run.prefix + ",\"choices\":[{\"index\":" + std::to_string(j) +
                                       ",\"text\":" + json_quote(run.options->echo_texts[j]) +
                                       ",\"logprobs\":null,\"finish_reason\":null}]}"))
        return false;
    }
  }
  return true;
}

// The first delta of a call carries its id and name, and later ones only pieces of the argument
// text. The index is what lets a client join them.
std::string tool_delta_json(const ToolCallDelta& d) {
  if (d.start)
    return "{\"index\":" + std::to_string(d.index) + ",\"id\":" + json_quote(d.id) +
           ",\"type\":\"function\",\"function\":{\"name\":" + json_quote(d.name) + "}}";
  return "{\"index\":" + std::to_string(d.index) + ",\"function\":{\"arguments\":" + json_quote(d.text) + "}}";
}

// Returns the members without the surrounding braces, because write_chunk either wraps them as a
// chat delta or cuts the text out of them. Reasoning goes out under two keys with the same value.
// An empty delta gives an empty string.
std::string delta_json(const ReplyDelta& d) {
  std::vector<std::string> parts;
  if (!d.reasoning.empty()) {
    parts.push_back("\"reasoning_content\":" + json_quote(d.reasoning));
    parts.push_back("\"reasoning\":" + json_quote(d.reasoning));
  }
  if (!d.content.empty()) parts.push_back("\"content\":" + json_quote(d.content));
  if (!d.tool_calls.empty()) {
    std::string calls = "\"tool_calls\":[";
    for (size_t i = 0; i < d.tool_calls.size(); ++i) calls += (i ? "," : "") + tool_delta_json(d.tool_calls[i]);
    parts.push_back(calls + "]");
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

bool write_chunk(ReplyRun& run, uint64_t choice, const ReplyDelta& delta, const std::optional<std::string>& finish) {
  // The headers wait for the first chunk, so a failure before it can still get a proper HTTP
  // status.
  if (!run.header_sent) {
    run.header_sent = true;
    if (!start_event_stream(run)) return false;
  }
  std::string lp = "null";
  // The last chunk gets a logprobs object even when it has no entries; other chunks without
  // entries keep null.
  if (run.options->logprobs && (finish || !delta.logprobs.empty())) {
    // The completion form takes the choice's offset by reference and moves it forward, so the next
    // chunk continues where this one ended.
    lp = run.chat ? chat_logprobs_json(delta.logprobs, *run.tokenizer, run.options->return_tokens_as_token_ids)
                  : completion_logprobs_json(delta.logprobs, *run.tokenizer, run.options->return_tokens_as_token_ids,
                                             run.offsets[choice]);
  }
  std::string fin = finish ? "\"" + *finish + "\"" : "null";
  std::string d = delta_json(delta);
  std::string obj;
  if (run.chat) {
    obj = "{\"index\":" + std::to_string(choice) + ",\"delta\":{" + d + "},\"logprobs\":" + lp +
          ",\"finish_reason\":" + fin + "}";
  } else {
    std::string text = "\"\"";
    // The ten characters of "content": are cut off, and what remains is already a quoted JSON
    // string. A delta that does not begin with content leaves the text empty, as a closing chunk
    // with only a finish reason does.
    if (d.size() >= 10 && d.compare(0, 10, "\"content\":") == 0) text = d.substr(10);
    obj = "{\"index\":" + std::to_string(choice) + ",\"text\":" + text + ",\"logprobs\":" + lp +
          ",\"finish_reason\":" + fin + "}";
  }
  return send_data_event(run.out, run.prefix + ",\"choices\":[" + obj + "]}");
}

// Borrowed pointers, valid for the length of run_reply_loop, which joins its workers before it
// returns.
struct LoopInputs {
  const std::vector<Prompt>* prompts;
  const RequestSettings* settings;
  const ServedModel* model;
  const EngineHandle* engine;
};

// Works in three stages: submit every choice and start its worker, handle messages until all
// choices finish or something stops the run, then cancel if needed and join. The outcome is left
// in run, where error, cancelled and ended tell the caller what may still be sent.
void run_reply_loop(ReplyRun& run, const LoopInputs& in) {
  const CompletionOptions& o = *run.options;
  const RequestSettings& s = *in.settings;
  auto [sender, receiver] = make_timed_channel<ReplyMsg>();
  std::vector<std::shared_ptr<std::atomic<bool>>> cancels;
  std::vector<std::thread> workers;
  // The tool call format is recognised from the model's own chat template: one that mentions
  // "<function=" is taken to use the XML form.
  bool xml = in.model->chat && in.model->template_text.find("<function=") != std::string::npos;
  for (size_t p = 0; p < in.prompts->size() && !run.error; ++p) {
    const Prompt& prompt = (*in.prompts)[p];
    uint64_t room = in.engine->context_length > prompt.token_ids.size()
                        ? in.engine->context_length - prompt.token_ids.size()
                        : 0;
    // The reply may not outgrow the context: with 8192 places, a prompt of 8000 tokens and
    // max_tokens of 500, the limit is 192. It is at least 1 even when no room is left.
    uint64_t limit = std::max<uint64_t>(1, std::min(s.max_tokens, room));
    for (uint64_t i = 0; i < o.n; ++i) {
      SamplingParams params;
      params.logprobs = o.logprobs;
      params.sampling = s.sampling;
      // params.sampling is a fresh copy each time, so a seed of 7 with n = 3 gives 7, 8 and 9.
      // Each prompt starts from the same seed again.
      params.sampling.seed += i;
      params.stop_token_ids = s.stop_token_ids;
      params.max_tokens = limit;
      params.ignore_eos = s.ignore_eos;
      auto handle = submit_request(*in.engine, prompt.token_ids, params);
      if (!handle) {
        // The break leaves the inner loop and the error stops the outer one. Choices already
        // submitted are cancelled and joined at the end of the function.
        run.error = handle.error();
        run.error_status = engine_failure_status(handle.error(), 400);
        break;
      }
      // The handle itself moves into the worker below, so the shared flag is kept here as the way
      // to stop that choice later.
      cancels.push_back(handle->cancel);
      ReplyConfig cfg;
      cfg.stop = s.stop;
      // With tools the assistant prefix is not put in the reply, though the parser still receives
      // it through parser_prefix.
      cfg.reply_prefix = o.tools ? std::string() : prompt.assistant_prefix;
      if (o.tools) {
        cfg.tools = o.tools->tools;
        cfg.tool_choice = o.tools->choice;
        cfg.parallel_tool_calls = o.tools->parallel_tool_calls;
      }
      cfg.parser_prefix = prompt.assistant_prefix;
      cfg.xml_tools = xml;
      cfg.stream_tool_calls = o.stream;
      cfg.split_thinking = run.chat;
      cfg.starts_in_thinking = prompt.starts_in_thinking;
      cfg.include_stop = s.include_stop_str_in_output;
      // Requesting tools overrides the client's wish to skip special tokens, so they are not
      // dropped.
      cfg.skip_special_tokens = s.skip_special_tokens && !o.tools;
      cfg.hide_thinking = o.hide_reasoning;
      std::optional<Sender<char>> signal;
      std::optional<Receiver<char>> signal_rx;
      // Only the first of several choices for a prompt gets a signal, and a single choice needs
      // none.
      if (o.n >= 2 && i == 0) {
        auto [tx, rx] = make_channel<char>();
        signal.emplace(std::move(tx));
        signal_rx.emplace(std::move(rx));
      }
      // Choices are numbered prompt by prompt: with n = 2, the second choice of the second prompt
      // is 2 * 1 + 1 = 3. The echo texts and the result vectors use the same numbering.
      uint64_t index = o.n * p + i;
      const Tokenizer* tok = run.tokenizer;
      bool include_reasoning = !o.stream;
      // Each worker owns its handle, settings and a sender of its own, but only borrows the
      // tokenizer, so it must be joined while the model is still held.
      workers.emplace_back([index, h = std::move(*handle), cfg = std::move(cfg), tok, include_reasoning,
                            out = Sender<ReplyMsg>(sender), sig = std::move(signal)]() mutable {
        run_reply_worker(index, std::move(h), ReplyState(std::move(cfg)), *tok, include_reasoning, std::move(out),
                         std::move(sig));
      });
      // Holds back the remaining choices of this prompt until the first one's worker has
      // signalled.
      if (signal_rx) signal_rx->recv();
    }
  }
  // Leaves the workers' copies as the only senders. With this one still open, the channel would
  // not report closed after the last worker ended.
  sender.close();
  size_t finished = 0;
  while (!run.error) {
    std::optional<ReplyMsg> msg;
    // The one second limit lets the loop look after the client while the engine is silent, for
    // instance during a long prompt.
    RecvStatus st = receiver.recv_for(std::chrono::seconds(1), msg);
    if (st != RecvStatus::kValue) {
      if (st == RecvStatus::kClosed) break;
      if (o.stream && !run.header_sent) {
        run.header_sent = true;
        // After a quiet second the stream is opened even without a token, so the client sees a
        // response has begun. From here on an error can only be sent as an event.
        if (!start_event_stream(run)) {
          run.cancelled = true;
          break;
        }
      } else if (o.stream) {
        // A line starting with a colon is a comment in an event stream, which clients ignore. It
        // keeps the connection active, and a failed write shows that the client has left.
        if (!send_stream_piece(run.out, ": waiting\n\n")) {
          run.cancelled = true;
          break;
        }
      } else if (run.cancelled) {
        break;
      }
      run.cancelled = peer_closed(run.out.fd);
      if (run.cancelled || finished == cancels.size()) break;
      continue;
    }
    if (auto* d = std::get_if<ReplyDeltaMsg>(&*msg)) {
      // Without streaming only the logprobs are collected from deltas, since the complete text
      // comes with the ReplyFinish message.
      if (!o.stream) {
        auto& lps = run.choice_logprobs[d->choice];
        lps.insert(lps.end(), d->delta.logprobs.begin(), d->delta.logprobs.end());
      } else if (!run.cancelled && !write_chunk(run, d->choice, d->delta, std::nullopt)) {
        run.cancelled = true;
      }
    } else if (auto* f = std::get_if<ReplyFinish>(&*msg)) {
      run.completion_tokens += f->completion_tokens;
      if (!o.stream) {
        // The last logprobs are copied before the message is moved into choices, because nothing
        // may be read from it after that.
        auto& lps = run.choice_logprobs[f->choice];
        lps.insert(lps.end(), f->last.logprobs.begin(), f->last.logprobs.end());
        run.ended[f->choice] = true;
        run.choices[f->choice] = std::move(*f);
      } else if (!run.cancelled && !write_chunk(run, f->choice, f->last, f->finish_reason)) {
        run.cancelled = true;
      }
      ++finished;
    } else if (auto* e = std::get_if<ReplyFailure>(&*msg)) {
      run.error = e->text;
      // Ends the loop at its next condition check. A failure while generating passes 500 as the
      // fallback status, where a refused submission passes 400.
      run.error_status = engine_failure_status(e->text, 500);
    }
    // A whole reply's client is looked at while tokens come too (a stream's at every write): one
    // that has gone stops the reply within a few steps and frees its place in the engine.
    if (!o.stream && finished < cancels.size() && peer_closed(run.out.fd)) run.cancelled = true;
    if (run.cancelled || finished == cancels.size()) break;
  }
  // One choice's failure or a lost client stops all of them, since the request is answered as a
  // whole. After a normal finish no flag is set.
  if (run.cancelled || run.error)
    for (auto& c : cancels) c->store(true);
  // No message is read past this point, so the receiver goes before the wait. The joins are needed
  // because the workers use the caller's tokenizer, and destroying a thread that can still be
  // joined ends the process.
  receiver.close();
  for (auto& w : workers) w.join();
}

// Builds the inside of the choices array for a reply that is not streamed. It expects a final
// message for each choice, which handle_openai_job checks first.
std::string choices_json(ReplyRun& run) {
  const CompletionOptions& o = *run.options;
  std::string out;
  for (size_t i = 0; i < run.choices.size(); ++i) {
    const ReplyFinish& c = run.choices[i];
    std::string lp = "null";
    if (o.logprobs) {
      // Each choice is written in one go, so its text positions start at 0 and the final offset is
      // not needed.
      uint64_t offset = 0;
      lp = run.chat ? chat_logprobs_json(run.choice_logprobs[i], *run.tokenizer, o.return_tokens_as_token_ids)
                    : completion_logprobs_json(run.choice_logprobs[i], *run.tokenizer, o.return_tokens_as_token_ids,
                                               offset);
    }
    if (i) out += ',';
    if (run.chat) {
      // Missing content becomes null, which is different from an empty string.
      std::string msg = "{\"role\":\"assistant\",\"content\":" + (c.content ? json_quote(*c.content) : "null");
      std::string reasoning = c.reasoning.value_or("");
      if (!reasoning.empty() && !o.hide_reasoning)
        msg += ",\"reasoning_content\":" + json_quote(reasoning) + ",\"reasoning\":" + json_quote(reasoning);
      if (!c.tool_calls.empty()) {
        msg += ",\"tool_calls\":[";
        for (size_t k = 0; k < c.tool_calls.size(); ++k) {
          if (k) msg += ',';
          // The arguments are quoted as a string holding JSON, not inserted as an object, which is
          // how this API passes them.
          msg += "{\"id\":" + json_quote(new_call_id()) + ",\"type\":\"function\",\"function\":{\"name\":" +
                 json_quote(c.tool_calls[k].name) + ",\"arguments\":" + json_quote(c.tool_calls[k].arguments) + "}}";
        }
        msg += "]";
      }
      msg += "}";
      out += "{\"index\":" + std::to_string(i) + ",\"message\":" + msg + ",\"logprobs\":" + lp +
             ",\"finish_reason\":\"" + c.finish_reason + "\"}";
    } else {
      // An echoed prompt is joined to the reply before quoting, so both end up in one string.
      std::string text = (i < o.echo_texts.size() ? o.echo_texts[i] : std::string()) + c.content.value_or("");
      out += "{\"index\":" + std::to_string(i) + ",\"text\":" + json_quote(text) + ",\"logprobs\":" + lp +
             ",\"finish_reason\":\"" + c.finish_reason + "\"}";
    }
  }
  return out;
}

}  // namespace

std::string logprob_text(double logprob) {
  // JSON has no form for NaN or infinity, so NaN, minus infinity and anything under -9999 are
  // written as -9999. NaN is the one value that differs from itself.
  if (logprob != logprob || logprob < -9999) logprob = -9999;
  return shortest_decimal(logprob);
}

std::string usage_json(uint64_t prompt_tokens, uint64_t completion_tokens) {
  return "{\"prompt_tokens\":" + std::to_string(prompt_tokens) + ",\"completion_tokens\":" +
         std::to_string(completion_tokens) + ",\"total_tokens\":" + std::to_string(prompt_tokens + completion_tokens) +
         "}";
}

// Writes one object per token with its alternatives nested inside. One cache serves the whole
// call, so a token that also stands among its own alternatives is decoded once. No entries give an
// empty content array.
std::string chat_logprobs_json(const std::vector<LogprobEntry>& entries, const Tokenizer& tokenizer, bool as_ids) {
  std::map<uint32_t, std::string> cache;
  std::string out = "{\"content\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const LogprobEntry& e = entries[i];
    std::string top;
    for (size_t k = 0; k < e.top.size(); ++k) {
      std::string t = token_text(cache, tokenizer, e.top[k].first, as_ids);
      top += (k ? "," : "") + std::string("{\"token\":") + json_quote(t) + ",\"logprob\":" +
             logprob_text(e.top[k].second) + ",\"bytes\":" + token_bytes_json(t) + "}";
    }
    std::string t = token_text(cache, tokenizer, e.token, as_ids);
    out += (i ? "," : "") + std::string("{\"token\":") + json_quote(t) + ",\"logprob\":" + logprob_text(e.logprob) +
           ",\"bytes\":" + token_bytes_json(t) + ",\"top_logprobs\":[" + top + "]}";
  }
  return out + "]}";
}

// Writes four parallel arrays in which position i describes the same token. The offset is read and
// moved on: from 0, the tokens "Hi" and " you" get 0 and 2 and leave it at 6, ready for the next
// chunk of that choice.
std::string completion_logprobs_json(const std::vector<LogprobEntry>& entries, const Tokenizer& tokenizer,
                                     bool as_ids, uint64_t& offset) {
  std::map<uint32_t, std::string> cache;
  std::string offsets, lps, tokens, tops;
  for (size_t i = 0; i < entries.size(); ++i) {
    const LogprobEntry& e = entries[i];
    std::string t = token_text(cache, tokenizer, e.token, as_ids);
    std::string sep = i ? "," : "";
    offsets += sep + std::to_string(offset);
    // Positions count characters rather than bytes, so text beyond ASCII does not push them ahead.
    offset += char_count(t);
    lps += sep + logprob_text(e.logprob);
    tokens += sep + json_quote(t);
    std::vector<std::string> seen;
    std::string top = "{";
    for (const auto& [id, lp] : e.top) {
      std::string u = token_text(cache, tokenizer, id, as_ids);
      // The alternatives are keys of a JSON object, and different ids can decode to the same text.
      // The first one is kept, so no key appears twice.
      bool dup = false;
      for (const auto& x : seen) dup = dup || x == u;
      if (dup) continue;
      top += (seen.empty() ? "" : ",") + json_quote(u) + ":" + logprob_text(lp);
      seen.push_back(u);
    }
    tops += sep + top + "}";
  }
  return "{\"text_offset\":[" + offsets + "],\"token_logprobs\":[" + lps + "],\"tokens\":[" + tokens +
         "],\"top_logprobs\":[" + tops + "]}";
}

// The blank line ends the event. The text must not contain a raw line break, which would split it;
// json_quote escapes those inside strings.
bool send_data_event(const StreamOut& out, std::string_view text) {
  return send_stream_piece(out, "data: " + std::string(text) + "\n\n");
}

// Runs on one job from start to finish. Each check answers with an error and returns before any
// engine work is started, and the reply is written only after run_reply_loop has joined all its
// workers.
void handle_openai_job(OpenAiJob&& job, std::shared_ptr<const ServedModel> model, EngineHandle engine) {
  int fd = job.socket.get();
  const std::string& cors = job.request.cors_headers;
  // A client that left while the job was waiting costs no parsing and no engine time.
  if (peer_closed(fd)) return;
  const std::string& raw = job.request.body;
  JsonParse parsed;
  // The encoding is checked first, and the parser runs only on valid UTF-8. Both failures give the
  // same message.
  if (!is_valid_utf8(raw) || !(parsed = parse_json(raw)).ok()) return send_bad_request(fd, cors, "the body is not JSON");
  const JsonValue& body = parsed.value;
  if (auto refused = screen_request_keys(body, job.chat)) return send_bad_request(fd, cors, *refused);
  auto checked = check_request(body, job.chat, model->vocab_size);
  if (!checked) return send_bad_request(fd, cors, checked.error());
  CompletionOptions options = std::move(*checked);
  RequestSettings settings = read_request_settings(body, model->context_length, model->defaults);
  // The value 2 means the request made no choice, so the model's default takes its place.
  if (settings.enable_thinking == 2) settings.enable_thinking = model->default_thinking;
  if (auto lb = parse_logit_bias(body, model->vocab_size))
    settings.sampling.logit_bias = std::move(*lb);
  else
    settings.sampling.logit_bias.clear();
  // A completion asked for no length gets 16 tokens; either name of the limit is a length asked.
  if (!job.chat && !int_field(body, "max_tokens").present && !int_field(body, "max_completion_tokens").present)
    settings.max_tokens = 16;
  // Greedy decoding ignores the seed, the one setting that differs between choices, so several of
  // them would repeat the same work.
  if (options.n >= 2 && settings.sampling.temperature <= 0)
    return send_bad_request(fd, cors,
                            "n must be 1 when using greedy sampling, got " + std::to_string(options.n) + ".");
  auto prompts = build_prompts(*model, body, job.chat, options, settings);
  if (!prompts) return send_bad_request(fd, cors, prompts.error());
  // A prompt that exactly fills the context is refused as well, since a reply needs at least one
  // place: with 4096 places, 4095 tokens pass and 4096 do not.
  for (const Prompt& p : *prompts)
    if (p.token_ids.size() >= model->context_length)
      return send_bad_request(fd, cors,
                              prompt_too_long_text(p.token_ids.size(), model->context_length, model->longest_context));
  options.sequences = options.n * prompts->size();
  // Checked before the vectors are sized and the threads started, which limits a request to 64
  // workers. Three prompts with n = 20 make 60 and pass; four make 80 and are refused.
  if (options.sequences > 64)
    return send_bad_request(fd, cors,
                            std::to_string(prompts->size()) + " prompts of " + std::to_string(options.n) +
                                " choices each are " + std::to_string(options.sequences) +
                                " sequences: this engine takes up to 64 in a request");
  // The division turns a choice number back into its prompt: with n = 2, choices 0 and 1 echo
  // prompt 0, and 2 and 3 echo prompt 1.
  if (options.echo)
    for (uint64_t s = 0; s < options.sequences; ++s) options.echo_texts.push_back((*prompts)[s / options.n].text);
  // Each prompt counts once in the usage, however many choices it has.
  uint64_t prompt_tokens = 0;
  for (const Prompt& p : *prompts) prompt_tokens += p.token_ids.size();

  ReplyRun run;
  run.out = stream_out(fd, job.request);
  run.cors = &cors;
  run.chat = job.chat;
  run.options = &options;
  run.tokenizer = model->tokenizer.get();
  std::string id = std::string(job.chat ? "chatcmpl" : "cmpl") + "-" +
                   options.request_id.value_or(std::to_string(job.connection_id));
  std::string object = job.chat ? (options.stream ? "chat.completion.chunk" : "chat.completion") : "text_completion";
  // Read once, so all chunks of a stream carry the same creation time.
  std::string created = std::to_string(now_seconds());
  run.prefix = "{\"id\":\"" + id + "\",\"object\":\"" + object + "\",\"created\":" + created +
               ",\"model\":" + json_quote(model->model_name);
  // Sized up front because the loop and write_chunk index these by choice number without checking.
  run.choices.resize(options.sequences);
  run.choice_logprobs.resize(options.sequences);
  run.ended.assign(options.sequences, false);
  run.offsets.assign(options.sequences, 0);
  run_reply_loop(run, LoopInputs{&*prompts, &settings, model.get(), &engine});

  if (run.error && !run.header_sent) return send_bad_request(fd, cors, *run.error, run.error_status);
  if (run.error) {
    // The 200 status has already gone out, so the error travels as an event, followed by the usual
    // end marker so that a client stops waiting.
    send_data_event(run.out, "{\"error\":{\"message\":" + json_quote(*run.error) + ",\"type\":\"server_error\"}}");
    send_data_event(run.out, "[DONE]");
    end_stream(run.out);
    return;
  }
  if (run.cancelled) return;
  if (options.stream) {
    // Reached without a header when the workers ended without sending anything; the client still
    // gets a complete, if empty, stream.
    if (!run.header_sent) start_event_stream(run);
    // The usage comes in a chunk of its own with no choices, after the last finish reason, when
    // the total is known.
    if (options.include_usage)
      send_data_event(run.out, run.prefix + ",\"choices\":[],\"usage\":" + usage_json(prompt_tokens, run.completion_tokens) +
                              "}");
    send_data_event(run.out, "[DONE]");
    end_stream(run.out);
    return;
  }
  for (bool e : run.ended)
    if (!e) return;  // a worker ended without its final message: nothing complete to send
  std::string body_out = run.prefix + ",\"choices\":[" + choices_json(run) +
                         "],\"usage\":" + usage_json(prompt_tokens, run.completion_tokens) + "}";
  send_response(fd, 200, "application/json", cors, body_out);
}

JobHandlers http_job_handlers() {
  JobHandlers h;
  h.openai = handle_openai_job;
  h.anthropic = handle_messages;
  return h;
}

}  // namespace pelk
