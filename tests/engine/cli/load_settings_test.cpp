// The options of run, serve, prepare and preflight as they are read where the command starts: each
// value the command's road cannot take is refused with its text and remedy, and the options of the
// other road, or of an engine that is not built, are left as they are.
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
const LoadScope kPrepare{};
const LoadScope kRunPrompt{std::nullopt, true, false};
const LoadScope kServe{std::nullopt, true, true};
const LoadScope kLevel{Layout::i6, true, true};
const LoadScope kPreflightLevel{Layout::i6, false, false};

const std::string kLayoutMessage = ": at the lossless default level the engine packs in mma or mma12";
const std::string kWhose =
    " (the levels run Qwen3.5, Qwen3.6, Qwen3.8, Gemma 4 and Nemotron 3 Super models)";
const std::string kLevels =
    "Ask for a level instead: pelk run MODEL:kestrel (about 6.5 bits per weight) or MODEL:swift (about 5.5)" + kWhose;
const std::string kUsersHint = "Give a number from 1 to 8: --users 4";

TEST(LoadSettings, RefusedWhereTheCommandStarts) {
  struct Case {
    const char* what;
    LoadScope scope;
    Options options;
    std::string message, hint;
  };
  const Case cases[] = {
      {"a level's layout", kPrepare, {{"layout", "i6"}}, "--layout i6" + kLayoutMessage,
       "For i6, ask for its level: pelk run MODEL:kestrel" + kWhose},
      {"swift's layout", kServe, {{"layout", "i5"}}, "--layout i5" + kLayoutMessage,
       "For i5, ask for its level: pelk run MODEL:swift" + kWhose},
      {"the QAT layout", kRunPrompt, {{"layout", "i4x"}}, "--layout i4x" + kLayoutMessage,
       "For i4x, ask for its level: pelk run MODEL:wren" + kWhose},
      {"the experts' layout", kPrepare, {{"layout", "hb"}}, "--layout hb" + kLayoutMessage,
       "For hb, ask for its level: pelk run MODEL:zurezuzizud" + kWhose},
      {"a layout without a level", kPrepare, {{"layout", "i3"}}, "--layout i3" + kLayoutMessage, kLevels},
      {"i4, offered only as wren", kPrepare, {{"layout", "i4"}}, "--layout i4" + kLayoutMessage, kLevels},
      {"a layout that names none", kPrepare, {{"layout", "mma13"}}, "--layout mma13: not a layout (mma or mma12)", ""},
      {"--layout without a value", kServe, {{"layout", std::nullopt}}, "--layout : not a layout (mma or mma12)", ""},
      {"a context that is not a number", kPrepare, {{"context", "4k"}}, "--context 4k: not a number", ""},
      {"--ctx read when --context is absent", kServe, {{"ctx", "-1"}}, "--ctx -1: not a number", ""},
      {"a context at a level", kLevel, {{"context", ""}}, "--context : not a number", ""},
      {"no users", kServe, {{"users", "0"}}, "--users 0: 1 to 8 sequences at once", kUsersHint},
      {"too many users", kServe, {{"users", "9"}}, "--users 9: 1 to 8 sequences at once", kUsersHint},
      {"users that are not a number", kServe, {{"users", "all"}}, "--users all: not a number", kUsersHint},
      {"a temperature that is not a number", kRunPrompt, {{"temp", "warm"}}, "--temp warm: not a number", ""},
      {"a temperature at a level", kLevel, {{"temp", ""}}, "--temp : not a number", ""},
      {"CPU threads that are not a number", kLevel, {{"cpu-threads", "x"}}, "--cpu-threads x: not a number",
       "--cpu-threads takes a number of threads: --cpu-threads 8"},
      {"no expert cache", kPreflightLevel, {{"expert-cache", "0"}}, "--expert-cache 0: not a number of GiB",
       "Give the GPU memory for the experts, in GiB: --expert-cache 12"},
      {"host memory that is not a number", kLevel, {{"host-memory", "lots"}}, "--host-memory lots: not a number of GiB",
       "Give the computer's memory the experts may take, in GiB: --host-memory 20 (auto: what the computer has free, "
       "less 6 GiB for the system)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_load_settings(opts(c.options), c.scope);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(read.error().hint, c.hint);
    EXPECT_EQ(read.error().code, 1u);
  }
}

// What the command's road does not read is not judged: no refusal for an option it would ignore.
TEST(LoadSettings, OptionsOfAnotherRoadAreLeft) {
  struct Case {
    const char* what;
    LoadScope scope;
    Options options;
  };
  const Case cases[] = {
      {"prepare builds no engine", kPrepare, {{"temp", "warm"}, {"users", "0"}, {"cpu-threads", "x"}}},
      {"one user for a prompt", kRunPrompt, {{"users", "0"}}},
      {"the default level has no experts or drafts", kServe, {{"expert-cache", "x"}, {"cpu-threads", "x"}}},
      {"a level packs at its own layout", kLevel, {{"layout", "i6"}, {"users", "0"}, {"tables", "/t"}}},
      {"preflight builds no engine", kPreflightLevel, {{"temp", "warm"}, {"cpu-threads", "x"}}},
  };
  for (const Case& c : cases) {
    auto read = read_load_settings(opts(c.options), c.scope);
    EXPECT_TRUE(read.ok()) << c.what << ": " << read.error().to_text();
  }
}

TEST(LoadSettings, ValuesAsTheRoadsTakeThem) {
  auto dense = read_load_settings(opts({{"layout", "mma12"}, {"ctx", "2048"}, {"context", "+4096"}, {"users", "8"},
                                        {"temp", "0.25"}, {"tables", "/t/kv.safetensors"}}),
                                  kServe);
  ASSERT_TRUE(dense.ok()) << dense.error().to_text();
  EXPECT_EQ(dense->layout, Layout::mma12);
  EXPECT_EQ(dense->advice.context, 4096u);  // --context wins over --ctx
  EXPECT_EQ(dense->users, 8u);
  EXPECT_EQ(dense->temperature, 0.25f);
  EXPECT_EQ(dense->tables, "/t/kv.safetensors");

  auto defaults = read_load_settings({}, kServe);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->layout, std::nullopt);  // the plan chooses
  EXPECT_EQ(defaults->advice.context, std::nullopt);
  EXPECT_EQ(defaults->users, 4u);
  EXPECT_EQ(read_load_settings({}, kRunPrompt)->users, std::nullopt);  // one user, the engine sizes itself

  auto level = read_load_settings(opts({{"expert-cache", "12"}, {"host-memory", "auto"}, {"draft-tokens", "4000"},
                                        {"cpu-threads", "0"}, {"no-draft", std::nullopt}, {"draft", "/d"}}),
                                  kLevel);
  ASSERT_TRUE(level.ok()) << level.error().to_text();
  EXPECT_EQ(level->advice.expert_cache, 12 * kGiB);
  EXPECT_EQ(level->advice.host_memory, std::nullopt);  // auto: what the computer has free
  EXPECT_EQ(level->draft_tokens, 511u);
  EXPECT_EQ(level->host_pool.threads, 1u);
  EXPECT_TRUE(level->advice.draft.off);
  EXPECT_EQ(read_load_settings(opts({{"host-memory", "20.5"}}), kLevel)->advice.host_memory, 41 * kGiB / 2);
}

}  // namespace
}  // namespace pelk
