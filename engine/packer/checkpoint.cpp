/*
 * Opening lists the shards, parses their headers and enters every tensor name into one hash index
 * of file number and tensor number. Lookups go through that index and give back pointers into the
 * Checkpoint's own vectors, so it must outlive them and its files must not change meanwhile. Reads
 * take path, offset and length from the entry found and go to disk again.
 */
#include "packer/checkpoint.h"

#include <sys/stat.h>

#include <cstring>

#include "base/fs.h"
#include "packer/json.h"

namespace pelk {

namespace {

// config.json's quantization_config.weight_block_size when it is two non-zero
// unsigned integers; every other case (no file, bad JSON, other shapes) gives none.
std::optional<std::pair<uint64_t, uint64_t>> read_block_size(const std::string& dir) {
  auto text = read_file(join_path(dir, "config.json"));
  if (!text) return std::nullopt;
  JsonParse config = parse_json(*text);
  if (!config.ok()) return std::nullopt;
  const JsonValue* quant = json_get(config.value, "quantization_config");
  if (!quant || !quant->is_object()) return std::nullopt;
  const JsonValue* block = json_get(*quant, "weight_block_size");
  if (!block) return std::nullopt;
  std::optional<std::vector<uint64_t>> dims = json_as_u64_list(*block);
  // A zero side is refused here because the block counts are later found by dividing by these
  // numbers.
  if (!dims || dims->size() != 2 || (*dims)[0] == 0 || (*dims)[1] == 0) return std::nullopt;
  return std::make_pair((*dims)[0], (*dims)[1]);
}

}  // namespace

Result<Checkpoint, LibError> open_checkpoint(const std::string& dir) {
  Checkpoint ck;
  ck.dir = dir;
  std::vector<std::string> shards;

  const std::string index_path = join_path(dir, "model.safetensors.index.json");
  struct stat st {};
  // The index decides the layout: when it exists but cannot be read or parsed, the open fails
  // rather than trying the single-file name.
  if (::stat(index_path.c_str(), &st) == 0) {
    auto text = read_file(index_path);
    if (!text) return err(path_error(index_path, os_error(text.error().err)));
    JsonParse index = parse_json(*text);
    if (!index.ok()) return err(invalid_data(index_path + ": " + index.error));
    const JsonValue* map = json_get(index.value, "weight_map");
    if (!map || !map->is_object()) return err(invalid_data(index_path + ": no weight_map"));
    ck.weight_map.emplace();
    for (const JsonMember& m : map->pairs) {
      const std::string* shard = json_as_str(m.value);
      // The name is joined to dir below, so one with a slash, or "..", could lead out of the model
      // directory.
      if (!shard || shard->empty() || shard->find('/') != std::string::npos || *shard == "..") {
        return err(invalid_data(index_path + ": a shard not a file of its directory"));
      }
      bool known = false;
      // Many tensors share a shard, and each shard is opened once, in order of first mention:
      // entries naming a, b, a give shards a, b, while weight_map keeps all three pairs.
      for (const std::string& s : shards) known = known || s == *shard;
      if (!known) shards.push_back(*shard);
      ck.weight_map->emplace_back(m.key, *shard);
    }
  } else {
    shards.push_back("model.safetensors");
  }

  // Having no block size does not fail the open; fp8_block_scales refuses later, when an FP8
  // weight needs it.
  ck.block_size = read_block_size(dir);

  for (const std::string& shard : shards) {
    const std::string path = join_path(dir, shard);
    auto file = read_safetensors_header(path);
    if (!file) return err(std::move(file.error()));
    // Taken before the push_back below, so it equals the position this file is about to get in
    // ck.files.
    const uint32_t file_number = static_cast<uint32_t>(ck.files.size());
    for (size_t t = 0; t < file->tensors.size(); ++t) {
      // try_emplace leaves an entry that is already there alone, so a repeated name shows as not
      // fresh and ends the open; no tensor silently hides another.
      auto [it, fresh] = ck.index.try_emplace(file->tensors[t].name, TensorLocation{file_number, static_cast<uint32_t>(t)});
      if (!fresh) return err(invalid_data(path + ": " + file->tensors[t].name + ", in two of the shards"));
    }
    ck.files.push_back(std::move(file.value()));
  }
  return ck;
}

std::optional<FoundTensor> find_tensor(const Checkpoint& ck, std::string_view name) {
  auto it = ck.index.find(name);
  if (it == ck.index.end()) return std::nullopt;
  const SafetensorsFile& file = ck.files[it->second.file];
  return FoundTensor{&file, &file.tensors[it->second.tensor]};
}

Result<std::vector<uint8_t>, LibError> read_tensor_bytes(const Checkpoint& ck, std::string_view name) {
  std::optional<FoundTensor> found = find_tensor(ck, name);
  if (!found) return err(not_found(ck.dir + ": no tensor " + std::string(name)));
  return read_file_range(found->file->path, found->tensor->offset, found->tensor->length);
}

Result<std::vector<uint8_t>, std::string> read_tensor_f32(const Checkpoint& ck, std::string_view name) {
  std::optional<FoundTensor> found = find_tensor(ck, name);
  if (!found) return err("no tensor " + std::string(name));
  auto bytes = read_tensor_bytes(ck, name);
  if (!bytes) return err(std::string(name) + ": " + bytes.error().message);
  const std::string& dtype = found->tensor->dtype;
  if (dtype == "F32") return std::move(bytes.value());
  if (dtype == "BF16") {
    const std::vector<uint8_t>& in = *bytes;
    // The buffer starts zeroed, so the loop writes just the upper two bytes of each value: stored
    // 80 3F becomes 00 00 80 3F, which is 1.0f.
    std::vector<uint8_t> out((in.size() / 2) * 4);
    for (size_t i = 0; i + 1 < in.size(); i += 2) {
      // bf16 is the upper half of an f32: little-endian bytes 0, 0, lo, hi.
      out[2 * i + 2] = in[i];
      out[2 * i + 3] = in[i + 1];
    }
    return out;
  }
  return err(std::string(name) + " is " + dtype + ", where F32 or BF16 is wanted");
}

bool is_checkpoint_file(std::string_view name) {
  if (name == "model.safetensors.index.json") return true;
  constexpr std::string_view prefix = "model", suffix = ".safetensors";
  // "model.safetensors" itself passes with nothing between prefix and suffix, 5 + 12 characters.
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

std::vector<std::string> all_shard_tensors(const Checkpoint& ck) {
  std::vector<std::string> names;
  for (const SafetensorsFile& f : ck.files) {
    for (const SafetensorsTensor& t : f.tensors) names.push_back(t.name);
  }
  return names;
}

// Open refuses repeated names, so for an opened checkpoint this also equals the size of ck.index.
size_t count_shard_tensors(const Checkpoint& ck) {
  size_t n = 0;
  for (const SafetensorsFile& f : ck.files) n += f.tensors.size();
  return n;
}

}  // namespace pelk
