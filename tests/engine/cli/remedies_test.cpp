// The remedies the program names are ones it accepts: every text of the command line's sources that
// names an option names one of the table, with a value the option takes, and every model it tells to
// run at a level is one the level parser takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cli/command_options.h"
#include "cli/levels.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

// The commands' shared road and the user's commands; the developer commands have options of their own.
std::vector<fs::path> sources() {
  const fs::path engine = fs::path(PELK_SOURCE_DIR) / "engine";
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(engine / "cli"))
    if (entry.path().extension() == ".cpp") out.push_back(entry.path());
  for (const char* command : {"run", "serve", "prepare", "preflight", "supports", "fetch", "doctor", "login", "verify",
                              "dispatch"})
    out.push_back(engine / "commands" / (std::string(command) + ".cpp"));
  out.push_back(engine / "weights" / "advise.cpp");
  return out;
}

std::vector<std::string> literals(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  static const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(source.begin(), source.end(), literal), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

constexpr Command kCommands[] = {Command::run, Command::serve, Command::prepare, Command::preflight};

TEST(Remedies, NameOptionsAndLevelsTheProgramTakes) {
  static const std::regex option(R"(--([a-z][a-z0-9-]*)(?: ([0-9]+(?:\.[0-9]+)?))?)");
  static const std::regex level(R"(pelk run ([A-Za-z0-9_./-]+:[A-Za-z]+))");
  static const std::regex engine_command(R"(pelk-engine ([a-z]+))");
  size_t options_seen = 0, levels_seen = 0;
  for (const fs::path& file : sources()) {
    ASSERT_TRUE(fs::exists(file)) << file;
    for (const std::string& text : literals(file)) {
      SCOPED_TRACE(file.filename().string() + ": \"" + text + "\"");
      for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
        const std::string name = (*it)[1];
        if (name == "help" || name == "version") continue;  // the entry point's own
        ++options_seen;
        const OptionRow* entry = find_option(name);
        ASSERT_NE(entry, nullptr) << "--" << name << " is no option of the table";
        if (!(*it)[2].matched) continue;
        // Some command that takes the option takes the value the remedy gives.
        const std::vector<Opt> given = {Opt{name, std::string((*it)[2])}};
        bool taken = false;
        for (Command c : kCommands) taken = taken || !judge_options(c, given);
        EXPECT_TRUE(taken) << "--" << name << " " << (*it)[2];
      }
      for (std::sregex_iterator it(text.begin(), text.end(), level), end; it != end; ++it) {
        ++levels_seen;
        auto parsed = parse_model_level(std::string((*it)[1]), false);
        EXPECT_TRUE(parsed.ok()) << (*it)[1] << ": " << parsed.error().to_text();
      }
      for (std::sregex_iterator it(text.begin(), text.end(), engine_command), end; it != end; ++it) {
        const std::string command = (*it)[1];
        EXPECT_TRUE(fs::exists(fs::path(PELK_SOURCE_DIR) / "engine" / "commands" / (command + ".cpp")))
            << "pelk-engine " << command;
      }
    }
  }
  // The scan reads the remedies it is for.
  EXPECT_GT(options_seen, 20u);
  EXPECT_GT(levels_seen, 4u);
}

}  // namespace
}  // namespace pelk
