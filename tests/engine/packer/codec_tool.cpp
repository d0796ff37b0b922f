// Test driver: runs one linear packing job on a model directory and writes what the
// job made, so that tests in Python can check it against their own tools.
//
//   codec_tool job MODEL_DIR LAYOUT OUT_DIR MODULE...
//
// writes OUT_DIR/entry.json (the pack's manifest entry), OUT_DIR/decoded.bin (the pack
// decoded back to the matrix, members one below the other) and prints "ok", or prints
// "error" and the job's message.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "packer/fp8.h"
#include "packer/jobs.h"
#include "packer/pack.h"

using namespace pelk;

namespace {

int fail(const std::string& message) {
  std::printf("error\n%s", message.c_str());
  return 0;
}

const SavedTensor* member(const JobOutput& out, const std::string& suffix) {
  for (const auto& t : out.tensors)
    if (t.name.ends_with(suffix)) return &t;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::string(argv[1]) != "job") {
    std::fprintf(stderr, "usage: codec_tool job MODEL_DIR LAYOUT OUT_DIR MODULE...\n");
    return 2;
  }
  auto checkpoint = open_checkpoint(argv[2]);
  if (!checkpoint) return fail(checkpoint.error().message);
  auto layout = layout_from_name(argv[3]);
  if (!layout) return fail(std::string("no layout ") + argv[3]);
  std::string out_dir = argv[4];
  LinearJob job;
  for (int i = 5; i < argc; ++i) {
    job.members.push_back(argv[i]);
    job.from.push_back(argv[i]);
  }
  JobContext ctx;
  ctx.checkpoint = &*checkpoint;
  ctx.layout = *layout;
  auto out = run_pack_job(job, ctx);
  if (!out) return fail(out.error().message);
  const JsonValue& entry = out->pack->second;
  std::ofstream(out_dir + "/entry.json") << json_to_string(entry);

  auto shape = *json_as_u64_list(*json_get(entry, "shape"));
  std::string settled = *json_as_str(*json_get(entry, "layout"));
  PackView view;
  view.rows = shape[0];
  view.columns = shape[1];
  std::vector<uint32_t> third;
  const SavedTensor* data = member(*out, ".pelk_data");
  view.data = data->data;
  if (settled == "mma12") {
    view.mma12 = true;
    uint32_t hb = uint32_t(*json_as_u64(*json_get(entry, "hb")));
    view.h0 = hb * 0x01010101u;
    view.second = member(*out, ".pelk_exc")->data;
    const auto& base = member(*out, ".pelk_exc_base")->data;
    third.resize(base.size() / 4);
    std::memcpy(third.data(), base.data(), base.size());
  } else {
    auto tiers = *json_as_u64_list(*json_get(entry, "tiers"));
    view.h0 = uint32_t(tiers[0]);
    view.h1 = uint32_t(tiers[1]);
    view.h2 = uint32_t(tiers[2]);
    view.second = member(*out, ".pelk_blocks")->data;
    const auto& base = member(*out, ".pelk_block_base")->data;
    third.resize(base.size() / 4);
    std::memcpy(third.data(), base.data(), base.size());
  }
  view.third = third;
  std::vector<uint16_t> decoded(view.rows * view.columns);
  if (!decode_any_pack(view, decoded)) return fail("the pack does not decode");
  bool rows_layout = settled == "i6r" || settled == "i5r" || settled == "i4r";
  if (rows_layout) decoded = transpose_bf16(decoded.data(), decoded.size(), view.rows, view.columns);
  std::ofstream(out_dir + "/decoded.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(decoded.data()), std::streamsize(decoded.size() * 2));
  std::printf("ok\n");
  return 0;
}
