/*
 * Runs a plan's jobs on worker threads and turns their results into part files, which one further
 * thread writes. Workers take jobs through the shared PackQueue, the calling thread collects
 * results strictly by job index, and send_part passes each full batch over a channel to the
 * writer. The outcome is touched by the calling thread alone, so it needs no lock. Once the
 * threads run, the queue is stopped before the workers are joined and the sender is closed before
 * the writer is joined.
 */
#include "packer/save_run.h"

#include <cstdio>
#include <system_error>

#include "base/channel.h"
#include "base/text.h"
#include "base/threads.h"
#include "packer/safetensors.h"
#include "packer/save_queue.h"

namespace pelk {

std::string part_file_name(size_t number) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "pelk-part-%05zu.safetensors", number);
  return buf;
}

namespace {

using JobResult = Result<JobOutput, LibError>;

std::string join_dir(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct PendingPart {
  std::vector<SavedTensor> tensors;
  uint64_t bytes = 0;
};

// Records the pending tensors as the next part and hands them to the writer.
std::optional<LibError> send_part(std::vector<PartRecord>& parts, const Sender<ShardMessage>& sender,
                                  const std::string& dir, PendingPart& pending) {
  // With nothing pending no part is recorded, so the last call after the loop adds no empty file
  // when the data ended exactly on a cut.
  if (pending.tensors.empty()) return std::nullopt;
  PartRecord record{part_file_name(parts.size() + 1), {}, pending.bytes};
  // The names are copied here because the next statement moves the tensors away.
  for (const auto& t : pending.tensors) record.tensors.push_back(t.name);
  ShardMessage message{join_dir(dir, record.file_name), std::move(pending.tensors)};
  parts.push_back(std::move(record));
  pending.tensors.clear();
  if (!sender.send(std::move(message))) return static_error("the shards' writer stopped");
  pending.bytes = 0;
  return std::nullopt;
}

}  // namespace

Result<PackingOutcome, LibError> run_packing_scope(const PackingScope& scope) {
  const Plan& jobs = *scope.jobs;
  const size_t n = jobs.size();
  if (scope.estimates.size() != n || scope.large.size() != n)
    throw std::logic_error("a plan, its estimates and its flags of different lengths");

  auto [sender, receiver] = make_channel<ShardMessage>();
  std::optional<ScopedThread<std::optional<LibError>>> writer;
  try {
    writer.emplace("pelk-shards", kShardWriterPanicked,
                   [rx = std::make_shared<Receiver<ShardMessage>>(std::move(receiver))]() mutable {
                     return shard_writer_loop(std::move(*rx));
                   });
  } catch (const std::system_error& e) {
    return err(invalid_data(std::string("the shards' writer could not be started: ") + e.what()));
  }

  PackQueue<JobResult> queue(n);
  QueueInputs inputs{scope.estimates, &scope.large, scope.budget};
  std::optional<LibError> failure;
  PackingOutcome outcome;
  {
    ThreadGroup workers(kPackingThreadPanicked);
    auto run = [&](size_t i) -> JobResult {
      if (scope.before_job) scope.before_job(i);
      return run_pack_job(jobs[i], scope.context);
    };
    auto panicked = [] { return JobResult(err(static_error(kPackingThreadPanicked))); };
    try {
      for (size_t w = 0; w < std::max<size_t>(scope.workers, 1); ++w)
        workers.spawn([&] { queue_worker(queue, inputs, run, panicked); }, "pelk-pack");
    } catch (const std::system_error& e) {
      stop_queue(queue);
      workers.join();
      sender.close();
      writer->join();
      return err(invalid_data(std::string("the packing threads could not be started: ") + e.what()));
    }

    PendingPart pending;
    for (size_t i = 0; i < n && !failure; ++i) {
      JobResult result = collect_result(queue, inputs, i);
      if (!result) {
        failure = std::move(result).error();
        break;
      }
      JobOutput out = std::move(*result);
      outcome.matrices += out.matrices;
      outcome.given_codes += out.given_codes;
      if (out.pack) outcome.packs.add(std::move(out.pack->first), std::move(out.pack->second));
      for (auto& t : out.tensors) {
        if (t.sha256) outcome.tensors.add(t.name, json_string(*t.sha256));
        pending.bytes += t.data.size();
        if (scope.on_packed) scope.on_packed(t.data.size());
        pending.tensors.push_back(std::move(t));
        // Tensors are not split: a part is cut after the tensor that reaches part_size. With
        // part_size 100 and three tensors of 60 bytes, the first part holds 120 and the last 60.
        if (pending.bytes >= scope.part_size) {
          if (auto e = send_part(outcome.parts, sender, scope.out_dir, pending)) {
            failure = std::move(e);
            break;
          }
        }
      }
    }
    // After a failure the loop leaves jobs uncollected, and workers may be waiting for budget that
    // nobody will release; the stop flag wakes them so that the join can end.
    stop_queue(queue);
    workers.join();
    if (!failure) failure = send_part(outcome.parts, sender, scope.out_dir, pending);
  }
  sender.close();
  auto written = writer->join();
  if (!written) return err(static_error(kShardWriterPanicked));
  // The writer's own error goes first: once it has stopped, send_part can report only that it
  // stopped, not why.
  if (*written) return err(std::move(**written));
  if (failure) return err(std::move(*failure));
  return outcome;
}

}  // namespace pelk
