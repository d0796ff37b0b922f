#include <algorithm>
#include <cctype>

#include "commands.h"
#include "store.h"
#include "ui.h"

namespace pelk {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string model_base_name(std::string_view model) {
  std::string m(model);
  while (!m.empty() && m.back() == '/') m.pop_back();
  size_t slash = m.rfind('/');
  return slash == std::string::npos ? m : m.substr(slash + 1);
}

bool qat_name(std::string_view model) {
  std::string base = model_base_name(model);
  return lower_ascii(base).find("-qat") != std::string::npos || base == "gemma-4-31B-it" || base == "gemma-4-12B-it";
}

// MODEL[:LEVEL]: the level word is a run of ASCII letters after the last ':'.
Result<std::pair<std::string, std::optional<std::string>>, UserError> split_level(std::string_view text) {
  using Split = std::pair<std::string, std::optional<std::string>>;
  size_t colon = text.rfind(':');
  std::string_view word = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  bool letters = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
  if (!letters) return Split{std::string(text), std::nullopt};
  std::string model(text.substr(0, colon));
  std::string name = lower_ascii(word);
  for (const char* offered : {"kestrel", "swift", "zurezuzizud"})
    if (name == offered) return Split{model, name};
  if (name == "zuzuviv") return Split{model, std::nullopt};
  if (name == "wren" && qat_name(model)) return Split{model, std::string("wren")};
  return err(UserError::with_hint(":" + name + (name == "wren" ? " is not built yet" : " is not a level"),
                                  "The levels available now: zuzuviv, kestrel, swift, zurezuzizud", 1));
}

// "pelk/{short}-{level}" with the base names that the pre-packed repositories rename.
std::string prepacked_repo(std::string_view model, std::string_view level) {
  std::string base = model_base_name(model);
  static const std::pair<const char*, const char*> renames[] = {
      {"NVIDIA-Nemotron-3-Super-120B-A12B-BF16", "nemotron-3"},
      {"gemma-4-31B-it-qat-q4_0-unquantized", "gemma-4-31B"},
      {"gemma-4-31B-it", "gemma-4-31B"},
      {"gemma-4-31B", "gemma-4-31B-base"},
      {"gemma-4-12B-it-qat-q4_0-unquantized", "gemma-4-12B"},
      {"gemma-4-12B-it", "gemma-4-12B"},
      {"gemma-4-12B", "gemma-4-12B-base"},
  };
  for (const auto& [from, to] : renames)
    if (base == from) {
      base = to;
      break;
    }
  return "pelk/" + base + "-" + std::string(level);
}

}  // namespace

uint32_t cmd_fetch(const std::vector<std::string>& positionals) {
  StatusLine status = StatusLine::make();
  FetchServices services;
  services.split_level = split_level;
  services.prepacked_repo = prepacked_repo;
  return run_fetch(positionals, status, services);
}

}  // namespace pelk
