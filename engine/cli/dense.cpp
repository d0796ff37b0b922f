/*
 * Turns a model argument into a ready dense engine and the record the server shares. The load runs
 * in a fixed order, since each step feeds the next: the GPU is found, the pack is prepared for it,
 * the KV tables are read, and the engine is built from both. The tokenizer, chat template and
 * generation defaults then come from the same pack directory. Each failing step returns its error
 * at once, so a model is handed back only when complete.
 */
#include "cli/dense.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "cli/advice.h"
#include "cli/chat.h"
#include "cli/command_options.h"
#include "cli/machine.h"
#include "cli/prepare.h"
#include "hub/store.h"
#include "packer/safetensors.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

// A float turned to a signed 64-bit count: truncated, saturating, NaN 0.
int64_t saturating_i64(double v) {
  // NaN must go first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(v)) return 0;
  // As a double this constant rounds up to 2^63, one past the largest int64_t, so `>=` stops the
  // first value the cast could not hold.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

Result<uint64_t, UserError> users_option(const std::vector<Opt>& options, bool ask_users) {
  // Without `ask_users` the options are not looked at, so a --users among them is neither read nor
  // judged here.
  if (!ask_users) return uint64_t{1};
  auto users = count_option(options, "users");
  if (!users) return err(users.error());
  return users->value_or(4);
}

Result<LoadedKvTables, std::string> read_kv_tables(const std::string& path) {
  auto info = read_kv_tables_file(path);
  if (!info) return err(std::move(info.error()));
  auto header = read_safetensors_header(path);
  if (!header) return err(header.error().text());
  // Both point into `header->tensors`, so `header` must stay alive and unchanged until the two
  // ranges are read. The first tensor of each name wins.
  const SafetensorsTensor *k = nullptr, *v = nullptr;
  for (const auto& t : header->tensors) {
    if (t.name == "k" && !k) k = &t;
    if (t.name == "v" && !v) v = &t;
  }
  // With both tensors absent the message names k alone.
  if (!k || !v) return err(path + (k ? ": no v" : ": no k"));
  LoadedKvTables tables;
  auto kb = read_file_range(path, k->offset, k->length);
  if (!kb) return err(kb.error().text());
  auto vb = read_file_range(path, v->offset, v->length);
  if (!vb) return err(vb.error().text());
  tables.k = std::move(*kb);
  tables.v = std::move(*vb);
  tables.worst_chunks_per_layer_leaf = info->worst_chunks_per_layer_leaf;
  tables.layers = info->shape[0];
  tables.heads = info->shape[1];
  tables.channels = info->shape[2];
  tables.positions = info->positions;
  // The cache takes no negative bay; such a file is the calibration's fault, read as 0.
  tables.bay = static_cast<uint64_t>(std::max<int64_t>(saturating_i64(info->bay), 0));
  tables.hard = info->hard;
  tables.model = info->model;
  return tables;
}

Result<std::optional<float>, UserError> temperature_option(const std::vector<Opt>& options) {
  return temperature_value(options);
}

Result<DenseModel, UserError> load_dense_engine(const Args& args, const LoadSettings& settings, StatusLine& status) {
  const bool ask_users = settings.users.has_value();
  const uint64_t users = settings.users.value_or(1);
  // Taken before the pack is prepared, so the time in the "Ready in" line includes that work.
  const auto start = std::chrono::steady_clock::now();
  auto gpu = find_gpu();
  if (!gpu) return err(gpu.error());
  auto model_arg = positional_arg(args.positionals, 1, "MODEL");
  if (!model_arg) return err(UserError::with_hint(model_arg.error(), "", 1));
  const std::string base = base_name(*model_arg);

  auto pack = prepare_dense_pack(args, settings, *gpu, status, true);
  if (!pack) return err(pack.error());
  status.show("Loading " + base + " onto the GPU...");

  // These sizes serve only the advice given when the tables or the engine fail.
  const PlanBytes plan{pack->weights, pack->kv, pack->workspace, pack->context};
  // A tables path named by the pack takes precedence over the file in its directory.
  fs::path tables_path = pack->kv_tables.empty() ? pack->pack_dir / "kv-tables.safetensors" : pack->kv_tables;
  auto tables = read_kv_tables(tables_path.string());
  if (!tables) return err(engine_start_advice(tables.error(), base, plan, gpu->free_memory));

  DenseOptions options;
  options.ctx = pack->context;
  options.rows = pack->chunk;
  // The context is per user and the positions are the total: 4 users at 8,192 tokens ask for
  // 32,768. Without --users both this and `sequences` are 0, though `users` is 1.
  options.positions = ask_users ? users * pack->context : 0;
  options.sequences = ask_users ? users : 0;
  options.device = gpu->ordinal;
  options.graphs = true;
  auto built = make_dense_engine(pack->pack_dir.string(), options, std::move(*tables));
  if (!built) return err(engine_start_advice(built.error(), base, plan, gpu->free_memory));

  DenseModel model;
  model.engine = std::make_unique<DenseEngine>(std::move(*built));
  auto tokenizer = load_tokenizer(pack->pack_dir.string());
  if (!tokenizer) return err(UserError::make(tokenizer.error()));
  model.tokenizer = std::move(*tokenizer);
  auto chat = Chat::load(pack->pack_dir.string());
  if (!chat) return err(UserError::make(chat.error()));
  // A load that succeeds with no template is not an error: `model.chat` stays null.
  if (*chat) model.chat = std::make_shared<const Chat>(std::move(**chat));

  model.defaults = read_generation_defaults(pack->pack_dir);
  // Applied after the pack's defaults are read, so --temp wins over them.
  if (settings.temperature) model.defaults.temperature = *settings.temperature;
  model.base = base;
  model.users = users;
  // Taken from the built engine rather than from the context asked for in `options`.
  model.context = model.engine->context_limit();

  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string users_text = ask_users ? ", " + std::to_string(users) + " users at once" : "";
  // Without the rotary tables, which grow with the context, as the family road says it.
  const DenseWeights& w = model.engine->weights;
  const uint64_t weight_bytes = w.device_bytes - w.rope_cos.bytes - w.rope_sin.bytes;
  status.println("Ready in " + format_duration(seconds) + ": " + base + " on the " + gpu->name + ", " +
                 gib_text(weight_bytes) + " of weights, " + std::to_string(model.context) +
                 " tokens of context" + users_text + ".");
  return model;
}

std::shared_ptr<const ServedModel> served_model(const DenseModel& model, const std::string& name) {
  auto served = std::make_shared<ServedModel>();
  // The chat and tokenizer are shared, not copied, so the record keeps them alive after `model` is
  // gone. It holds no reference to the engine.
  served->chat = model.chat;
  if (model.chat) served->template_text = model.chat->template_text;
  served->tokenizer = model.tokenizer;
  served->model_name = name;
  served->defaults = sampling_part(model.defaults);
  served->context_length = model.context;
  if (model.engine) served->longest_context = longest_dense_context(model.engine->weights.config);
  // The weights' own vocabulary size is preferred. Without an engine the tokenizer's stands in, so
  // `model.tokenizer` must then be set.
  served->vocab_size = model.engine ? model.engine->weights.config.vocab_size : model.tokenizer->vocab_size();
  return served;
}

}  // namespace pelk
