// Opens one layer of an expert-offloaded pack for the Python tests and prints what it found as
// one JSON line: {"error": text} or the record's form, sizes, kinds, places and, per expert, the
// SHA-256 of its packed rows and of its tables as read through its view.
//   offload_pack_probe PACK H I LAYER [--copy DIR]... [--pin]
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "gpu/dev.h"
#include "packer/json.h"
#include "weights/expert_files.h"
#include "weights/offload_pack.h"

using namespace pelk;

namespace {

JsonValue two(uint64_t a, uint64_t b) {
  JsonValue v = json_array();
  v.push(json_number(a));
  v.push(json_number(b));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: offload_pack_probe PACK H I LAYER [--copy DIR]... [--pin]\n");
    return 2;
  }
  std::vector<std::string> copies;
  bool pin = false;
  for (int a = 5; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--copy" && a + 1 < argc) copies.push_back(argv[++a]);
    if (arg == "--pin") pin = true;
  }
  JsonValue out = json_object();
  auto say = [&] {
    std::printf("%s\n", json_to_string(out).c_str());
    return 0;
  };
  auto fail = [&](const std::string& text) {
    out.add("error", json_string(text));
    return say();
  };
  auto pack = read_offload_pack(argv[1], std::stoull(argv[2]), std::stoull(argv[3]));
  if (!pack) return fail(pack.error());
  if (auto got = read_gpu_copies(*pack, copies); !got) return fail(got.error());
  const uint64_t layer = std::stoull(argv[4]);
  std::optional<Device> device;  // page-locked memory needs a current context; it outlives the record
  auto experts = open_expert_files(*pack, layer);
  if (!experts) return fail(experts.error());
  if (pin) {
    auto d = open_device(0);
    if (!d) return fail(d.error());
    device.emplace(std::move(*d));
    experts = pin_pack_experts(*pack, layer, std::move(*experts));
    if (!experts) return fail(experts.error());
  }
  const LayerExperts& e = *experts;
  out.add("run", json_bool(e.run));
  out.add("pinned", json_bool(e.pinned != nullptr));
  out.add("place", two(e.place_data_bytes, e.place_table_bytes));
  out.add("x0", json_number(e.x0));
  out.add("w0", json_number(e.w0));
  out.add("strides", two(e.data_stride, e.table_stride));
  out.add("mappings", json_number(e.mappings.size()));
  out.add("place_bytes", json_number(place_bytes(*pack, layer)));
  const uint64_t base = e.pinned ? reinterpret_cast<uint64_t>(e.pinned->ptr) : 0;
  JsonValue views = json_array();
  for (size_t k = 0; k < e.views.size(); ++k) {
    const ExpertView& v = e.views[k];
    const FormatPair p{v.up, v.down};
    const uint64_t data = expert_data_bytes(p, v.hidden, v.inter), table = expert_table_bytes(p, v.hidden, v.inter);
    JsonValue view = json_object();
    view.add("fmt", two(v.up, v.down));
    view.add("data", json_string(sha256_hex({reinterpret_cast<const char*>(v.data), data})));
    view.add("tables", json_string(sha256_hex({reinterpret_cast<const char*>(v.table), table})));
    if (!e.run) {
      view.add("data_addr", json_number(e.data_addrs[k] - base));
      view.add("table_addr", json_number(e.table_addrs[k] - base));
      view.add("sizes", two(e.data_sizes[k], e.table_sizes[k]));
      view.add("kind", json_number(e.kinds[k]));
    }
    views.push(std::move(view));
  }
  out.add("views", std::move(views));
  out.add("host_bytes", json_number(pack_host_bytes(*pack)));
  out.add("file_bytes", json_number(pack_file_bytes(*pack)));
  return say();
}
