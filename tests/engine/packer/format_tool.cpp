// A command-line face of the format library for the Python differential tests.
// Every command prints "ok" or "error" on the first line, then its payload.
//
//   format_tool json-parse [pretty N]      stdin: JSON text; prints compact (or indented) form
//   format_tool st-header PATH             the header as JSON
//   format_tool st-write PATH [shard]      stdin: {"metadata":[[k,v]],"tensors":[{name,dtype,shape,file}]}
//   format_tool ck-list DIR                the checkpoint's files, tensors and block size
//   format_tool ck-bf16 DIR NAME COUNT OUT read_tensor_bf16 into the raw file OUT
//   format_tool config DIR                 ModelConfig as JSON
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "base/fs.h"
#include "packer/checkpoint.h"
#include "packer/fp8.h"
#include "packer/json.h"
#include "packer/safetensors.h"
#include "packer/weights_config.h"

namespace pelk {
namespace {

// Both outcomes return 0, so a caller tells them apart by the first line; exit code 2 is left to
// `run` for bad usage. The counts 3 and 6 are the lengths of "ok\n" and "error\n". The payload
// goes out by its size with no newline added, so zero bytes inside it survive.
int reply(bool ok, const std::string& payload) {
  std::fwrite(ok ? "ok\n" : "error\n", 1, ok ? 3 : 6, stdout);
  std::fwrite(payload.data(), 1, payload.size(), stdout);
  return 0;
}

// Stream buffer iterators skip no whitespace, so the parser gets the text with its blanks and line
// ends.
std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

JsonValue u64_array(const std::vector<uint64_t>& values) {
  JsonValue a = json_array();
  for (uint64_t v : values) a.push(json_number(v));
  return a;
}

// Children are filled in place through the references that `add` and `push` return. Each one is
// finished before its parent gets another member, so nothing here relies on a reference outliving
// a later `add`; keep that order when adding fields.
JsonValue file_json(const SafetensorsFile& f) {
  JsonValue out = json_object();
  out.add("path", json_string(f.path));
  out.add("data_start", json_number(f.data_start));
  JsonValue& tensors = out.add("tensors", json_array());
  for (const SafetensorsTensor& t : f.tensors) {
    JsonValue& e = tensors.push(json_object());
    e.add("name", json_string(t.name));
    e.add("dtype", json_string(t.dtype));
    e.add("shape", u64_array(t.shape));
    e.add("offset", json_number(t.offset));
    e.add("length", json_number(t.length));
  }
  // Written as a list of [key, value] pairs, not an object, which keeps the order of `f.metadata`
  // and matches the form `st_write` reads.
  JsonValue& metadata = out.add("metadata", json_array());
  for (const auto& [k, v] : f.metadata) {
    JsonValue& pair = metadata.push(json_array());
    pair.push(json_string(k));
    pair.push(json_string(v));
  }
  return out;
}

// The indent N is argv[3], so "pretty" without a number leaves argc at 3 and gives the compact
// form.
int json_parse(int argc, char** argv) {
  JsonParse p = parse_json(read_stdin());
  if (!p.ok()) return reply(false, p.error);
  if (argc >= 4 && std::string(argv[2]) == "pretty") return reply(true, write_json_pretty(p.value, std::stoul(argv[3])));
  return reply(true, json_to_string(p.value));
}

// The spec must have "tensors", with name, dtype, shape and file in each entry; only "metadata"
// may be left out. "file" is the path of a file whose whole content becomes the tensor's bytes.
// All inputs are read before any output is written, so an unreadable one ends the command first.
int st_write(const std::string& path, bool shard) {
  JsonParse spec = parse_json(read_stdin());
  if (!spec.ok()) return reply(false, spec.error);
  std::vector<std::pair<std::string, std::string>> metadata;
  if (const JsonValue* m = json_get(spec.value, "metadata")) {
    for (const JsonValue& pair : m->items) metadata.emplace_back(pair.items.at(0).text, pair.items.at(1).text);
  }
  std::vector<SavedTensor> tensors;
  for (const JsonValue& t : json_get(spec.value, "tensors")->items) {
    auto bytes = read_file(json_get(t, "file")->text);
    if (!bytes) return reply(false, bytes.error().text());
    tensors.push_back(SavedTensor{json_get(t, "name")->text, *json_as_u64_list(*json_get(t, "shape")),
                                  std::vector<uint8_t>(bytes->begin(), bytes->end()), std::nullopt,
                                  json_get(t, "dtype")->text});
  }
  // The shard writer takes no metadata, so pairs given in the spec do not reach it.
  if (shard) {
    if (auto e = write_safetensors_shard(path, tensors)) return reply(false, e->message);
    return reply(true, "");
  }
  // Built once `tensors` is complete, so its growth cannot move anything a TensorRef may point at.
  std::vector<TensorRef> refs;
  for (const SavedTensor& t : tensors) refs.push_back(TensorRef{t.shape, t.name, t.dtype, t.data});
  if (auto e = write_safetensors(path, metadata, refs)) return reply(false, *e);
  return reply(true, "");
}

int ck_list(const std::string& dir) {
  auto ck = open_checkpoint(dir);
  if (!ck) return reply(false, ck.error().message);
  JsonValue out = json_object();
  JsonValue& files = out.add("files", json_array());
  for (const SafetensorsFile& f : ck->files) files.push(file_json(f));
  // The key is left out when the checkpoint has no block size, so its absence is the answer.
  if (ck->block_size) out.add("block_size", u64_array({ck->block_size->first, ck->block_size->second}));
  return reply(true, json_to_string(out));
}

// `count` is in 16-bit elements, not bytes: 1024 gives a 2048-byte file. A failed read returns
// before the output file is touched.
int ck_bf16(const std::string& dir, const std::string& name, size_t count, const std::string& out_path) {
  auto ck = open_checkpoint(dir);
  if (!ck) return reply(false, ck.error().message);
  std::vector<uint16_t> out(count);
  if (auto e = read_tensor_bf16(*ck, name, out)) return reply(false, e->message);
  if (auto e = write_file_atomic(out_path, std::string_view(reinterpret_cast<const char*>(out.data()), count * 2))) {
    return reply(false, e->text());
  }
  return reply(true, "");
}

int config(const std::string& dir) {
  auto c = read_config(dir);
  if (!c) return reply(false, c.error());
  JsonValue out = json_object();
  JsonValue& eos = out.add("eos_token_ids", json_array());
  for (int64_t id : c->eos_token_ids) eos.push(json_number_i64(id));
  out.add("hidden_size", json_number(c->hidden_size));
  out.add("num_hidden_layers", json_number(c->num_hidden_layers));
  out.add("num_attention_heads", json_number(c->num_attention_heads));
  out.add("num_key_value_heads", json_number(c->num_key_value_heads));
  out.add("head_dim", json_number(c->head_dim));
  out.add("intermediate_size", json_number(c->intermediate_size));
  out.add("vocab_size", json_number(c->vocab_size));
  char num[64];
  // Seventeen significant digits bring any finite double back exactly.
  std::snprintf(num, sizeof num, "%.17g", c->rope_theta);
  out.add("rope_theta", json_number_text(num));
  // Nine digits are enough for a single-precision value: 1e-6f prints as 9.99999997e-07, which
  // reads back to the same float.
  std::snprintf(num, sizeof num, "%.9g", static_cast<double>(c->rms_norm_eps));
  out.add("rms_norm_eps", json_number_text(num));
  out.add("max_position_embeddings", json_number(c->max_position_embeddings));
  out.add("tie_word_embeddings", json_bool(c->tie_word_embeddings));
  return reply(true, json_to_string(out));
}

// argc counts the program and the command, so `ck-bf16` with its four operands needs 6. A known
// command with the wrong number of operands matches no branch and ends at the unknown-command
// message with code 2.
int run(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "json-parse") return json_parse(argc, argv);
  if (cmd == "st-header" && argc == 3) {
    auto f = read_safetensors_header(argv[2]);
    return f ? reply(true, json_to_string(file_json(*f))) : reply(false, f.error().message);
  }
  if (cmd == "st-write" && argc >= 3) return st_write(argv[2], argc >= 4 && std::string(argv[3]) == "shard");
  if (cmd == "ck-list" && argc == 3) return ck_list(argv[2]);
  if (cmd == "ck-bf16" && argc == 6) return ck_bf16(argv[2], argv[3], std::stoull(argv[4]), argv[5]);
  if (cmd == "config" && argc == 3) return config(argv[2]);
  std::fprintf(stderr, "format_tool: unknown command\n");
  return 2;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) { return pelk::run(argc, argv); }
