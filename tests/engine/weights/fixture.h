// Helpers of the weights tests: fixture configurations with edits applied, scratch directories.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "packer/json.h"

namespace pelk::test {

// One change to a configuration: set the member at a dotted path to a JSON text, or remove it.
struct Edit {
  std::string path;
  std::optional<std::string> value;  // nothing: remove every member of that key
};

inline std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(PELK_WEIGHTS_FIXTURES) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void apply_edit(JsonValue& top, const Edit& e) {
  JsonValue* at = &top;
  std::string rest = e.path;
  for (;;) {
    size_t dot = rest.find('.');
    std::string key = rest.substr(0, dot);
    if (dot == std::string::npos) {
      if (!e.value) {
        std::erase_if(at->pairs, [&](const JsonMember& m) { return m.key == key; });
        return;
      }
      JsonParse v = parse_json(*e.value);
      EXPECT_TRUE(v.ok()) << *e.value;
      for (JsonMember& m : at->pairs)
        if (m.key == key) {
          m.value = v.value;
          return;
        }
      at->add(key, v.value);
      return;
    }
    JsonValue* next = nullptr;
    for (JsonMember& m : at->pairs)
      if (m.key == key) next = &m.value;
    if (!next) next = &at->add(key, json_object());
    at = next;
    rest = rest.substr(dot + 1);
  }
}

// The fixture's text with the edits applied.
inline std::string edited(const std::string& fixture, const std::vector<Edit>& edits) {
  JsonParse p = parse_json(fixture_text(fixture));
  EXPECT_TRUE(p.ok()) << fixture << ": " << p.error;
  for (const Edit& e : edits) apply_edit(p.value, e);
  return json_to_string(p.value);
}

// A directory removed when the test ends.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "pelk-weights-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
  std::string file(const std::string& name) const { return (path / name).string(); }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories((path / name).parent_path());
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

}  // namespace pelk::test
