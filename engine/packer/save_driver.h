// The pack driver: a model's snapshot becomes a packed save in a directory and layout.
// It keeps a current save that stands there already, clears one of the old layout,
// chooses the plan, writes the save and, for the mma layouts, engine.safetensors with
// the packed token embedding. It prints nothing; a failure is one text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "packer/checkpoint.h"
#include "packer/save_dir.h"
#include "packer/save_plan.h"
#include "packer/weights_config.h"

namespace pelk {

// What the model's family makes of the plan: whether it is a Gemma 4 model, and the maker
// of the plan text the driver writes for it (asked only for the layouts that take one: the
// block layouts, and mma for Gemma 4). A maker that gives nothing leaves the save to the
// per-architecture plan. The family readers live with the weights layer, which supplies
// this (weights/family_plan.h).
struct FamilyPlan {
  bool gemma4 = false;
  std::function<Result<std::optional<std::string>, std::string>()> plan_text;
};

// The plan text the driver packs by in `layout`: the family's for the block layouts and for a
// Gemma 4 model in mma; none (the per-architecture plan) otherwise, or when the family has none.
Result<std::optional<std::string>, std::string> driver_plan_text(const FamilyPlan& family, Layout layout);

// The plan pack_model packs the model in `model_dir` (its checkpoint opened) by in `layout`.
Result<Plan, std::string> driver_plan(const std::string& model_dir, const Checkpoint& checkpoint, Layout layout,
                                      const FamilyPlan& family);

// Packs the snapshot into out_dir. Nothing on success, else the error text.
std::optional<std::string> pack_model(const SnapshotRecord& snapshot, const std::string& out_dir, Layout layout,
                                      const FamilyPlan& family = {}, const SaveSettings& settings = {});

// The checkpoint holds a tensor of exactly that name whose dtype is "F32".
bool is_f32_tensor(const Checkpoint& checkpoint, std::string_view name);

// Writes engine.safetensors in out_dir: the model's token embedding packed in the
// layout's form (mma, compact mma, mma12).
std::optional<std::string> write_engine_embedding(const std::string& model_dir, const std::string& out_dir,
                                                  Layout layout);

}  // namespace pelk
