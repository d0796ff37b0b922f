// What a model reference names before anything is loaded: the packed save a directory holds, the
// level and road it runs on, and whether the dense engine runs it at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "cli/cli.h"
#include "cli/levels.h"
#include "packer/json.h"
#include "packer/weights_config.h"
#include "weights/pack_layout.h"

namespace pelk {

// The product's web page, named in the refusals that send a model elsewhere. It is the package's
// Homepage in pyproject.toml too (a test keeps the two equal); until the project publishes a page,
// both point to README.md.
inline constexpr std::string_view kProductPage = "the project's home page: see README.md";

// The families the engine runs, named in the refusals of the others.
inline constexpr std::string_view kFamiliesRun =
    "Qwen3 and Gemma 4 models, and Qwen 3.5 and Nemotron-H models at a lossy level";

// Which tensor-core layout an mma-family save uses is `pack_is_mma12` of the dense loader
// (weights/dense.h).

// Where a model comes from, for the advice of a refusal: a finished download at a level (a
// pre-packed one) can exist for a model of the Hub alone.
enum class ModelOrigin : uint8_t { kLocal, kHub };
// A directory on this computer, else a Hub name (ORG/NAME); anything else counts as local.
ModelOrigin model_origin(std::string_view model);

// Whether a Hub model's pre-packed download at the zurezuzizud level exists (by the model's name).
using PrepackedLookup = std::function<bool(const std::string& model)>;
// The Hub cache, then the Hub: a failure to ask counts as none.
bool zurezuzizud_download_exists(const std::string& model);

// Nothing when the dense engine runs the model at the lossless level, else why not and where to
// go instead (exit code 3). `name` is the model's display name; a refusal names a pre-packed
// download only where `prepacked` finds it.
std::optional<UserError> check_supported(std::string_view name, std::string_view config_text, ModelOrigin origin,
                                         const PrepackedLookup& prepacked = zurezuzizud_download_exists);

// The dense engine's reading of a config.json, the same for supports, preflight, prepare and run:
// the family check above, then every figure the engine sizes the model by (exit code 3).
Result<ModelConfig, UserError> read_dense_config(std::string_view name, std::string_view config_text,
                                                  ModelOrigin origin);
// Whether the engine runs the model at the lossless default level, on the road it takes: the Gemma 4
// family's reading for a Gemma 4 model, else the dense engine's.
std::optional<UserError> judge_model_config(std::string_view name, std::string_view config_text, ModelOrigin origin);

// MODEL[:LEVEL] of run and serve: the arguments with the bare model reference in place of
// positional 1, and the layout it runs at (none: the dense road).
struct ResolvedModel {
  Args args;
  LevelLayout layout;
};
Result<ResolvedModel, UserError> resolve_model_reference(const Args& args);
// Positional 1 as written; "MODEL" when there is none.
std::string model_reference(const Args& args);
// Whether a model takes the Gemma 4 road: from its config.json (its folder's, the Hub cache's or
// the Hub's), never from its name; a model whose config.json cannot be read takes the dense
// road, which says why.
bool names_gemma4(std::string_view model);
// A folder without config.json, or a reference written as a path (/x, ./x, ../x, ~/x) that is no
// folder (never a Hub name). The loading roads, prepare and the readers of config.json ask it first.
std::optional<UserError> path_reference_error(std::string_view model);

}  // namespace pelk
