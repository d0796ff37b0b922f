// Helpers of the fuzz targets whose readers take a file or a folder: one private scratch folder
// per process (removed at exit), and the fixed inputs under tests/fuzz/ that some targets are run
// against.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace pelk::fuzz {

inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelk-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
  }();
  // Registered once `dir` is made, so it runs before `dir` is destroyed; a crash keeps the folder.
  static const bool removed_at_exit = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }) == 0;
  (void)removed_at_exit;
  return dir;
}

// Writes `bytes` as `name` in the scratch folder and returns its path.
inline std::string put_file(std::string_view name, std::string_view bytes) {
  std::filesystem::path path = scratch_dir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
  return path.string();
}

inline void drop_file(std::string_view name) {
  std::error_code ec;
  std::filesystem::remove(scratch_dir() / name, ec);
}

// A file under tests/fuzz/ of the source tree.
inline std::string source_file(std::string_view relative) {
  std::ifstream in(std::filesystem::path(PELK_SOURCE_DIR) / "tests/fuzz" / relative, std::ios::binary);
  if (!in) std::abort();
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string_view bytes_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace pelk::fuzz
