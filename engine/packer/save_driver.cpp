/*
 * Decides what to do with a target folder and runs the save with the plan and tags that suit the
 * model's family. pack_model keeps a current save or clears an old one, gets the plan text, then
 * calls save_packed. For the mma layouts of other families than Gemma 4 it also packs the token
 * embedding on a second thread, and a hook that save_packed runs just before the manifest joins
 * that thread and writes engine.safetensors.
 */
#include "packer/save_driver.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "base/threads.h"
#include "packer/fp8.h"
#include "packer/pack.h"
#include "packer/safetensors.h"
#include "packer/save_old.h"

namespace pelk {

namespace {

std::string join_dir(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// pack_embedding_file handles mma12 by itself and sends the other two layouts through pack_mma, so
// a layout added here needs a form there.
bool has_embedding_step(Layout layout) {
  return layout == Layout::mma || layout == Layout::mma12 || layout == Layout::mma_fp8;
}

// Bytes keep the host's order: on a little-endian machine the word 1 becomes 1, 0, 0, 0. The copy
// is skipped when empty, as data() may then be null.
std::vector<uint8_t> words_bytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> out(words.size() * 4);
  if (!out.empty()) std::memcpy(out.data(), words.data(), out.size());
  return out;
}

// Clears a save of the old layout: its weights, index, engine file and manifest.
std::optional<std::string> clear_old_save(const std::string& dir) {
  // Opened just to learn whether it can be: list_matching returns an empty list on failure, which
  // would look like nothing to clear.
  if (DIR* d = ::opendir(dir.c_str())) {
    ::closedir(d);
  } else {
    return os_error_text(errno);
  }
  // engine.safetensors has to be named here because save_packed does not count it among the old
  // weight files. Companion files are left to save_packed.
  std::vector<std::string> doomed = list_matching(dir, [](std::string_view name) {
    return name == "model.safetensors.index.json" || name == "engine.safetensors" || name == "pelk.json" ||
           (name.size() >= 12 && name.substr(0, 5) == "model" && name.substr(name.size() - 12) == ".safetensors");
  });
  for (const auto& path : doomed)
    if (::unlink(path.c_str()) != 0) return os_error_text(errno);
  return std::nullopt;
}

}  // namespace

bool is_f32_tensor(const Checkpoint& checkpoint, std::string_view name) {
  auto f = find_tensor(checkpoint, name);
  return f && f->tensor->dtype == "F32";
}

namespace {

// engine.safetensors before it is written: the packed embedding's members and its "embed" text.
struct EmbeddingFile {
  std::vector<PackMember> members;
  std::string embed;
};

Result<EmbeddingFile, std::string> pack_embedding_file(const std::string& model_dir, Layout layout) {
  auto checkpoint = open_checkpoint(model_dir);
  if (!checkpoint) return err(checkpoint.error().text());
  auto found = find_tensor(*checkpoint, "model.embed_tokens.weight");
  if (!found) return err(std::string("no model.embed_tokens.weight"));
  const auto& shape = found->tensor->shape;
  if (found->tensor->dtype != "BF16" || shape.size() != 2)
    return err("model.embed_tokens.weight: " + found->tensor->dtype + " " + shape_list_text(shape) +
               ", where a bf16 matrix is wanted");
  const uint64_t rows = shape[0], cols = shape[1];
  // Both sizes must divide evenly: 32000 x 4096 passes, 32001 x 4096 is refused before any weights
  // are read.
  if (rows % 64 != 0 || cols % 16 != 0)
    return err("the embedding is " + std::to_string(rows) + " x " + std::to_string(cols) +
               ": this layout does not take that shape");
  std::vector<uint16_t> weights = zeroed_bf16(rows * cols);
  // Reads straight into the 16-bit storage viewed as bytes, two per weight: 128 x 32 gives 4096
  // weights and 8192 bytes.
  if (auto e = read_file_at(found->file->path, found->tensor->offset,
                            std::span<uint8_t>(reinterpret_cast<uint8_t*>(weights.data()), weights.size() * 2)))
    return err(e->text());
  std::optional<PackedMatrix> packed;
  try {
    packed = layout == Layout::mma12 ? pack_mma12(weights, rows, cols) : pack_mma(weights, rows, cols);
  } catch (const PackFault&) {
    packed.reset();
  }
  if (!packed) return err(embedding_mismatch_error());
  EmbeddingFile file;
  std::string& embed = file.embed;
  embed = "{\"layout\":\"";
  std::string dims = "[" + std::to_string(rows) + "," + std::to_string(cols) + "]";
  // The result's own flag, not the requested layout, picks the member names and the text. Just the
  // low byte of h0 goes into "hb", so 0x1234 would be written as 52.
  if (packed->mma12) {
    file.members.push_back({"embed.pelk_data", "U8", std::move(packed->data)});
    file.members.push_back({"embed.pelk_exc", "I32", std::move(packed->second)});
    file.members.push_back({"embed.pelk_exc_base", "I32", words_bytes(packed->third)});
    embed += "mma12\",\"shape\":" + dims + ",\"hb\":" + std::to_string(packed->h0 & 0xFF) + "}";
  } else {
    file.members.push_back({"embed.pelk_data", "U8", std::move(packed->data)});
    file.members.push_back({"embed.pelk_blocks", "U8", std::move(packed->second)});
    file.members.push_back({"embed.pelk_block_base", "I32", words_bytes(packed->third)});
    embed += "mma\",\"shape\":" + dims + ",\"tiers\":[" + std::to_string(packed->h0) + "," +
             std::to_string(packed->h1) + "," + std::to_string(packed->h2) + "]}";
  }
  return file;
}

std::optional<std::string> write_embedding_file(const std::string& out_dir, const EmbeddingFile& file) {
  return write_safetensors(join_dir(out_dir, "engine.safetensors"),
                           {{"format", "pelk-engine-v1"}, {"embed", file.embed}}, member_out_tensors(file.members));
}

}  // namespace

std::optional<std::string> write_engine_embedding(const std::string& model_dir, const std::string& out_dir,
                                                  Layout layout) {
  auto file = pack_embedding_file(model_dir, layout);
  if (!file) return file.error();
  return write_embedding_file(out_dir, *file);
}

Result<std::optional<std::string>, std::string> driver_plan_text(const FamilyPlan& family, Layout layout) {
  const bool block = uint8_t(layout) >= 3 && uint8_t(layout) <= 7;
  // plan_text may be an empty std::function, as in a default FamilyPlan, and calling that would
  // throw. Having no text is a success and differs from the maker's error.
  if ((block || (layout == Layout::mma && family.gemma4)) && family.plan_text) return family.plan_text();
  return std::optional<std::string>();
}

// Takes the same two steps as a real save, driver_plan_text and then plan_for_save, without
// writing anything. A change to how pack_model chooses its plan has to be made here too.
Result<Plan, std::string> driver_plan(const std::string& model_dir, const Checkpoint& checkpoint, Layout layout,
                                      const FamilyPlan& family) {
  const std::string config_path = join_dir(model_dir, "config.json");
  auto config_text = read_file(config_path);
  if (!config_text) return err(path_error(config_path, os_error(config_text.error().err)).text());
  JsonParse config = parse_json(*config_text);
  if (!config.ok()) return err(config_path + ": " + config.error);
  auto text = driver_plan_text(family, layout);
  if (!text) return err(text.error());
  auto plan = plan_for_save(config.value, checkpoint, layout, *text);
  if (!plan) return err(plan.error().text());
  return std::move(*plan);
}

std::optional<std::string> pack_model(const SnapshotRecord& snapshot, const std::string& out_dir, Layout layout,
                                      const FamilyPlan& family, const SaveSettings& settings) {
  // Stage 1: the family (Gemma 4 or not) comes with `family`.
  const bool embedding = !family.gemma4 && has_embedding_step(layout);

  // Stage 2: a save already there.
  struct stat st {};
  if (::lstat(join_dir(out_dir, "pelk.json").c_str(), &st) == 0) {  // any kind of file under that name
    if (!refuse_old_save(out_dir)) {
      ::unlink(join_dir(out_dir, kPackingMarker).c_str());  // left by a packing cut just after its commit
      // The standing save is kept, but its engine.safetensors is packed again from the snapshot on
      // each such call.
      if (!embedding) return std::nullopt;
      return write_engine_embedding(snapshot.dir, out_dir, layout);
    }
    if (auto e = clear_old_save(out_dir)) return e;
  }

  // Stage 3: a plan text for the block layouts, and for a Gemma 4 model in mma.
  auto made = driver_plan_text(family, layout);
  if (!made) return made.error();
  std::optional<std::string> plan = std::move(*made);

  // Stages 4-5: the save; engine.safetensors is written before the manifest commits it.
  // The embedding is packed on a thread of its own while the parts are packed, and written
  // once they are; a thread that cannot be started leaves the work to the writing.
  SaveSettings run = settings;
  using Packed = Result<EmbeddingFile, std::string>;
  std::optional<ScopedThread<Packed>> packing;
  if (embedding) {
    try {
      packing.emplace("pelk-embed", kPackingThreadPanicked, [&] { return pack_embedding_file(snapshot.dir, layout); });
    } catch (const std::system_error&) {
      packing.reset();
    }
    // Captures locals by reference, which holds because save_packed calls it before pack_model
    // returns. The preset error remains if join yields nothing; if no thread was started, the
    // packing happens here instead.
    run.before_manifest = [&]() -> std::optional<LibError> {
      Packed file = err(std::string(kPackingThreadPanicked));
      if (!packing) {
        file = pack_embedding_file(snapshot.dir, layout);
      } else if (auto joined = packing->join()) {
        file = std::move(*joined);
      }
      // An error here makes save_packed return before the manifest is written, so the target stays
      // marked as unfinished.
      if (!file) return invalid_data(file.error());
      if (auto e = write_embedding_file(out_dir, *file)) return invalid_data(*e);
      return std::nullopt;
    };
  }
  // The Gemma 4 tags need both the family and a plan text; without the text, a Gemma 4 model in
  // mma gets the ordinary mma tags.
  if (auto e = save_packed(out_dir, snapshot, layout, plan, save_tags(layout, family.gemma4 && plan.has_value()), run))
    return e->text();
  return std::nullopt;
}

}  // namespace pelk
