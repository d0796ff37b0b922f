// Compression levels: MODEL[:LEVEL] and --lossy, the level names and the layouts that carry them,
// the reconciliation of an asked level with a packed save's, and the pre-packed downloads
// (pelk/SHORT-LEVEL repositories).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hub/hub.h"
#include "packer/weights_config.h"

namespace pelk {

struct StatusLine;

// A level travels as an optional layout; none is the default lossless level, zuzuviv.
using LevelLayout = std::optional<Layout>;

// MODEL[:LEVEL] split into the model and its level.
Result<std::pair<std::string, LevelLayout>, UserError> parse_model_level(std::string_view text, bool lossy);
// The level a pre-packed repository's name carries (pelk/NAME-LEVEL), else none.
LevelLayout level_of_prepacked_name(std::string_view name);
// A quantisation-aware-trained model, the only kind offered the wren level.
bool is_qat_name(std::string_view model);
// "pelk/{short}-{level}".
std::string prepacked_repo_name(std::string_view model, std::string_view level_word);
// The levels offered by name, in order.
std::vector<std::string> public_level_names();
// The level to run a model at, given the layout of a save it holds and the level asked.
Result<LevelLayout, UserError> reconcile_level(std::string_view model, LevelLayout save, LevelLayout asked);

// A pre-packed repository's snapshot in the Hub cache holding a current save of `layout`.
std::optional<std::filesystem::path> cached_prepacked_at_level(Layout layout, std::string_view repo);
// The packed save to run a model at a lossy level from, downloading the pre-packed one when the
// Hub has it; nothing when the model is to be packed here.
Result<std::optional<std::filesystem::path>, UserError> locate_prepacked(std::string_view model, Layout layout,
                                                                         StatusLine& status);

// A Hub repository that comes as a packed save: it lists pelk.json.
bool lists_pelk_json(const std::vector<HubFile>& files);

// A plain checkpoint asked for at the zurezuzizud level, once its pre-packed download was looked
// for and not found: "comes as a finished download or directory only", with the levels it runs at
// as the remedy (exit code 3).
UserError zurezuzizud_source_error(std::string_view base, bool local_folder = false);

// The text of the model's config.json: from its directory, the Hub cache or the Hub itself.
Result<std::string, UserError> read_model_config_text(std::string_view model);
// "{path}: {error}", exit code 1.
Result<std::string, UserError> read_text_file(const std::filesystem::path& path);
// The text of a file inside a directory, or the I/O error's text.
Result<std::string, std::string> read_model_file(const std::filesystem::path& dir, std::string_view file);
// "{dir}: not a model folder: it has no config.json", exit code 1.
UserError missing_config_error(std::string_view dir);

}  // namespace pelk
