// format_bench [TENSORS] [SECONDS]: builds the safetensors header of a large checkpoint
// (TENSORS entries, 60000 by default, about the size of a big mixture-of-experts shard
// set), then times parse_json beside nlohmann::json::parse on it and the whole header
// read of a file holding it. Prints one JSON line of rates and the ratio to the peer.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "packer/json.h"
#include "packer/safetensors.h"

namespace {

std::string make_header(size_t tensors) {
  std::string h = "{\"__metadata__\":{\"format\":\"pt\"}";
  uint64_t offset = 0;
  for (size_t i = 0; i < tensors; ++i) {
    const uint64_t bytes = 2;
    h += ",\"model.layers." + std::to_string(i / 600) + ".mlp.experts." + std::to_string(i % 600) +
         ".down_proj.weight\":{\"dtype\":\"BF16\",\"shape\":[1],\"data_offsets\":[" + std::to_string(offset) + "," +
         std::to_string(offset + bytes) + "]}";
    offset += bytes;
  }
  h += "}";
  h.append((8 - h.size() % 8) % 8, ' ');
  return h;
}

template <class F>
double mb_per_s(size_t bytes, double seconds, F&& run) {
  using clock = std::chrono::steady_clock;
  size_t rounds = 0;
  const auto start = clock::now();
  double elapsed = 0;
  do {
    run();
    ++rounds;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(bytes) * static_cast<double>(rounds) / elapsed / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t tensors = argc > 1 ? std::stoul(argv[1]) : 60000;
  const double seconds = argc > 2 ? std::stod(argv[2]) : 2.0;
  const std::string header = make_header(tensors);

  const double ours = mb_per_s(header.size(), seconds, [&] {
    if (!pelk::parse_json(header).ok()) std::abort();
  });
  const double peer = mb_per_s(header.size(), seconds, [&] {
    if (nlohmann::json::parse(header).is_null()) std::abort();
  });

  char path[] = "/tmp/format-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  ::close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    uint64_t n = header.size();
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>(n >> (8 * i)));
    out << header << std::string(tensors * 2, '\0');
  }
  const double file = mb_per_s(header.size(), seconds, [&] {
    if (!pelk::read_safetensors_header(path)) std::abort();
  });
  ::unlink(path);

  nlohmann::json report = {{"header_bytes", header.size()},     {"tensors", tensors},
                           {"parse_json_mb_per_s", ours},       {"nlohmann_mb_per_s", peer},
                           {"ratio_to_nlohmann", ours / peer}, {"read_header_mb_per_s", file}};
  std::cout << report.dump() << "\n";
  return 0;
}
