// Reads {"cases": [...]} from standard input and writes one JSON result per case. Floats travel
// as their bit patterns (f32 as u32, f64 as u64) so that both sides see the same values.
#include <bit>
#include <cstdint>
#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sampler.h"

using nlohmann::json;

namespace {

// Replays scripted sampler calls so that another implementation's results can be compared bit for
// bit. Each case builds one sampler state from its settings and context, then runs its operations
// in order on that state. The output line holds the operations' results and the final generator
// words and recorded count, so a difference in draws shows even where the tokens agree.
float f32(const json& j) { return std::bit_cast<float>(j.get<uint32_t>()); }

std::vector<float> row_of(const json& j) {
  std::vector<float> row;
  for (const auto& x : j) row.push_back(f32(x));
  return row;
}

std::vector<pelk::TokenCandidate> candidates_of(const json& j) {
  std::vector<pelk::TokenCandidate> c;
  for (const auto& x : j) c.push_back({x[0].get<uint32_t>(), f32(x[1])});
  return c;
}

// The settings keys must all be present, since indexing a const json object with a missing key is
// undefined; only held_back and the logprobs candidates have defaults. Operations share the state,
// so reordering them can change later results.
json run_case(const json& c) {
  const json& s = c["settings"];
  pelk::SamplingPart part;
  for (const auto& b : s["logit_bias"]) part.logit_bias.emplace_back(b[0].get<uint32_t>(), f32(b[1]));
  part.allowed_token_ids = s["allowed_token_ids"].get<std::vector<uint32_t>>();
  part.top_k = s["top_k"];
  part.min_tokens = s["min_tokens"];
  part.seed = s["seed"];
  part.temperature = f32(s["temperature"]);
  part.top_p = f32(s["top_p"]);
  part.min_p = f32(s["min_p"]);
  part.repetition_penalty = f32(s["repetition_penalty"]);
  part.presence_penalty = f32(s["presence_penalty"]);
  part.frequency_penalty = f32(s["frequency_penalty"]);
  auto context = c["context"].get<std::vector<uint32_t>>();
  pelk::SamplerState state = pelk::count_context_tokens(std::move(part), context);
  state.held_back = c.value("held_back", std::vector<uint32_t>{});

  json results = json::array();
  for (const auto& op : c["ops"]) {
    const std::string kind = op["op"];
    if (kind == "token") {
      results.push_back(pelk::sample_token(state, row_of(op["row"])));
    } else if (kind == "params") {
      auto cands = candidates_of(op["cands"]);
      // The total travels as bits because JSON numbers cannot express infinity.
      auto t = pelk::sample_with_params(state, cands, op["nucleus"], std::bit_cast<double>(op["total"].get<uint64_t>()));
      // A null means the candidates were declined, which keeps results aligned with the
      // operations.
      results.push_back(t ? json(*t) : json(nullptr));
    } else if (kind == "draft") {
      auto [t, accepted] = pelk::sample_probabilities(state, row_of(op["row"]), op["draft"]);
      results.push_back(json::array({t, accepted}));
    } else if (kind == "logprobs") {
      auto cands = candidates_of(op.value("cands", json::array()));
      auto lp = pelk::row_logprobs(row_of(op["row"]), op["token"], op["n"], cands);
      json top = json::array();
      // Log-probabilities may be -infinity, so they too leave as bits.
      for (auto [id, p] : lp.top) top.push_back(json::array({id, std::bit_cast<uint64_t>(p)}));
      results.push_back(json::array({std::bit_cast<uint64_t>(lp.logprob), top}));
    }
  }
  return json{{"results", results},
              {"generator", json::array({state.generator[0], state.generator[1], state.generator[2], state.generator[3]})},
              {"recorded", state.recorded}};
}

}  // namespace

int main() {
  json input = json::parse(std::cin);
  // Each case takes one line, in input order, so a reader can pair them by position.
  for (const auto& c : input["cases"]) std::cout << run_case(c).dump() << "\n";
  return 0;
}
