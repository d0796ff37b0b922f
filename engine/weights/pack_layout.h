// The layout a packed save's pelk.json names, read before any of its weights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "packer/json.h"
#include "packer/weights_config.h"

namespace pelk {

// What a directory's pelk.json says: no current save, a current save, or an error.
struct PackLayoutRead {
  enum class Kind : uint8_t { NoSave, Save, Error };
  Kind kind = Kind::NoSave;
  Layout layout = Layout::mma;  // Save
  JsonValue manifest;           // Save
  std::string error;            // Error
};

// The layout of a current ("pelk-v7") save in the directory.
PackLayoutRead read_pack_layout(const std::filesystem::path& dir);

// "{dir}: packed in the {saved} layout, where {asked} is asked": a save is read only in its own layout.
std::string other_layout_text(const std::string& dir, Layout saved, Layout asked);

}  // namespace pelk
