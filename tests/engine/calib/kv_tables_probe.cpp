// Makes a model folder's KV tables with the store's table maker and the dense calibration on the
// device, then builds the dense engine with them. Prints one JSON object: the calibration's status
// texts, the two calibration sequences (ids and kind spans, made again by the same corpus steps),
// and the tables' path and the lossless KV cache the engine built, or the maker's error (exit
// code 3). Used by the end-to-end tests, which check the tables against transformers on the CPU.
//
//   kv_tables_probe DIR POSITIONS
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "calib/calib.h"
#include "hub/store.h"
#include "models/dense/engine.h"
#include "packer/safetensors.h"
#include "server/server.h"
#include "ui/status_line.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// The sequences calibration runs, made by the same steps it takes.
Result<json, std::string> sequences_of(const fs::path& folder, uint64_t span) {
  TokenizerLoad tok = Tokenizer::from_file((folder / "tokenizer.json").string());
  if (!tok.ok()) return err(tok.error);
  auto chat = Chat::load(folder.string());
  if (!chat) return err(chat.error());
  auto config = read_config(folder.string());
  if (!config) return err(config.error());
  auto docs = tokenize_corpus(split_corpus(inflate_corpus()), *tok.tokenizer, chat->has_value() ? &**chat : nullptr);
  if (!docs) return err(docs.error());
  json out = json::array();
  for (const CalibSequence& s : weave_sequences(*docs, calibration_length(span, config->max_position_embeddings))) {
    json spans = json::array();
    for (const KindSpan& k : s.spans) spans.push_back({k.kind, k.first, k.end});
    out.push_back({{"ids", s.ids}, {"spans", spans}});
  }
  return out;
}

Result<LoadedKvTables, std::string> load_tables(const fs::path& path) {
  auto info = read_kv_tables_file(path.string());
  if (!info) return err(info.error());
  auto header = read_safetensors_header(path.string());
  if (!header) return err(header.error().text());
  LoadedKvTables t;
  std::ifstream in(path, std::ios::binary);
  for (const SafetensorsTensor& tensor : header->tensors) {
    if (tensor.name != "k" && tensor.name != "v") continue;
    std::vector<uint8_t>& bytes = tensor.name == "k" ? t.k : t.v;
    bytes.resize(tensor.length);
    in.seekg(static_cast<std::streamoff>(tensor.offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  if (!in) return err(path.string() + ": unreadable");
  t.worst_chunks_per_layer_leaf = info->worst_chunks_per_layer_leaf;
  t.layers = info->shape[0];
  t.heads = info->shape[1];
  t.channels = info->shape[2];
  t.positions = info->positions;
  t.bay = static_cast<uint64_t>(info->bay);
  t.hard = info->hard;
  t.model = info->model;
  return t;
}

int run(int argc, char** argv) {
  if (argc < 3) return fail("usage: kv_tables_probe DIR POSITIONS");
  const fs::path folder = argv[1];
  const uint64_t positions = std::stoull(argv[2]);
  const std::string model = folder.filename().string();

  json texts = json::array();
  const KvCalibrator calibrate = dense_kv_calibrator(0);
  KvCalibrator recording = [&](const fs::path& f, std::string_view m, uint64_t span,
                               const std::function<void(std::string_view)>& status) {
    return calibrate(f, m, span, [&](std::string_view text) {
      texts.push_back(std::string(text));
      status(text);
    });
  };
  StatusLine status;  // off: only the permanent lines reach standard error
  auto made = make_kv_tables(folder, model, positions, status, recording);
  auto span = kv_table_span(positions);
  if (!span) return fail(span.error());
  auto sequences = sequences_of(folder, *span);
  if (!sequences) return fail(sequences.error());
  json out = {{"status", texts}, {"sequences", *sequences}};
  if (!made) {
    out["error"] = made.error().message;
    std::printf("%s\n", out.dump().c_str());
    return 3;
  }
  out["tables"] = made->string();

  auto tables = load_tables(*made);
  if (!tables) return fail(tables.error());
  DenseOptions options;
  options.ctx = 64;
  options.rows = 64;
  auto engine = make_dense_engine(folder.string(), options, std::move(*tables));
  if (!engine) return fail(engine.error());
  const LosslessKvCache& kv = engine->kv;
  out["cache"] = {{"slots", kv.slots},
                  {"leaf_bytes", kv.leaf_bytes},
                  {"bay", kv.bay},
                  {"store_chunks", kv.store_chunks},
                  {"second_lumps", kv.second_lumps},
                  {"table_positions", kv.table_positions},
                  {"context_limit", dense_engine_context_limit(*engine)}};

  // A short greedy reply through the cache: its keys and values are stored with the tables' bases,
  // and the engine's own loop fails when one of them did not stay exact.
  std::vector<uint32_t> prompt = (*sequences)[0]["ids"];
  prompt.resize(std::min<size_t>(prompt.size(), 40));
  SamplingParams params;
  params.sampling.temperature = 0;
  params.max_tokens = 8;
  params.ignore_eos = true;
  auto reply = engine->serve_requests(prompt, params, [](uint32_t) { return true; });
  if (!reply) return fail(reply.error());
  out["prompt"] = prompt;
  out["reply"] = reply->tokens;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) { return pelk::run(argc, argv); }
