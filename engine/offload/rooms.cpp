// Host room fills: experts not kept in host memory read from the packed directory into room slots
// on the disk readers, before their copies to the GPU.
#include "base/threads.h"
#include "offload/moe.h"
#include "offload/store.h"
#include "weights/threads.h"

namespace pelk {

namespace {

std::string read_failure(const std::string& text) { return "reading experts from the packed directory: " + text; }

// Only the first failure is kept. The error is stored and the count lowered under one lock, so a
// waiter that wakes at zero also sees the error.
void finish_job(PendingFill& fill, Status result) {
  {
    std::lock_guard<std::mutex> lock(fill.mutex);
    if (result && !fill.first_error) fill.first_error = std::move(result);
    --fill.unfinished;
  }
  fill.finished.notify_all();
}

}  // namespace

Status wait_room_reads(PendingFill& fill) {
  std::unique_lock<std::mutex> lock(fill.mutex);
  fill.finished.wait(lock, [&] { return fill.unfinished == 0; });
  return fill.first_error;
}

// Sends one disk job a read and returns at once; a null fill means there was nothing to read. The
// jobs share ownership of the reader and the fill but hold bare pointers into the room, so the
// room's memory has to outlive the wait.
Result<std::shared_ptr<PendingFill>, std::string> queue_room_reads(std::shared_ptr<const ExpertReader> reader,
                                                                   const std::vector<RoomRead>& reads,
                                                                   const RoomDestinations& to) {
  if (reads.empty()) return std::shared_ptr<PendingFill>();
  auto fill = std::make_shared<PendingFill>();
  // Set before anything is sent, because a job may finish before send_to_disk_pool returns.
  fill->unfinished = reads.size();
  std::vector<std::function<void()>> jobs;
  for (const RoomRead& r : reads) {
    uint8_t* data = to.data + uint64_t(r.slot) * to.data_stride;
    uint8_t* side = to.side + uint64_t(r.slot) * to.side_stride;
    jobs.push_back([reader, fill, expert = r.expert, data, side] {
      Status result;
      // A throw becomes an error text, so finish_job still runs and the waiter is not left with a
      // count that never reaches zero.
      if (!run_catching([&] { result = (*reader)(expert, data, side); })) result = std::string("a read job panicked");
      finish_job(*fill, std::move(result));
    });
  }
  DiskSend sent = send_to_disk_pool(std::move(jobs));
  if (sent.gone) {
    // The jobs that were sent may still write into the room: wait for them before the error.
    {
      std::lock_guard<std::mutex> lock(fill->mutex);
      // Jobs that were not sent will never count themselves down. With 5 reads and 3 sent, 2 are
      // taken off here and the wait is for the other 3.
      fill->unfinished -= reads.size() - sent.sent;
    }
    (void)wait_room_reads(*fill);
    return err(read_failure("the disk readers are gone"));
  }
  return fill;
}

Status read_room_experts(std::shared_ptr<const ExpertReader> reader, const std::vector<RoomRead>& reads,
                         const RoomDestinations& to) {
  auto fill = queue_room_reads(std::move(reader), reads, to);
  // This error already carries the read_failure prefix; the raw text from wait_room_reads gets it
  // below.
  if (!fill) return std::move(fill).error();
  if (!*fill) return std::nullopt;
  if (Status e = wait_room_reads(**fill)) return read_failure(*e);
  return std::nullopt;
}

Result<RoomFill, std::string> start_room_fill(HostRoom& room, const std::vector<uint16_t>& ids,
                                              const MatrixPart& part, uint64_t completed, const RoomSync& sync) {
  auto placed = place_experts(room.table, ids);
  if (!placed) return err(std::move(placed).error());
  RoomFill fill;
  fill.started = std::chrono::steady_clock::now();
  fill.found = placed->found;
  fill.reads = placed->copies.size();
  std::vector<RoomRead> reads;
  bool synced = false;
  for (const PlaceCopy& c : placed->copies) {
    if (c.place >= room.last_copy.size()) internal_fault("a slot of the room");
    // With last_copy 7 and 5 batches completed, the slot is still being copied from. One sync
    // covers the remaining slots too, since it waits for the batches in flight.
    if (!synced && room.last_copy[c.place] > completed) {
      // A copy batch still reads this slot: it finishes before the slot is overwritten.
      auto now = sync();
      if (!now) {
        // The ids have been given places but their bytes were not read. Forgetting the places
        // keeps a later call from counting such a slot as found.
        forget_places(room.table);
        return err(std::move(now).error());
      }
      completed = *now;
      synced = true;
    }
    reads.push_back({c.expert, c.place});
  }
  // Matrix 0 of the part receives the reader's data bytes and matrix 1 its side bytes, each slot
  // at that matrix's stride.
  RoomDestinations to{const_cast<uint8_t*>(part.memory[0].ptr), const_cast<uint8_t*>(part.memory[1].ptr),
                      part.slot_bytes[0], part.slot_bytes[1]};
  auto pending = queue_room_reads(room.reader, reads, to);
  if (!pending) {
    forget_places(room.table);
    return err(std::move(pending).error());
  }
  fill.pending = std::move(*pending);
  return fill;
}

Result<RoomFillDone, std::string> finish_room_fill(HostRoom& room, RoomFill& fill) {
  if (fill.pending)
    if (Status e = wait_room_reads(*fill.pending)) {
      forget_places(room.table);
      return err(read_failure(*e));
    }
  // The time runs from the start of start_room_fill, so it includes any sync and whatever the
  // caller did before this wait.
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - fill.started).count();
  return RoomFillDone{fill.found, fill.reads, ms};
}

}  // namespace pelk
