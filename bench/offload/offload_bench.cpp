// The GPU expert cache's placement on routing traces: for places P = k, 2k, E/4 and E/2, the share
// of selected experts found in places (statistic word 1 x 100 / word 0), the copies and bytes
// copied per token, beside a plain per-expert LRU of the same places and the offline optimum
// (evict the expert used furthest ahead) on the same trace, as ratios of copies. Then the plans of
// the host share (planning modes 1 to 3) with fixed costs: host pairs, copies and bytes copied per
// token, and the modelled step time max(copies x copy time (+ backlog), host pairs x pair time +
// overhead), beside the copy-only store and the plain LRU, whose steps are their copies' time.
//
// A trace is either generated (seeded; each layer has its own popularity order, experts drawn with
// a Zipf-like skew, and a share of each step's choices reused from the step before) or read from a
// file: one line per (layer, step), "layer step id id ...", the ids of every token of the step.
//
//   offload_bench [--experts E] [--k K] [--layers L] [--steps S] [--tokens T] [--skew A]
//                 [--reuse R] [--seed N] [--expert-bytes B] [--trace FILE]
//                 [--copy-us C] [--pair-us H] [--overhead-us O]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "offload/host_step.h"
#include "offload/place_table.h"

namespace {

using Step = std::vector<int64_t>;                  // the ids of every token of a step
using LayerTrace = std::vector<Step>;               // steps in order
using Trace = std::vector<LayerTrace>;              // per layer

struct Options {
  uint64_t experts = 128, k = 8, layers = 8, steps = 400, tokens = 1, seed = 1;
  double skew = 1.0, reuse = 0.3;
  uint64_t expert_bytes = 3 << 20;
  double copy_us = 250, pair_us = 50, overhead_us = 100;
  std::string trace;
};

Trace generate(const Options& o) {
  std::mt19937_64 rng(o.seed);
  std::vector<double> weights(o.experts);
  for (uint64_t i = 0; i < o.experts; ++i) weights[i] = 1.0 / std::pow(double(i + 1), o.skew);
  Trace trace(o.layers);
  for (auto& layer : trace) {
    std::vector<int64_t> order(o.experts);
    for (uint64_t i = 0; i < o.experts; ++i) order[i] = int64_t(i);
    std::shuffle(order.begin(), order.end(), rng);
    std::discrete_distribution<uint64_t> pick(weights.begin(), weights.end());
    std::bernoulli_distribution reuse(o.reuse);
    Step last;
    for (uint64_t s = 0; s < o.steps; ++s) {
      Step step;
      for (uint64_t t = 0; t < o.tokens; ++t) {
        std::vector<int64_t> chosen;
        while (chosen.size() < o.k) {
          int64_t id = !last.empty() && reuse(rng) ? last[rng() % last.size()] : order[pick(rng)];
          if (std::find(chosen.begin(), chosen.end(), id) == chosen.end()) chosen.push_back(id);
        }
        step.insert(step.end(), chosen.begin(), chosen.end());
      }
      layer.push_back(step);
      last = step;
    }
  }
  return trace;
}

Trace read_trace(const std::string& path, uint64_t& experts) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "offload_bench: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::map<uint64_t, std::map<uint64_t, Step>> rows;
  std::string line;
  int64_t most = -1;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    uint64_t layer, step;
    if (!(words >> layer >> step)) continue;
    Step& ids = rows[layer][step];
    for (int64_t id; words >> id;) ids.push_back(id), most = std::max(most, id);
  }
  experts = std::max<uint64_t>(experts, uint64_t(most + 1));
  Trace trace;
  for (auto& [layer, steps] : rows) {
    LayerTrace t;
    for (auto& [step, ids] : steps) t.push_back(ids);
    trace.push_back(std::move(t));
  }
  return trace;
}

struct Tally {
  uint64_t selected = 0, found = 0, copies = 0;
};

// The store's road: the step's distinct experts, in groups of P when there are more, each group
// placed in turn.
Tally run_store(const Trace& trace, uint64_t experts, uint64_t places) {
  Tally t;
  for (const LayerTrace& layer : trace) {
    pelk::PlaceTable table = pelk::new_place_table(experts, places);
    for (const Step& step : layer) {
      std::vector<uint16_t> distinct = pelk::distinct_experts(step, experts);
      t.selected += distinct.size();
      for (const auto& group : pelk::split_into_groups(table, distinct)) {
        auto placed = pelk::place_experts(table, group);
        if (!placed) {
          std::fprintf(stderr, "offload_bench: %s\n", placed.error().c_str());
          std::exit(1);
        }
        t.found += placed->found;
        t.copies += placed->copies.size();
      }
    }
  }
  return t;
}

// A per-expert LRU of P entries over each step's distinct experts in order.
Tally run_lru(const Trace& trace, uint64_t experts, uint64_t places) {
  Tally t;
  for (const LayerTrace& layer : trace) {
    std::list<uint16_t> order;  // most recent first
    std::unordered_map<uint16_t, std::list<uint16_t>::iterator> where;
    for (const Step& step : layer)
      for (uint16_t id : pelk::distinct_experts(step, experts)) {
        ++t.selected;
        if (auto it = where.find(id); it != where.end()) {
          ++t.found;
          order.erase(it->second);
        } else {
          ++t.copies;
          if (order.size() == places) {
            where.erase(order.back());
            order.pop_back();
          }
        }
        order.push_front(id);
        where[id] = order.begin();
      }
  }
  return t;
}

// The offline optimum over each layer's sequence of distinct experts: evict the expert whose next
// use is furthest ahead.
Tally run_optimum(const Trace& trace, uint64_t experts, uint64_t places) {
  Tally t;
  for (const LayerTrace& layer : trace) {
    std::vector<uint16_t> seq;
    for (const Step& step : layer)
      for (uint16_t id : pelk::distinct_experts(step, experts)) seq.push_back(id);
    std::vector<size_t> next_use(seq.size());
    std::vector<size_t> upcoming(experts, SIZE_MAX);
    for (size_t i = seq.size(); i-- > 0;) {
      next_use[i] = upcoming[seq[i]];
      upcoming[seq[i]] = i;
    }
    std::map<uint16_t, size_t> held;  // expert -> its next use
    for (size_t i = 0; i < seq.size(); ++i) {
      ++t.selected;
      if (held.count(seq[i])) {
        ++t.found;
      } else {
        ++t.copies;
        if (held.size() == places) {
          auto far = std::max_element(held.begin(), held.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
          held.erase(far);
        }
      }
      held[seq[i]] = next_use[i];
    }
  }
  return t;
}

struct PlanTally {
  uint64_t copies = 0, host_pairs = 0, steps = 0;
  double step_us = 0;
};

// The host share's plan of each step (one group of copy scale 1), its costs fixed.
PlanTally run_plan(const Trace& trace, uint64_t experts, uint64_t places, uint8_t mode, const Options& o) {
  PlanTally t;
  const pelk::PlanCosts costs{o.copy_us, o.overhead_us, o.pair_us, 0};
  for (const LayerTrace& layer : trace) {
    pelk::PlaceTable table = pelk::new_place_table(experts, places);
    std::vector<uint64_t> last_use(experts, 0);
    uint64_t step_no = 0;
    for (const Step& step : layer) {
      std::vector<uint64_t> pairs(experts, 0);
      for (int64_t id : step)
        if (id >= 0 && uint64_t(id) < experts) ++pairs[uint64_t(id)];
      std::vector<pelk::FetchGroup> groups{
          {&table, pelk::distinct_experts(step, experts), pairs, &last_use, ++step_no, 1.0}};
      auto records = pelk::choose_fetches(groups, pelk::PlanSettings{mode, 16, 4}, costs);
      if (!records) {
        std::fprintf(stderr, "offload_bench: %s\n", records.error().c_str());
        std::exit(1);
      }
      const pelk::FetchRecord& r = records->front();
      uint64_t host = 0;
      for (uint16_t e : r.host_experts) host += pairs[e];
      const double G = double(r.claim.copies.size()) * o.copy_us;
      const double H = host ? double(host) * o.pair_us + o.overhead_us : 0.0;
      t.copies += r.claim.copies.size();
      t.host_pairs += host;
      t.step_us += std::max(G, H);
      ++t.steps;
    }
  }
  return t;
}

uint64_t arg(int argc, char** argv, int& i) { return i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 0; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--experts") o.experts = arg(argc, argv, i);
    else if (a == "--k") o.k = arg(argc, argv, i);
    else if (a == "--layers") o.layers = arg(argc, argv, i);
    else if (a == "--steps") o.steps = arg(argc, argv, i);
    else if (a == "--tokens") o.tokens = arg(argc, argv, i);
    else if (a == "--seed") o.seed = arg(argc, argv, i);
    else if (a == "--expert-bytes") o.expert_bytes = arg(argc, argv, i);
    else if (a == "--skew" && i + 1 < argc) o.skew = std::atof(argv[++i]);
    else if (a == "--reuse" && i + 1 < argc) o.reuse = std::atof(argv[++i]);
    else if (a == "--trace" && i + 1 < argc) o.trace = argv[++i];
    else if (a == "--copy-us" && i + 1 < argc) o.copy_us = std::atof(argv[++i]);
    else if (a == "--pair-us" && i + 1 < argc) o.pair_us = std::atof(argv[++i]);
    else if (a == "--overhead-us" && i + 1 < argc) o.overhead_us = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "offload_bench: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (o.experts == 0 || o.k == 0 || o.k > o.experts || o.experts > 65536) {
    std::fprintf(stderr, "offload_bench: experts 1 to 65536 and k 1 to experts are wanted\n");
    return 2;
  }
  Trace trace = o.trace.empty() ? generate(o) : read_trace(o.trace, o.experts);
  uint64_t tokens = 0;
  for (const auto& layer : trace)
    for (const auto& step : layer) tokens += std::max<uint64_t>(step.size() / o.k, 1);
  tokens = std::max<uint64_t>(tokens / std::max<size_t>(trace.size(), 1), 1);
  std::printf("%zu layers, %llu experts, k %llu, %llu tokens a layer\n", trace.size(),
              (unsigned long long)o.experts, (unsigned long long)o.k, (unsigned long long)tokens);
  std::printf("%8s %10s %14s %14s %12s %12s\n", "places", "% found", "copies/token", "MiB/token", "vs LRU",
              "vs optimum");
  for (uint64_t places : {o.k, 2 * o.k, o.experts / 4, o.experts / 2}) {
    if (places == 0 || places > o.experts) continue;
    Tally store = run_store(trace, o.experts, places), lru = run_lru(trace, o.experts, places),
          best = run_optimum(trace, o.experts, places);
    double per_token = double(store.copies) / double(tokens * trace.size());
    std::printf("%8llu %10.2f %14.3f %14.3f %12.3f %12.3f\n", (unsigned long long)places,
                100.0 * double(store.found) / double(std::max<uint64_t>(store.selected, 1)), per_token,
                per_token * double(o.expert_bytes) / double(1 << 20),
                double(store.copies) / double(std::max<uint64_t>(lru.copies, 1)),
                double(store.copies) / double(std::max<uint64_t>(best.copies, 1)));
  }
  std::printf("\nthe host share's plans: a copy %.0f us, a host pair %.0f us, %.0f us a call\n", o.copy_us, o.pair_us,
              o.overhead_us);
  std::printf("%8s %14s %14s %14s %14s %12s\n", "places", "plan", "host/token", "copies/token", "MiB/token",
              "us/step");
  const double token_count = double(tokens * trace.size());
  for (uint64_t places : {o.k, 2 * o.k, o.experts / 4}) {
    if (places == 0 || places > o.experts) continue;
    auto row = [&](const char* name, double host, double copies, double step_us) {
      std::printf("%8llu %14s %14.3f %14.3f %14.3f %12.1f\n", (unsigned long long)places, name, host / token_count,
                  copies / token_count, copies / token_count * double(o.expert_bytes) / double(1 << 20), step_us);
    };
    Tally store = run_store(trace, o.experts, places), lru = run_lru(trace, o.experts, places);
    uint64_t all_steps = 0;
    for (const auto& layer : trace) all_steps += layer.size();
    const double per = double(std::max<uint64_t>(all_steps, 1));
    row("copies only", 0, double(store.copies), double(store.copies) * o.copy_us / per);
    row("plain LRU", 0, double(lru.copies), double(lru.copies) * o.copy_us / per);
    for (uint8_t mode : {1, 2, 3}) {
      PlanTally p = run_plan(trace, o.experts, places, mode, o);
      const std::string name = "mode " + std::to_string(mode);
      row(name.c_str(), double(p.host_pairs), double(p.copies), p.step_us / double(std::max<uint64_t>(p.steps, 1)));
    }
  }
  return 0;
}
