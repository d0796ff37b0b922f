// The options of each command as they are judged where the command starts: a name the command does
// not take, a value out of its range, an option given twice with two values, and an option the
// model's road would not read are refused with their text and remedy; the rest are read into the
// settings record that the loading roads take.
#include <gtest/gtest.h>

#include <set>

#include "cli/command_options.h"
#include "cli/settings.h"

namespace pelk {
namespace {

using Options = std::vector<std::pair<std::string, std::optional<std::string>>>;

// An empty optional is an option with no value after it, which differs from an empty string:
// --api-key is refused with one text for the first and another for the second.
std::vector<Opt> opts(const Options& list) {
  std::vector<Opt> out;
  for (auto& [n, v] : list) out.push_back(Opt{n, v});
  return out;
}

// The shift is done in 64 bits, since the memory sizes below exceed 32 bits.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// prepare (and preflight at the default level); run with a prompt; serve, or run's chat; a level.
const LoadScope kPrepare{Command::prepare, std::nullopt, false};
// The false at the end marks a run that answers one prompt and stays for no chat; with it, the
// number of users is left unset.
const LoadScope kRunPrompt{Command::run, std::nullopt, false};
// With true at the end and no level, this is the dense road that serves, where the users default
// to 4.
const LoadScope kServe{Command::serve, std::nullopt, true};
// Layout i6 is the kestrel level. This scope refuses --users and --layout but reads the expert
// options that the dense scopes refuse.
const LoadScope kLevel{Command::serve, Layout::i6, true};
const LoadScope kPreflightLevel{Command::preflight, Layout::i6, false};

// The refusals of --layout share this ending; each case puts the option and its value in front.
const std::string kLayoutMessage = ": at the lossless default level the engine packs in mma or mma12";
// This must stand above kLevels, which is built from it: strings at namespace scope in one file
// are initialised in the order they are written, and using one earlier would read an object not
// yet constructed.
const std::string kWhose =
    " (the levels run Qwen3.5, Qwen3.6, Qwen3.8, Gemma 4 and Nemotron 3 Super models)";
const std::string kLevels =
    "Ask for a level instead: pelk run MODEL:kestrel (about 6.5 bits per weight) or MODEL:swift (about 5.5)" + kWhose;
const std::string kUsersHint = "Give a number from 1 to 8: --users 4";
// This remedy and the next name the models that do read the option, so a user learns where it
// applies rather than only that it failed here.
const std::string kDense = "It is for Qwen3 models at the lossless default level";
const std::string kExperts = "It is for Nemotron 3 Super";
const std::string kApiKeyHint =
    "Give the key, better in the environment (PELK_API_KEY=KEY), or leave --api-key out to serve without a key";

// The message says what was wrong, with the value as typed where it may be shown, and the hint
// gives the remedy. An empty hint means that the refusal must offer none.
struct Refusal {
  const char* what;
  Command command;
  Options options;
  std::string message, hint;
};

void expect_refusal(const Refusal& c, const std::optional<UserError>& refusal) {
  SCOPED_TRACE(c.what);
  // The ASSERT returns from this helper alone, so the loop that calls it goes on to the next case.
  // It has to come before the lines that read through the optional.
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->message, c.message);
  EXPECT_EQ(refusal->hint, c.hint);
  // Every mistake on the command line carries code 1.
  EXPECT_EQ(refusal->code, 1u);
}

// A near name brings a suggestion (prot gives --port), and a name near nothing brings the
// command's whole list. Ranges are tested at the first value outside them, such as 0 and 70000 for
// a port, or 0 for users. The two-key case checks that neither secret is repeated in the message,
// while two ports are both shown.
TEST(CommandOptions, JudgedWhereTheCommandStarts) {
  const Refusal cases[] = {
      {"a misspelt name", Command::serve, {{"prot", "8001"}}, "--prot: serve takes no such option",
       "Did you mean --port?"},
      {"a shortened name", Command::run, {{"tmp", "0.5"}}, "--tmp: run takes no such option", "Did you mean --temp?"},
      {"a name nothing is near", Command::prepare, {{"frobnicate", "1"}}, "--frobnicate: prepare takes no such option",
       "The options of prepare: --context --ctx --layout --hf-token --quiet"},
      {"an option of another command", Command::prepare, {{"prompt", "hi"}}, "--prompt: prepare takes no such option",
       "The options of prepare: --context --ctx --layout --hf-token --quiet"},
      {"supports takes none", Command::supports, {{"context", "4096"}}, "--context: supports takes no such option",
       "The options of supports: --hf-token --quiet"},
      {"no context", Command::run, {{"context", "0"}}, "--context 0: a context takes 16 tokens or more", ""},
      {"a context of one", Command::preflight, {{"ctx", "1"}}, "--ctx 1: a context takes 16 tokens or more", ""},
      {"a context that is not a number", Command::prepare, {{"context", "4k"}}, "--context 4k: not a number", ""},
      {"a port past 16 bits", Command::serve, {{"port", "70000"}}, "--port 70000: not a port: 1 to 65535", ""},
      {"port 0", Command::run, {{"port", "0"}}, "--port 0: not a port: 1 to 65535", ""},
      {"no CPU threads", Command::run, {{"cpu-threads", "0"}}, "--cpu-threads 0: 1 to 1024 threads",
       "--cpu-threads takes a number of threads: --cpu-threads 8"},
      {"no users", Command::serve, {{"users", "0"}}, "--users 0: 1 to 8 sequences at once", kUsersHint},
      {"a temperature past the API's", Command::serve, {{"temp", "inf"}}, "--temp inf: temperature must be in [0, 2]",
       ""},
      {"a negative temperature", Command::run, {{"temp", "-1"}}, "--temp -1: temperature must be non-negative", ""},
      {"a layout of a level", Command::prepare, {{"layout", "i6"}}, "--layout i6" + kLayoutMessage,
       "For i6, ask for its level: pelk run MODEL:kestrel" + kWhose},
      {"the QAT layout", Command::run, {{"layout", "i4x"}}, "--layout i4x" + kLayoutMessage,
       "For i4x, ask a quantisation-aware-trained model for its level: pelk run ORG/NAME-qat:wren" + kWhose},
      {"a layout without a level", Command::preflight, {{"layout", "i3"}}, "--layout i3" + kLayoutMessage, kLevels},
      {"a tables file that is not there", Command::run, {{"tables", "/nowhere/kv.safetensors"}},
       "--tables /nowhere/kv.safetensors: no such file",
       "Give the KV tables file of a packed save (kv-tables.safetensors), or leave --tables out: the first run makes "
       "the tables"},
      {"a draft folder that is not there", Command::serve, {{"draft", "/nowhere"}}, "--draft /nowhere: no such folder",
       "Give the folder of the draft model, or run without one: --no-draft"},
      {"no expert cache", Command::preflight, {{"expert-cache", "0"}}, "--expert-cache 0: not a number of GiB",
       "Give the GPU memory for the experts, in GiB: --expert-cache 12"},
      {"twice with two values", Command::serve, {{"port", "8000"}, {"port", "8001"}},
       "--port is given twice: 8000, then 8001", "Give it once"},
      {"threads past any computer's", Command::run, {{"cpu-threads", "9223372036854775807"}},
       "--cpu-threads 9223372036854775807: 1 to 1024 threads",
       "--cpu-threads takes a number of threads: --cpu-threads 8"},
      // A flag takes no value: --lossy=false once turned lossy on.
      {"a flag given false", Command::run, {{"lossy", "false"}}, "--lossy=false: --lossy takes no value",
       "Give --lossy alone, or leave it out"},
      {"a flag given no", Command::run, {{"no-think", "no"}}, "--no-think=no: --no-think takes no value",
       "Give --no-think alone, or leave it out"},
      {"a flag given yes", Command::fetch, {{"quiet", "yes"}}, "--quiet=yes: --quiet takes no value",
       "Give --quiet alone, or leave it out"},
      // A value missing, and a key that is empty: never a server without the key asked for.
      {"a key with no value", Command::serve, {{"api-key", std::nullopt}}, "--api-key has no value after it",
       kApiKeyHint},
      {"an empty key", Command::serve, {{"api-key", ""}}, "--api-key is empty", kApiKeyHint},
      {"two keys, neither shown", Command::serve, {{"api-key", "secret1"}, {"api-key", "secret2"}},
       "--api-key is given twice, with two values", "Give it once"},
      {"a port with no value", Command::serve, {{"port", std::nullopt}}, "--port has no value after it",
       "Give it one: --port N"},
      // The commands that take no option of their own.
      {"doctor", Command::doctor, {{"bogus", std::nullopt}}, "--bogus: doctor takes no such option",
       "The options of doctor: --hf-token --quiet"},
      {"verify", Command::verify, {{"prot", "1"}}, "--prot: verify takes no such option",
       "The options of verify: --hf-token --quiet"},
      {"login", Command::login, {{"token", "abc"}}, "--token: login takes no such option", "Did you mean --hf-token?"},
      {"qwenmcp", Command::qwenmcp, {{"rpeo", "."}}, "--rpeo: qwenmcp takes no such option", "Did you mean --repo?"},
      {"an option spelt with an en dash", Command::run, {{"no\u2013think", std::nullopt}},
       "--no\u2013think: an en dash (U+2013) is not a hyphen",
       "Write it with plain hyphens: --no-think (word processors and chat programs turn -- into a dash)"},
  };
  // The options are judged from the command and their own text, before any model is known, so a
  // layout that belongs to a level can be refused here already.
  for (const Refusal& c : cases) expect_refusal(c, judge_options(c.command, opts(c.options)));
}

// Every word of the line: a word where the command takes no more, a one-dash word (with the
// option it most likely means), a dash look-alike (with the option it spells in hyphens).
TEST(CommandOptions, EveryWordIsJudged) {
  // The three look-alike cases end their hints with this same remark, so it is written once.
  const std::string dashes = " (word processors and chat programs turn -- into a dash)";
  // The words start with the command itself, and for commands that take a model the next word is
  // the model. In run M extra words, the third word is therefore the first one too many, and the
  // hint gathers it and all that follow into one quoted prompt.
  struct Case {
    const char* what;
    Command command;
    std::vector<std::string> words;
    std::string message, hint;
  } cases[] = {
      {"a short option", Command::run, {"run", "M", "-t", "0.5"}, "-t: run takes no such option",
       "Options take two dashes: did you mean --temp?"},
      {"a short option in capitals", Command::serve, {"serve", "M", "-P", "8001"}, "-P: serve takes no such option",
       "Options take two dashes: did you mean --port?"},
      {"a whole name with one dash", Command::run, {"run", "M", "-context", "64"},
       "-context: run takes no such option", "Options take two dashes: did you mean --context?"},
      {"a one-dash word near nothing", Command::doctor, {"doctor", "-x"}, "-x: doctor takes no such option",
       "Options take two dashes. The options of doctor: --hf-token --quiet"},
      {"the words of a prompt", Command::run, {"run", "M", "extra", "words"}, "extra: one word more than run takes",
       "A prompt goes after --prompt, in quotes: --prompt \"extra words\""},
      {"two models", Command::supports, {"supports", "A", "B"}, "B: one word more than supports takes",
       "usage: pelk-engine supports MODEL [OPTIONS]"},
      {"a word for a command that takes none", Command::login, {"login", "me"}, "me: one word more than login takes",
       "usage: pelk-engine login [OPTIONS]"},
      {"an en dash", Command::run, {"run", "M", "\u2013temp", "1.5"}, "\u2013temp: an en dash (U+2013) is not a hyphen",
       "Write it with plain hyphens: --temp" + dashes},
      {"an em dash", Command::serve, {"serve", "M", "\u2014ctx", "64"}, "\u2014ctx: an em dash (U+2014) is not a hyphen",
       "Write it with plain hyphens: --ctx" + dashes},
      {"two minus signs", Command::preflight, {"preflight", "M", "\u2212\u2212lossy"},
       "\u2212\u2212lossy: a minus sign (U+2212) is not a hyphen", "Write it with plain hyphens: --lossy" + dashes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second member of Args, the parsed options, is empty here: these cases put the suspicious
    // text among the plain words, where a one-dash or look-alike word ends up instead of being
    // read as an option.
    auto refusal = judge_command_line(c.command, Args{c.words, {}});
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->message, c.message);
    EXPECT_EQ(refusal->hint, c.hint);
    EXPECT_EQ(refusal->code, 1u);
  }
  // What each command takes passes: preflight without a model, run with one.
  EXPECT_FALSE(judge_command_line(Command::preflight, Args{{"preflight"}, {}}));
  // The -t is now the value of --prompt and not a word of its own, so it must not be taken for a
  // short option.
  EXPECT_FALSE(judge_command_line(Command::run, Args{{"run", "org/M"}, opts({{"prompt", "-t"}})}));
}

// Each command's help lists every option of its rows, with the models that read it where not
// every model does, so that help and what the command takes cannot part.
TEST(CommandOptions, HelpIsDrawnFromTheTable) {
  // The commands are reached by number, which needs the values of Command to run from 0 to
  // kCommandCount - 1 without gaps. The same number indexes the roads of a row below.
  for (size_t i = 0; i < kCommandCount; ++i) {
    const Command command = Command(i);
    const std::string help = command_help(command);
    // The whole help text is the trace, so a failure shows what was searched.
    SCOPED_TRACE(help);
    EXPECT_TRUE(help.starts_with("usage: pelk-engine " + std::string(command_name(command))));
    size_t lines = 0;
    const std::vector<std::string_view> names = options_of(command);
    // A name has one row a command takes: the one its line is judged and read by.
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
    for (std::string_view name : names) {
      // The space at the end keeps a name from matching a longer one that starts the same way, as
      // --draft would match --draft-tokens. The newline and indent tie the match to the start of
      // an option's line, so a mention inside a description does not count.
      const std::string head = "\n  --" + std::string(name) + " ";
      const size_t at = help.find(head);
      // Without this stop, npos would be used as a position in the lines below.
      ASSERT_NE(at, std::string::npos) << name;
      // The line starts after the newline of the match and ends before the next one: with a match
      // at 10 and the next newline at 50, it takes 39 characters from 11. On a last line without a
      // newline the length is huge and substr cuts it at the end.
      const std::string line = help.substr(at + 1, help.find('\n', at + 1) - at - 1);
      const OptionRow& row = *find_option(command, name);
      // A flag has an empty value in its row, and then there is no placeholder to look for.
      if (!row.value.empty()) {
        EXPECT_NE(line.find("--" + std::string(name) + " " + std::string(row.value)), std::string::npos);
      }
      const bool every = row.roads[i] == kEveryRoad;
      // The check works both ways: a line must end in only when some road skips the option, and
      // must not when every road reads it.
      EXPECT_EQ(line.ends_with(" only"), !every) << line;
      ++lines;
    }
    size_t option_lines = 0;
    // Here the count goes from the text back to the table. Each name was found above, so equal
    // counts mean that help has no option line without a row. Searching on from at + 1 steps past
    // the match just counted, or the loop would never end.
    for (size_t at = help.find("\n  --"); at != std::string::npos; at = help.find("\n  --", at + 1)) ++option_lines;
    EXPECT_EQ(option_lines, lines) << "a line of help that is no row";
  }
  // These phrases are checked in run's help because the table check above looks only at names,
  // placeholders and endings, not at the descriptions.
  const std::string run = command_help(Command::run);
  EXPECT_NE(run.find("--host-memory GIB"), std::string::npos);
  EXPECT_NE(run.find("--cpu-threads N"), std::string::npos);
  EXPECT_NE(run.find(": 1 to 1024; for Nemotron 3 Super only"), std::string::npos);
  EXPECT_NE(run.find("Gemma 4 and Nemotron 3 Super models chat in the terminal alone"), std::string::npos);
}

// These cases sit on the accepted side of the limits refused above: a context of 16, a temperature
// of 0, port 65535 and 8 users. Giving --temp twice with one value is no conflict, and
// --status-file may come twice with two.
TEST(CommandOptions, WhatEachCommandTakesPasses) {
  // The same name can have other rules under another command: port 0 and zero CPU threads pass for
  // vuzivirir and are refused for run. Loose spellings pass as well, such as +16, 1e2 and a list
  // with an empty entry.
  const std::pair<Command, Options> cases[] = {
      {Command::run, {{"prompt", "hi"}, {"no-think", std::nullopt}, {"lossy", std::nullopt}, {"port", "8001"},
                      {"context", "16"}, {"temp", "0"}, {"temp", "0"}, {"status-file", "/a"}, {"status-file", "/b"}}},
      {Command::serve, {{"port", "65535"}, {"host", "127.0.0.1"}, {"users", "8"}, {"host-memory", "auto"}}},
      {Command::preflight, {{"lossy", std::nullopt}, {"context", "40960"}, {"quiet", std::nullopt}}},
      {Command::fetch, {{"hf-token", "x"}}},
      // The runner's own values of names the user's commands take otherwise, and its options.
      {Command::vuzivirir, {{"port", "0"}, {"layout", "auto"}, {"cpu-threads", "0"}, {"ctx", "2048"}, {"hi", "none"},
                            {"mode", "split"}, {"pin-pack", "auto"}, {"whole", "0"}, {"chunk", "+16"},
                            {"side", "a,,b"}, {"skip", "0.5"}, {"draft-min-p", "1"}, {"headroom-gb", "0"},
                            {"cache-gb", "1e2"}, {"precise", std::nullopt}, {"no-mtp", std::nullopt},
                            {"name", ""}, {"host", "0.0.0.0"}}},
      {Command::qwenget, {{"precise", std::nullopt}}},
      {Command::qwenbench, {{"url", "http://127.0.0.1:9//"}, {"out", "r.md"}, {"lengths", "2000, ,x"}}},
  };
  for (const auto& [command, options] : cases) {
    auto refusal = judge_options(command, opts(options));
    // The text after << is evaluated only when the check fails, which means that a refusal exists,
    // so reading through it is sound.
    EXPECT_FALSE(refusal) << command_name(command) << ": " << refusal->to_text();
  }
}

// Two functions share this work. read_load_settings refuses by scope, dense road or level, while
// family_option_unread needs the model's config to know which family would ignore the option.
// Messages name the model by its last path part, so /x/m and org/m both become m.
TEST(CommandOptions, AnOptionTheRoadDoesNotReadIsRefused) {
  LoadSettings run;
  // The command is the one setting filled in; it matters because --port is refused for run and
  // passes for serve with the same Gemma 4 config.
  run.command = Command::run;
  const std::string gemma = R"({"model_type":"gemma4"})";
  // The family is recognised from architectures here and from model_type in the Gemma config
  // above, so both ways are covered.
  const std::string qwen35 = R"({"architectures":["Qwen3_5ForCausalLM"]})";
  struct Case {
    const char* what;
    std::optional<UserError> refusal;
    std::string message, hint;
  } cases[] = {
      {"threads on the dense road",
       read_load_settings(opts({{"cpu-threads", "8"}}), kRunPrompt, "Qwen/Qwen3-8B").error(),
       "--cpu-threads: Qwen3-8B has no experts for the CPU to compute", kExperts},
      {"an expert cache on the dense road", read_load_settings(opts({{"expert-cache", "4"}}), kServe, "m").error(),
       "--expert-cache: m has no experts to keep in the computer's memory", kExperts},
      {"host memory on the dense road", read_load_settings(opts({{"host-memory", "20"}}), kServe, "/x/m").error(),
       "--host-memory: m has no experts to keep in the computer's memory", kExperts},
      {"a dense layout at a level", read_load_settings(opts({{"layout", "mma"}}), kLevel, "org/m").error(),
       "--layout: m is packed in its family's own layouts, not in mma or mma12", kDense},
      {"users at a level", read_load_settings(opts({{"users", "2"}}), kLevel, "org/m").error(),
       "--users: m serves one user at a time", kDense},
      {"a draft for a Qwen 3.5 model", family_option_unread(run, opts({{"no-draft", std::nullopt}}), qwen35, "org/q"),
       "--no-draft: q has no draft model to run with", "It is for Gemma 4 models"},
      {"threads for Gemma 4", family_option_unread(run, opts({{"cpu-threads", "4"}}), gemma, "org/g"),
       "--cpu-threads: g has no experts for the CPU to compute", kExperts},
      {"the chat page beside a family's chat", family_option_unread(run, opts({{"port", "8001"}}), gemma, "org/g"),
       "--port: g chats in the terminal alone, without the chat page and the API",
       "The chat page and the API come with pelk serve, and beside the chat of pelk run for Qwen3 models at the "
       "lossless default level"},
  };
  // The refusals were already computed while the table was built, outside the trace, so this loop
  // only compares them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.refusal.has_value());
    EXPECT_EQ(c.refusal->message, c.message);
    EXPECT_EQ(c.refusal->hint, c.hint);
    EXPECT_EQ(c.refusal->code, 1u);
  }
  // What a road reads passes: serve's port on any road, Gemma 4's draft.
  LoadSettings serve;
  // This is the counterpart of the --port case above: the same option and the same family, but
  // under serve, which brings the API itself.
  serve.command = Command::serve;
  EXPECT_FALSE(family_option_unread(serve, opts({{"port", "8001"}, {"no-draft", std::nullopt}}), gemma, "g"));
  // The two expert options that the dense road refuses are read together at a level, where the
  // scope alone cannot tell whether the model has experts.
  EXPECT_TRUE(read_load_settings(opts({{"cpu-threads", "8"}, {"expert-cache", "4"}}), kLevel, "m").ok());
}

// Three kinds of input are read back: dense options, no options at all, and the options of a
// level. What was not given stays empty where a later step chooses it.
TEST(LoadSettings, ValuesAsTheRoadsTakeThem) {
  auto dense = read_load_settings(opts({{"layout", "mma12"}, {"ctx", "2048"}, {"context", "+4096"}, {"users", "8"},
                                        {"temp", "0.25"}}),
                                  kServe);
  // The error text is printed on failure, and the test stops because the settings below would not
  // exist.
  ASSERT_TRUE(dense.ok()) << dense.error().to_text();
  EXPECT_EQ(dense->layout, Layout::mma12);
  EXPECT_EQ(dense->advice.context, 4096u);  // --context wins over --ctx
  EXPECT_EQ(dense->users, 8u);
  // The comparison can be exact because 0.25 is a power of two and has no rounding in a float.
  EXPECT_EQ(dense->temperature, 0.25f);
  EXPECT_EQ(dense->command, Command::serve);

  auto defaults = read_load_settings({}, kServe);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->layout, std::nullopt);  // the plan chooses
  EXPECT_EQ(defaults->advice.context, std::nullopt);
  // The default depends on the scope: 4 for a server, and no number at all for a single prompt.
  EXPECT_EQ(defaults->users, 4u);
  EXPECT_EQ(read_load_settings({}, kRunPrompt)->users, std::nullopt);  // one user, the engine sizes itself

  // The values stay inside the ranges, so what is tested is the conversion: GiB into bytes, the
  // word auto into an empty optional, and --no-draft into a flag.
  auto level = read_load_settings(opts({{"expert-cache", "12"}, {"host-memory", "auto"}, {"draft-tokens", "511"},
                                        {"cpu-threads", "3"}, {"no-draft", std::nullopt}, {"draft", "/d"}}),
                                  kLevel);
  ASSERT_TRUE(level.ok()) << level.error().to_text();
  // The option counts in GiB and the setting in bytes, so 12 becomes 12884901888.
  EXPECT_EQ(level->advice.expert_cache, 12 * kGiB);
  EXPECT_EQ(level->advice.host_memory, std::nullopt);  // auto: what the computer has free
  EXPECT_EQ(level->draft_tokens, 511u);
  EXPECT_EQ(level->host_pool.threads, 3u);
  // The draft is off although --draft names a folder beside it: the flag wins.
  EXPECT_TRUE(level->advice.draft.off);
  // Fractions of a GiB are allowed. The expected value is written as 41 halves to stay in whole
  // numbers: 20.5 GiB is 22011707392 bytes.
  EXPECT_EQ(read_load_settings(opts({{"host-memory", "20.5"}}), kPreflightLevel)->advice.host_memory, 41 * kGiB / 2);
}

}  // namespace
}  // namespace pelk
