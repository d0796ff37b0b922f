// The figures of config.json that every road sizes a model by, judged once for every command:
// a count of 0, key-value heads that do not share out the query heads, a head size the engine's
// kernels do not take, fewer positions than one slot of the KV cache. Each family's reader says
// whether a figure is there and of the right kind; this judge says whether the model it describes
// can run, naming the field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "packer/weights_config.h"
#include "weights/gemma4_config.h"
#include "weights/nemotron_config.h"
#include "weights/qwen35.h"

namespace pelk {

// The shortest context the engine runs, one slot of the KV cache: a model has at least as many
// positions.
inline constexpr uint64_t kLeastContext = 16;

// What a figure's refusal says ("config.json: FIELD: VALUE, ..."), and whether it is a limit of this
// engine (another runtime may run the model) rather than a configuration no model has.
struct FigureRefusal {
  std::string text;
  bool engine_limit = false;
};

std::optional<FigureRefusal> judge_dense_figures(const ModelConfig& config);
std::optional<FigureRefusal> judge_gemma4_figures(const Gemma4Config& config);
std::optional<FigureRefusal> judge_qwen35_figures(const Qwen35Config& config);
std::optional<FigureRefusal> judge_nemotron_figures(const NemotronHConfig& config);

// The refusal as the commands give it: "{name}: {text}" with the remedy that fits, exit code 3.
UserError figure_error(std::string_view name, const FigureRefusal& refusal);

// config.json read by the reader of the family it names and its figures judged, as the family's
// road reads it before it loads a weight: nothing when they hold, or for a family this engine does
// not read (a save of one is another runtime's to load); a refusal when it names no family at all.
// The family is told from the text, never from a name.
std::optional<UserError> judge_config_reading(std::string_view name, std::string_view config_text);

}  // namespace pelk
