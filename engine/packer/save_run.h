// The packing scope: the plan's jobs run on worker threads within a memory budget,
// their results are taken in plan order and cut into part files that a shard-writer
// thread writes while later jobs still run. Every thread ends before the scope returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "packer/jobs.h"
#include "packer/json.h"
#include "packer/lib_error.h"
#include "packer/save_plan.h"

namespace pelk {

inline constexpr uint64_t kPartBytes = 5368709120;  // 5 GiB: part size and memory budget
inline constexpr size_t kPackingWorkers = 16;

// One part file as written: its temporary name (no directory), its tensors in the
// order they were appended (plan order), and its tensor data bytes.
struct PartRecord {
  std::string file_name;
  std::vector<std::string> tensors;
  uint64_t bytes = 0;
};

struct PackingOutcome {
  std::vector<PartRecord> parts;
  JsonValue packs = json_object();    // pack name -> entry, in plan order
  JsonValue tensors = json_object();  // copied tensor -> sha256, in plan order
  uint64_t matrices = 0;
  uint64_t given_codes = 0;
};

struct PackingScope {
  std::string out_dir;
  const Plan* jobs = nullptr;
  std::vector<uint64_t> estimates;
  std::vector<bool> large;
  size_t workers = kPackingWorkers;
  uint64_t budget = kPartBytes;
  JobContext context;
  uint64_t part_size = kPartBytes;
  // Called on the worker before each job runs (tests slow jobs down with it).
  std::function<void(size_t job)> before_job;
  // Told the bytes of each tensor as it joins the pending part, in plan order: a part is
  // written whole, so the files alone do not show how far the packing is.
  std::function<void(uint64_t bytes)> on_packed;
};

// "pelk-part-{:05}.safetensors".
std::string part_file_name(size_t number);

// Runs the jobs and writes the "pelk-part-" files into out_dir. The first error in
// plan order ends the run; part files written so far stay on disk.
Result<PackingOutcome, LibError> run_packing_scope(const PackingScope& scope);

}  // namespace pelk
