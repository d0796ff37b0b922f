// The GPU library's log of its calls (PELK_GPU_RECORD), read a piece at a time. The library opens
// the file at its first call, so a test program names it before that.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace pelk::test {

struct LibraryRecord {
  std::string path;
  uint64_t seen = 0;

  explicit LibraryRecord(const std::string& name)
      : path(testing::TempDir() + name + "_" + std::to_string(getpid())) {
    setenv("PELK_GPU_RECORD", path.c_str(), 1);
  }
  // The names of the library's calls since the last look.
  std::vector<std::string> new_calls() {
    std::ifstream in(path);
    in.seekg(std::streamoff(seen));
    std::vector<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
      seen += line.size() + 1;
      names.push_back(line.substr(0, line.find(' ')));
    }
    return names;
  }
};

}  // namespace pelk::test
