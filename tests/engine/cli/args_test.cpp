/*
 * Checks how command-line words become options, how their values become numbers, ports and a hub
 * token, and how exit codes, sizes and durations are shaped for output. The option tests mostly go
 * through parse_args and then one lookup, so a change to the parser can fail the number and port
 * tests as well. The hub token test calls run_main instead and reads what the process prints. That
 * token is state shared by the whole process, so it is cleared before each case and once more at
 * the end.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "commands/commands.h"
#include "hub/hub.h"
#include "tests/engine/ui/capture.h"

namespace pelk {
namespace {

// Writes a parse as one line of text. The ~ keeps an option without a value apart from one with an
// empty value: "--lossy" shows as lossy~ and "--users=" as users=.
std::string show(const Args& a) {
  std::string s;
  for (const auto& p : a.positionals) s += "[" + p + "]";
  s += " |";
  for (const auto& o : a.options) s += " " + o.name + (o.value ? "=" + *o.value : std::string("~"));
  return s;
}

// An option that takes a value takes the next word whatever it looks like, so "--port --quiet"
// gives port the value --quiet. Options known to take none leave the next word alone: "--lossy
// yes" makes yes a positional. The first = ends the name, so "--a=b=c" is a with b=c. Among
// single-dash words only -p is an option here, short for --prompt.
TEST(ParseArgs, ReadsEachArgumentByItsForm) {
  struct Case {
    std::vector<std::string> argv;
    const char* parsed;  // positionals in brackets, then options (name=value, name~ when valueless)
  } cases[] = {
      {{}, " |"},
      {{"run", "Qwen/Qwen3-8B", "--prompt", "hi there"}, "[run][Qwen/Qwen3-8B] | prompt=hi there"},
      {{"run", "m", "-p"}, "[run][m] | prompt~"},
      {{"run", "-p", "--port"}, "[run] | prompt=--port"},
      {{"serve", "--port", "--quiet"}, "[serve] | port=--quiet"},
      {{"serve", "--port"}, "[serve] | port~"},
      {{"--users="}, " | users="},
      {{"--lossy=yes"}, " | lossy=yes"},
      {{"--lossy", "yes"}, "[yes] | lossy~"},
      {{"--a=b=c"}, " | a=b=c"},
      {{"--", "x"}, " | =x"},
      {{"-h", "-V", "-x", "-", ""}, "[-h][-V][-x][-][] |"},
      {{"--help", "--chat", "--quiet", "--version", "--precise", "--no-think", "m"},
       "[m] | help~ chat~ quiet~ version~ precise~ no-think~"},
      // --no-draft takes no value: the prompt after it stays the prompt.
      {{"run", "m", "--no-draft", "--prompt", "hi"}, "[run][m] | no-draft~ prompt=hi"},
      {{"--ctx", ""}, " | ctx="},
      {{"--port", "1", "--port", "2"}, " | port=1 port=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_args(c.argv)), c.parsed) << testing::PrintToString(c.argv);
}

TEST(OptionLookups, FirstOptionOfTheNameDecides) {
  // Repeated options are all kept by the parser, and it is the lookup that settles on the first
  // one.
  Args a = parse_args({"--x", "1", "--x", "2", "--flag=", "--chat"});
  EXPECT_TRUE(has_flag(a.options, "chat"));
  EXPECT_FALSE(has_flag(a.options, "cha"));
  EXPECT_EQ(option_value(a.options, "x"), std::optional<std::string>("1"));
  EXPECT_EQ(option_value(a.options, "flag"), std::optional<std::string>(""));
  // An option without a value reads as an empty string, the same as "--flag="; only an absent
  // option gives nothing.
  EXPECT_EQ(option_value(a.options, "chat"), std::optional<std::string>(""));
  EXPECT_EQ(option_value(a.options, "none"), std::nullopt);
}

TEST(OptionNumber, DecimalDigitsWithAnOptionalPlus) {
  // 42 is the default passed in below, used when the option is absent. 18446744073709551615 is the
  // largest 64-bit value, and one more is refused and does not wrap to 0. The error repeats the
  // value untrimmed, hence the two spaces for " 5".
  struct Case {
    std::vector<std::string> argv;
    std::optional<uint64_t> value;  // nothing: the error below
    const char* error;
  } cases[] = {
      {{}, 42, ""},
      {{"--n", "+5"}, 5, ""},
      {{"--n", "007"}, 7, ""},
      {{"--n", "18446744073709551615"}, 18446744073709551615ULL, ""},
      {{"--n", "18446744073709551616"}, {}, "--n 18446744073709551616: not a number"},
      {{"--n", "5x"}, {}, "--n 5x: not a number"},
      {{"--n", "-5"}, {}, "--n -5: not a number"},
      {{"--n", "+"}, {}, "--n +: not a number"},
      {{"--n", "-"}, {}, "--n -: not a number"},
      {{"--n", " 5"}, {}, "--n  5: not a number"},
      {{"--n="}, {}, "--n : not a number"},
      {{"--n"}, {}, "--n : not a number"},
      {{"--n", "3", "--n", "x"}, 3, ""},
  };
  // The last case passes because only the first --n is read; the x after it is not looked at.
  for (const auto& c : cases) {
    auto r = option_number(parse_args(c.argv).options, "n", 42);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(PortOption, SixteenBits) {
  // 65535 is the largest port and 0 is allowed. 65536 is refused below, where cutting it to 16
  // bits would turn it into 0.
  EXPECT_EQ(*port_option(parse_args({"--port", "65535"}).options, 8000), 65535);
  EXPECT_EQ(*port_option(parse_args({"--port", "0"}).options, 8000), 0);
  EXPECT_EQ(*port_option(parse_args({}).options, 8000), 8000);
  EXPECT_EQ(port_option(parse_args({"--port", "65536"}).options, 8000).error(), "--port 65536: not a number");
  EXPECT_EQ(port_option(parse_args({"--port=http"}).options, 8000).error(), "--port http: not a number");
}

TEST(PositionalArg, NamesWhatIsMissing) {
  // Positions count the command itself: "run" is 0 and the model is 1, so asking for 2 finds
  // nothing.
  std::vector<std::string> pos = {"run", "m"};
  EXPECT_EQ(*positional_arg(pos, 1, "MODEL"), "m");
  EXPECT_EQ(positional_arg(pos, 2, "MODEL").error(), "missing MODEL (pelk-engine --help)");
}

TEST(ExitStatus, LargeCodesDoNotWrapToSuccess) {
  EXPECT_EQ(exit_status(0), 0);
  EXPECT_EQ(exit_status(3), 3);
  EXPECT_EQ(exit_status(130), 130);
  // The system keeps the low eight bits of an exit status, so 256 would look like 0, a success;
  // larger codes are held at 255.
  EXPECT_EQ(exit_status(256), 255);
  EXPECT_EQ(exit_status(0xFFFFFFFF), 255);
}

TEST(HubToken, TakenFromTheCommandLineTrimmedWithAWarning) {
  // The white space trimmed includes the wide space U+3000 as well as tabs. A value of blanks
  // alone sets no token but still warns, while an empty value does neither. With two tokens the
  // first is used.
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> token;
    bool warned;
  } cases[] = {
      {{"--hf-token", " \u3000hf_abc\t", "--version"}, "hf_abc", true},
      {{"--hf-token=hf_first", "--hf-token=hf_second", "--version"}, "hf_first", true},
      {{"--hf-token", "  ", "--version"}, std::nullopt, true},
      {{"--hf-token=", "--version"}, std::nullopt, false},
      {{"--version"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Without this, a case that sets no token would still see the one left by the case before.
    set_command_line_hub_token(std::nullopt);
    // Descriptors 1 and 2 are captured before run_main so that its output lands in them and can be
    // compared.
    test_support::CapturedFd out(1);
    test_support::CapturedFd err(2);
    EXPECT_EQ(run_main(c.argv), 0);
    EXPECT_EQ(err.text().find("the Hugging Face token is on this program's command line") != std::string::npos,
              c.warned);
    EXPECT_EQ(out.text(), "pelk-engine 0.31.1\n");
    EXPECT_EQ(command_line_hub_token(), c.token);
  }
  // Leaves no token behind for tests that run later in the same process.
  set_command_line_hub_token(std::nullopt);
}

// Slashes at the end are dropped before the last part is taken, so "a//" gives a; "/" has nothing
// left and gives an empty name.
TEST(TextRoutines, BaseName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Qwen/Qwen3.5-9B", "Qwen3.5-9B"}, {"/models/a/", "a"}, {"/", ""}, {"", ""}, {"plain", "plain"},
               {"a//", "a"}};
  for (const auto& c : cases) EXPECT_EQ(base_name(c.in), c.out) << c.in;
}

// The unit is chosen before rounding: 999999999 is below a gigabyte and so prints as 1000 MB, not
// 1.0 GB. Megabytes go to the nearest whole number, which sends 499999 to 0 and 500001 to 1.
TEST(TextRoutines, FormatBytes) {
  struct Case {
    uint64_t n;
    const char* out;
  } cases[] = {{0, "0 MB"},          {512000000, "512 MB"}, {499999, "0 MB"},         {500001, "1 MB"},
               {999999999, "1000 MB"}, {1000000000, "1.0 GB"}, {9600000000, "9.6 GB"}, {9649999999, "9.6 GB"}};
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.out) << c.n;
}

// Fractions of a second are cut off, not rounded, and minutes are not split into hours: 3725 = 62
// * 60 + 5. Negative values and NaN count as 0. 1e30 is held at the largest 64-bit number of
// seconds, 2^64 - 1, which is the long minute count and 15 seconds.
TEST(TextRoutines, FormatDuration) {
  struct Case {
    double s;
    const char* out;
  } cases[] = {{0, "0s"},       {42, "42s"},           {59.9, "59s"},  {60, "1m00s"},      {307, "5m07s"},
               {3725, "62m05s"}, {-3, "0s"},            {NAN, "0s"},    {1e30, "307445734561825860m15s"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.s), c.out) << c.s;
}

TEST(TextRoutines, FreeSpaceOfTheNearestExistingAncestor) {
  // Parts of the path that do not exist are climbed past until one does, here /tmp; a relative
  // path ends at the current directory.
  EXPECT_EQ(free_space_text("/tmp/no/such/dir/at/all"), free_space_text("/tmp"));
  EXPECT_NE(free_space_text("/"), "unknown");
  EXPECT_EQ(free_space_text("no-such-relative-dir/x"), free_space_text("."));
}

}  // namespace
}  // namespace pelk
