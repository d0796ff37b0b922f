// The hidden qwenbench command: measures a running server of the OpenAI-style chat API with
// streamed requests (a warm-up, a short chat, one long prompt per length) and writes a Markdown
// report of how fast it reads prompts and writes answers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "base/program.h"
#include "base/text.h"
#include "base/utf8.h"
#include "commands/commands.h"
#include "packer/json.h"
#include "server/http_client.h"

namespace pelk {

namespace {

// The building block of the long prompts. long_prompt counts it as 45 tokens and keeps 4 bytes a
// token.
constexpr std::string_view kParagraph =
    "The history of the printing press is a story of many hands. Workshops in several cities tried movable type, "
    "inks and presses, and each change spread along the rivers, carried by apprentices who set up shops of their "
    "own. ";
// Guards that sum: 221 bytes are more than 45 * 4 = 180, so the repeated text always reaches the
// length it is cut to.
static_assert(kParagraph.size() == 221);
// A prompt far past any model's context is a typing slip; its text alone would fill the memory.
constexpr uint64_t kMostTokens = 10000000;

// What one request measured. A speed of 0 means too little was written to time, and counts of 0
// that no usable usage report came.
struct BenchResult {
  double first_text_s = 0;
  double tokens_per_s = 0;
  uint64_t written = 0;
  uint64_t prompt_tokens = 0;
};

// One line of the report's table, kept in the order the tests ran.
struct Row {
  std::string label;
  BenchResult result;
};

// Rounds to the given decimals: 12.34 with 1 gives "12.3". snprintf cuts an overlong number at the
// buffer's end.
std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::string trim(std::string_view s) { return std::string(trim_unicode_space(s)); }

// Valid text is copied as it is; other bytes are decoded and written again one character at a
// time. The loop has no step of its own and relies on next_char to move pos on.
std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (size_t pos = 0; pos < bytes.size();) append_utf8(out, next_char(bytes, pos));
  return out;
}

// A program's trimmed standard output, or "?" when it cannot be run.
std::string command_output(const std::vector<std::string>& argv) {
  auto out = program_output(argv);
  if (!out) return "?";
  return std::string(trim_unicode_space(lossy_utf8(*out)));
}

// The next entry of the comma-separated list from `pos` on; nothing when the list is used up.
std::optional<std::string_view> next_entry(std::string_view list, size_t& pos) {
  // The last entry leaves pos one past the end, which is what stops the next call. So "4," gives
  // "4" and then an empty entry, and an empty list gives a single empty entry.
  if (pos > list.size()) return std::nullopt;
  size_t comma = list.find(',', pos);
  if (comma == std::string_view::npos) comma = list.size();
  std::string_view entry = list.substr(pos, comma - pos);
  pos = comma + 1;
  return entry;
}

// Reads decimal digits with at most one plus before them: "+12" is 12, while "-1", "1k" and a lone
// "+" give nothing.
std::optional<uint64_t> read_unsigned(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap round silently.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The lengths of --lengths in list order, or the error for one no prompt can be made of.
Result<std::vector<uint64_t>, std::string> read_lengths(std::string_view list) {
  std::vector<uint64_t> lengths;
  size_t pos = 0;
  while (auto entry = next_entry(list, pos)) {
    std::string trimmed = trim(*entry);
    auto n = read_unsigned(trimmed);
    // Entries that are no number are skipped: "4000,,x,8000" gives 4000 and 8000. A list without
    // any number leaves only the chat to be measured.
    if (!n) continue;
    if (*n > kMostTokens)
      return err("--lengths " + trimmed + ": a prompt of at most " + std::to_string(kMostTokens) +
                 " tokens can be made");
    lengths.push_back(*n);
  }
  return lengths;
}

// Returns the whole matching line with its prefix still on it, so callers cut that off. A file
// that cannot be opened and a prefix not found both give "?".
std::string first_line_after(const std::string& path, std::string_view prefix) {
  std::ifstream in(path);
  if (!in) return "?";
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(prefix)) return line;
  return "?";
}

std::string cpu_text() {
  std::string line = first_line_after("/proc/cpuinfo", "model name");
  size_t colon = line.find(':');
  if (line == "?" || colon == std::string::npos) return "?";
  return trim(std::string_view(line).substr(colon + 1));
}

std::string ram_text() {
  std::string line = first_line_after("/proc/meminfo", "MemTotal:");
  if (line == "?") return "?";
  // 9 is the length of "MemTotal:".
  std::string rest = trim(std::string_view(line).substr(9));
  if (rest.ends_with("kB")) rest = trim(std::string_view(rest).substr(0, rest.size() - 2));
  double kib = 0;
  try {
    size_t used = 0;
    kib = std::stod(rest, &used);
    // A number with anything left behind it is not trusted and counts as 0, like one that cannot
    // be read.
    if (used != rest.size()) kib = 0;
  } catch (...) {
    kib = 0;
  }
  // The file counts in units of 1024 bytes, so 1048576 of them make a GiB: 32768000 becomes 31.25
  // and prints as "31 GiB".
  return fixed(kib / 1048576.0, 0) + " GiB";
}

// An absent key, a value that is no number and one that does not fit all read as 0.
uint64_t count_of(const JsonValue& usage, std::string_view key) {
  const JsonValue* v = json_get(usage, key);
  return v && v->is_number() ? json_as_u64(*v).value_or(0) : 0;
}

// One streamed chat completion: the seconds to its first answer text, its writing speed and the
// token counts of its usage report.
Result<BenchResult, std::string> bench_request(const std::string& base, std::string_view prompt, uint64_t limit) {
  std::string body = "{\"messages\":[{\"role\":\"user\",\"content\":";
  // The prompt goes through the JSON writer, which quotes and escapes it; long prompts contain
  // line breaks.
  write_json_string(prompt, body);
  body += "}],\"max_tokens\":" + std::to_string(limit) +
          ",\"stream\":true,\"stream_options\":{\"include_usage\":true},\"chat_template_kwargs\":{\"enable_thinking\":"
          "false}}";
  using Clock = std::chrono::steady_clock;
  // Started before the call, so the time to the first text covers the whole request. The steady
  // clock does not jump when the system time is set.
  const auto start = Clock::now();
  auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::optional<double> first_text;
  BenchResult r;
  std::string pending, failure, head;
  bool done = false;
  // Handles one line of the event stream: true asks for more, false stops. A stop is either the
  // end mark, which sets done, or unreadable JSON, which sets failure.
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data:")) return true;
    std::string data = trim(line.substr(5));
    if (data == "[DONE]") {
      done = true;
      return false;
    }
    JsonParse parsed = parse_json(data);
    if (!parsed.ok()) {
      failure = parsed.error;
      return false;
    }
    const JsonValue& v = parsed.value;
    if (!v.is_object()) return true;
    if (const JsonValue* usage = json_get(v, "usage"); usage && usage->is_object()) {
      // A later usage report replaces an earlier one.
      r.written = count_of(*usage, "completion_tokens");
      r.prompt_tokens = count_of(*usage, "prompt_tokens");
    }
    if (const JsonValue* choices = json_get(v, "choices"); choices && choices->is_array())
      for (const JsonValue& c : choices->items) {
        const JsonValue* delta = c.is_object() ? json_get(c, "delta") : nullptr;
        const JsonValue* content = delta && delta->is_object() ? json_get(*delta, "content") : nullptr;
        // Only the first piece with text in it stops the clock; empty pieces before it do not
        // count.
        if (content && content->is_string() && !content->text.empty() && !first_text) first_text = since_start();
      }
    return true;
  };
  HttpChunkSink sink = [&](std::string_view chunk) {
    // The first 200 bytes are kept aside to be quoted if the server refuses.
    if (head.size() < 200) head.append(chunk.substr(0, 200 - head.size()));
    // A chunk may end in the middle of a line, so bytes gather here and only those up to a newline
    // are handled.
    pending.append(chunk);
    size_t from = 0;
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
      if (!take_line(std::string_view(pending).substr(from, nl - from))) return false;
    // Removed after the loop, because the views given to take_line point into this text. The
    // unfinished line stays for the next chunk.
    pending.erase(0, from);
    return true;
  };
  std::string url = base + "/v1/chat/completions";
  auto reply = http_call(url, &body, 0, &sink);
  if (!reply) return err(reply.error());
  if (!failure.empty()) return err(failure);
  // A refusal is no measurement: its error body has no stream to time.
  if (reply->status < 200 || reply->status >= 300)
    return err(url + ": the server answered " + std::to_string(reply->status) + ": " + trim(lossy_utf8(head)));
  // A stream may end without a final newline; the line left over is handled here, and can itself
  // set failure.
  if (!done && !pending.empty()) take_line(pending);
  if (!failure.empty()) return err(failure);
  double total = since_start();
  // With no answer text the total stands in, which makes the difference below zero and leaves the
  // speed at 0.
  r.first_text_s = first_text.value_or(total);
  // The first token marks the start of the interval, so it is not counted: 101 tokens with the
  // first text at 2 s and the end at 7 s give 100 / 5 = 20 tokens/s.
  if (r.written >= 2 && total > r.first_text_s)
    r.tokens_per_s = static_cast<double>(r.written - 1) / (total - r.first_text_s);
  return r;
}

// Repeats the paragraph past the wanted size and cuts it to 4 bytes a token: for 4000 tokens, 4000
// / 45 + 1 = 89 repeats make 19669 bytes, cut to 16000. The question is added after the cut, so it
// is never lost.
std::string long_prompt(uint64_t n) {
  std::string text;
  uint64_t repeats = n / 45 + 1;
  text.reserve(repeats * kParagraph.size());
  for (uint64_t i = 0; i < repeats; ++i) text += kParagraph;
  text.resize(std::min<uint64_t>(text.size(), 4 * n));  // the paragraph is ASCII: characters are bytes
  return text + "\n\nSummarise the text above in three sentences.";
}

// Flushed line by line, so progress shows between the slow requests even through a pipe.
void print_line(const std::string& line) { std::cout << line << "\n" << std::flush; }

}  // namespace

// Runs the requests one after another and writes the report last; a failed request returns its
// error and no report is written.
DevResult cmd_qwenbench(const std::vector<Opt>& options) {
  std::string base = option_value(options, "url").value_or("http://127.0.0.1:8080");
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string out = option_value(options, "out").value_or("bench-report.md");
  // Read before any request, so a length that is too large costs no measuring time.
  auto lengths = read_lengths(option_value(options, "lengths").value_or("4000,16000,32000"));
  if (!lengths) return lengths.error();

  std::string gpu = command_output({"nvidia-smi", "--query-gpu=name,memory.total,driver_version", "--format=csv,noheader"});
  std::string cpu = cpu_text();
  std::string ram = ram_text();

  // The timing of this request is thrown away: it takes the server's first-use costs out of the
  // chat row and shows early whether the server answers.
  if (auto warm = bench_request(base, "Say hello.", 16); !warm) return warm.error();
  std::vector<Row> rows;
  auto chat = bench_request(
      base, "Explain, step by step, how a hash table handles collisions, then compare open addressing with chaining.",
      512);
  if (!chat) return chat.error();
  print_line("chat: " + fixed(chat->tokens_per_s, 1) + " tokens/s");
  rows.push_back({"Chat (short prompt)", *chat});
  for (uint64_t n : *lengths) {
    auto r = bench_request(base, long_prompt(n), 256);
    if (!r) return r.error();
    // Whole thousands only: 1500 is labelled "1K".
    print_line(std::to_string(n / 1000) + "K: read in " + fixed(r->first_text_s, 1) + " s, then " +
               fixed(r->tokens_per_s, 1) + " tokens/s");
    rows.push_back({std::to_string(n / 1000) + "K prompt", *r});
  }

  std::string when = command_output({"date", "+%Y-%m-%d %H:%M"});
  std::string report = "# Zeza3.8-Dovoz-Arad on Pelk: speed\n\n- GPU: " + gpu + "\n- CPU: " + cpu + "\n- RAM: " + ram +
                       "\n- When: " + when + "\n\n" +
                       "| Test | Prompt tokens | Reading the prompt (s) | Writing (tokens/s) | Tokens written |\n"
                       "|---|--:|--:|--:|--:|\n";
  for (const Row& row : rows)
    report += "| " + row.label + " | " + std::to_string(row.result.prompt_tokens) + " | " +
              fixed(row.result.first_text_s, 1) + " | " + fixed(row.result.tokens_per_s, 1) + " | " +
              std::to_string(row.result.written) + " |\n";
  // A value here is the error text, returned with the path in front.
  if (auto e = write_text_file(out, report)) return out + ": " + *e;
  print_line("report: " + out);
  return std::nullopt;
}

}  // namespace pelk
