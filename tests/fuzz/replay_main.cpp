// The main() of a fuzz target in the normal build, in place of libFuzzer's: it runs the target
// once on the empty input, on each file given or found under a folder given (in name order), and
// on each entry of the dictionary given, so that the test run builds every target and fails when
// a seed or a dictionary word crashes its reader. Arguments as libFuzzer takes them:
//   NAME_fuzz [-dict=FILE] PATH...
// Each input is named on standard error before it runs: after a crash, the last name is the one.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

struct Input {
  std::string name;
  std::string bytes;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// One dictionary line after its leading blanks: [name=]"value", the value with \\, \" and \xNN
// escapes. Nothing when the line is not of that form (libFuzzer refuses such a dictionary).
std::optional<std::string> dictionary_value(std::string_view line) {
  size_t open = line.find('"');
  if (open == std::string_view::npos || line.size() < open + 2 || line.back() != '"') return std::nullopt;
  std::string_view body = line.substr(open + 1, line.size() - open - 2);
  std::string value;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      value += body[i];
    } else if (i + 1 < body.size() && (body[i + 1] == '\\' || body[i + 1] == '"')) {
      value += body[++i];
    } else if (i + 3 < body.size() && body[i + 1] == 'x' && hex_digit(body[i + 2]) >= 0 && hex_digit(body[i + 3]) >= 0) {
      value += static_cast<char>(hex_digit(body[i + 2]) * 16 + hex_digit(body[i + 3]));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return value;
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool add_dictionary(const fs::path& path, std::vector<Input>& inputs) {
  std::string text;
  if (!read_file(path, text)) {
    std::fprintf(stderr, "replay: cannot read the dictionary %s\n", path.c_str());
    return false;
  }
  size_t number = 0;
  for (size_t at = 0; at <= text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    ++number;
    size_t first = 0;
    while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first]))) ++first;
    line.remove_prefix(first);
    if (line.empty() || line[0] == '#') continue;
    std::optional<std::string> value = dictionary_value(line);
    if (!value) {
      std::fprintf(stderr, "replay: %s line %zu is no dictionary entry: %.*s\n", path.c_str(), number,
                   static_cast<int>(line.size()), line.data());
      return false;
    }
    inputs.push_back({path.filename().string() + " line " + std::to_string(number), std::move(*value)});
  }
  return true;
}

bool add_seed(const fs::path& path, std::vector<Input>& inputs) {
  Input input{path.string(), {}};
  if (!read_file(path, input.bytes)) {
    std::fprintf(stderr, "replay: cannot read the seed %s\n", path.c_str());
    return false;
  }
  inputs.push_back(std::move(input));
  return true;
}

bool add_seeds(const fs::path& path, std::vector<Input>& inputs) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    if (fs::exists(path, ec)) return add_seed(path, inputs);
    std::fprintf(stderr, "replay: no seed file or folder %s\n", path.c_str());
    return false;
  }
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  if (ec) {
    std::fprintf(stderr, "replay: cannot list %s: %s\n", path.c_str(), ec.message().c_str());
    return false;
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files)
    if (!add_seed(file, inputs)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<Input> inputs{{"the empty input", {}}};
  size_t seeds = 0, words = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const size_t before = inputs.size();
    if (arg.starts_with("-dict=")) {
      if (!add_dictionary(fs::path(arg.substr(6)), inputs)) return 2;
      words += inputs.size() - before;
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "replay: unknown option %s\nusage: %s [-dict=FILE] PATH...\n", argv[i], argv[0]);
      return 2;
    } else {
      if (!add_seeds(fs::path(arg), inputs)) return 2;
      seeds += inputs.size() - before;
    }
  }
  for (const Input& input : inputs) {
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", input.name.c_str(), input.bytes.size());
    std::fflush(stderr);
    // A buffer of the input's own size, as libFuzzer gives, so a sanitized build sees any read past it.
    std::unique_ptr<uint8_t[]> data(new uint8_t[input.bytes.size()]);
    std::memcpy(data.get(), input.bytes.data(), input.bytes.size());
    LLVMFuzzerTestOneInput(data.get(), input.bytes.size());
  }
  std::printf("replay: the empty input, %zu seed%s and %zu dictionary entr%s ran clean\n", seeds,
              seeds == 1 ? "" : "s", words, words == 1 ? "y" : "ies");
  return 0;
}
