/*
 * Reads a directory's pelk.json to tell whether it holds a pelk-v7 save and in which layout. A
 * missing file, one that is not UTF-8 or one of another format leaves the result as constructed;
 * broken JSON or an unknown layout makes it an error.
 */
#include "weights/pack_layout.h"

#include <optional>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

// The error text is set only when the JSON does not parse, which is how the caller tells a broken
// manifest from an absent one.
std::optional<JsonValue> read_manifest(const fs::path& dir, std::string* parse_error) {
  auto text = read_file((dir / "pelk.json").string());
  if (!text.ok() || !is_valid_utf8(*text)) return std::nullopt;
  JsonParse parsed = parse_json(*text);
  if (!parsed.ok()) {
    if (parse_error) *parse_error = parsed.error;
    return std::nullopt;
  }
  return std::move(parsed.value);
}

}  // namespace

PackLayoutRead read_pack_layout(const fs::path& dir) {
  PackLayoutRead out;
  std::string parse_error;
  std::optional<JsonValue> manifest = read_manifest(dir, &parse_error);
  if (!manifest) {
    if (!parse_error.empty()) {
      out.kind = PackLayoutRead::Kind::Error;
      out.error = dir.string() + ": pelk.json: " + parse_error;
    }
    return out;
  }
  const JsonValue* format = json_get(*manifest, "format");
  if (!manifest->is_object() || format == nullptr || !format->is_string() || format->text != "pelk-v7") return out;
  const JsonValue* layout = json_get(*manifest, "layout");
  if (layout != nullptr && layout->is_string()) {
    std::optional<Layout> parsed = parse_layout(layout->text);
    // These two names are matched here when parse_layout does not give them.
    if (!parsed && layout->text == "mma") parsed = Layout::mma;
    if (!parsed && layout->text == "hb") parsed = Layout::hb;
    if (parsed) {
      out.kind = PackLayoutRead::Kind::Save;
      out.layout = *parsed;
      // The move comes last, as layout points into the manifest.
      out.manifest = std::move(*manifest);
      return out;
    }
  }
  // A layout that is not a string is shown like a missing one.
  std::optional<std::string> shown;
  if (layout != nullptr && layout->is_string()) shown = layout->text;
  out.kind = PackLayoutRead::Kind::Error;
  out.error = dir.string() + ": pelk.json: layout " + debug_optional(shown) +
              ", where a pelk-v7 directory has `i6`, `i5`, `i4`, `i3`, `hb` or `mma`";
  return out;
}

std::string other_layout_text(const std::string& dir, Layout saved, Layout asked) {
  return dir + ": packed in the " + std::string(layout_name(saved)) + " layout, where " +
         std::string(layout_name(asked)) + " is asked";
}

}  // namespace pelk
