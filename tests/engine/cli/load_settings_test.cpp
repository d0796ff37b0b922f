// The options of each command as they are judged where the command starts: a name the command does
// not take, a value out of its range, an option given twice with two values, and an option the
// model's road would not read are refused with their text and remedy; the rest are read into the
// settings record that the loading roads take.
#include <gtest/gtest.h>

#include "cli/settings.h"

namespace pelk {
namespace {

using Options = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::vector<Opt> opts(const Options& list) {
  std::vector<Opt> out;
  for (auto& [n, v] : list) out.push_back(Opt{n, v});
  return out;
}

constexpr uint64_t kGiB = uint64_t{1} << 30;

// prepare (and preflight at the default level); run with a prompt; serve, or run's chat; a level.
const LoadScope kPrepare{Command::prepare, std::nullopt, false};
const LoadScope kRunPrompt{Command::run, std::nullopt, false};
const LoadScope kServe{Command::serve, std::nullopt, true};
const LoadScope kLevel{Command::serve, Layout::i6, true};
const LoadScope kPreflightLevel{Command::preflight, Layout::i6, false};

const std::string kLayoutMessage = ": at the lossless default level the engine packs in mma or mma12";
const std::string kWhose =
    " (the levels run Qwen3.5, Qwen3.6, Qwen3.8, Gemma 4 and Nemotron 3 Super models)";
const std::string kLevels =
    "Ask for a level instead: pelk run MODEL:kestrel (about 6.5 bits per weight) or MODEL:swift (about 5.5)" + kWhose;
const std::string kUsersHint = "Give a number from 1 to 8: --users 4";
const std::string kDense = "It is for Qwen3 models at the lossless default level";
const std::string kExperts = "It is for Nemotron 3 Super";

struct Refusal {
  const char* what;
  Command command;
  Options options;
  std::string message, hint;
};

void expect_refusal(const Refusal& c, const std::optional<UserError>& refusal) {
  SCOPED_TRACE(c.what);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->message, c.message);
  EXPECT_EQ(refusal->hint, c.hint);
  EXPECT_EQ(refusal->code, 1u);
}

TEST(CommandOptions, JudgedWhereTheCommandStarts) {
  const Refusal cases[] = {
      {"a misspelt name", Command::serve, {{"prot", "8001"}}, "--prot: serve takes no such option",
       "Did you mean --port?"},
      {"a shortened name", Command::run, {{"tmp", "0.5"}}, "--tmp: run takes no such option", "Did you mean --temp?"},
      {"a name nothing is near", Command::prepare, {{"frobnicate", "1"}}, "--frobnicate: prepare takes no such option",
       "The options of prepare: --context --ctx --layout"},
      {"an option of another command", Command::prepare, {{"prompt", "hi"}}, "--prompt: prepare takes no such option",
       "The options of prepare: --context --ctx --layout"},
      {"supports takes none", Command::supports, {{"context", "4096"}}, "--context: supports takes no such option",
       "The options of supports:"},
      {"no context", Command::run, {{"context", "0"}}, "--context 0: a context takes 16 tokens or more", ""},
      {"a context of one", Command::preflight, {{"ctx", "1"}}, "--ctx 1: a context takes 16 tokens or more", ""},
      {"a context that is not a number", Command::prepare, {{"context", "4k"}}, "--context 4k: not a number", ""},
      {"a port past 16 bits", Command::serve, {{"port", "70000"}}, "--port 70000: not a port: 1 to 65535", ""},
      {"port 0", Command::run, {{"port", "0"}}, "--port 0: not a port: 1 to 65535", ""},
      {"no CPU threads", Command::run, {{"cpu-threads", "0"}}, "--cpu-threads 0: a thread or more",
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
  };
  for (const Refusal& c : cases) expect_refusal(c, judge_options(c.command, opts(c.options)));
}

TEST(CommandOptions, WhatEachCommandTakesPasses) {
  const std::pair<Command, Options> cases[] = {
      {Command::run, {{"prompt", "hi"}, {"no-think", std::nullopt}, {"lossy", std::nullopt}, {"port", "8001"},
                      {"context", "16"}, {"temp", "0"}, {"temp", "0"}, {"status-file", "/a"}, {"status-file", "/b"}}},
      {Command::serve, {{"port", "65535"}, {"host", "127.0.0.1"}, {"users", "8"}, {"host-memory", "auto"}}},
      {Command::preflight, {{"lossy", std::nullopt}, {"context", "40960"}, {"quiet", std::nullopt}}},
      {Command::fetch, {{"hf-token", "x"}}},
  };
  for (const auto& [command, options] : cases) {
    auto refusal = judge_options(command, opts(options));
    EXPECT_FALSE(refusal) << command_name(command) << ": " << refusal->to_text();
  }
}

TEST(CommandOptions, AnOptionTheRoadDoesNotReadIsRefused) {
  LoadSettings run;
  run.command = Command::run;
  const std::string gemma = R"({"model_type":"gemma4"})";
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.refusal.has_value());
    EXPECT_EQ(c.refusal->message, c.message);
    EXPECT_EQ(c.refusal->hint, c.hint);
    EXPECT_EQ(c.refusal->code, 1u);
  }
  // What a road reads passes: serve's port on any road, Gemma 4's draft.
  LoadSettings serve;
  serve.command = Command::serve;
  EXPECT_FALSE(family_option_unread(serve, opts({{"port", "8001"}, {"no-draft", std::nullopt}}), gemma, "g"));
  EXPECT_TRUE(read_load_settings(opts({{"cpu-threads", "8"}, {"expert-cache", "4"}}), kLevel, "m").ok());
}

TEST(LoadSettings, ValuesAsTheRoadsTakeThem) {
  auto dense = read_load_settings(opts({{"layout", "mma12"}, {"ctx", "2048"}, {"context", "+4096"}, {"users", "8"},
                                        {"temp", "0.25"}}),
                                  kServe);
  ASSERT_TRUE(dense.ok()) << dense.error().to_text();
  EXPECT_EQ(dense->layout, Layout::mma12);
  EXPECT_EQ(dense->advice.context, 4096u);  // --context wins over --ctx
  EXPECT_EQ(dense->users, 8u);
  EXPECT_EQ(dense->temperature, 0.25f);
  EXPECT_EQ(dense->command, Command::serve);

  auto defaults = read_load_settings({}, kServe);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->layout, std::nullopt);  // the plan chooses
  EXPECT_EQ(defaults->advice.context, std::nullopt);
  EXPECT_EQ(defaults->users, 4u);
  EXPECT_EQ(read_load_settings({}, kRunPrompt)->users, std::nullopt);  // one user, the engine sizes itself

  auto level = read_load_settings(opts({{"expert-cache", "12"}, {"host-memory", "auto"}, {"draft-tokens", "511"},
                                        {"cpu-threads", "3"}, {"no-draft", std::nullopt}, {"draft", "/d"}}),
                                  kLevel);
  ASSERT_TRUE(level.ok()) << level.error().to_text();
  EXPECT_EQ(level->advice.expert_cache, 12 * kGiB);
  EXPECT_EQ(level->advice.host_memory, std::nullopt);  // auto: what the computer has free
  EXPECT_EQ(level->draft_tokens, 511u);
  EXPECT_EQ(level->host_pool.threads, 3u);
  EXPECT_TRUE(level->advice.draft.off);
  EXPECT_EQ(read_load_settings(opts({{"host-memory", "20.5"}}), kPreflightLevel)->advice.host_memory, 41 * kGiB / 2);
}

}  // namespace
}  // namespace pelk
