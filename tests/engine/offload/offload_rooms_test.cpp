// Host rooms: experts read from the "packed directory" (a reader double) into room slots on the
// disk readers, chunk by chunk before their copies, waiting for the batches that last read a slot.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "offload/store.h"
#include "weights/threads.h"

namespace pelk {
namespace {

using test::gpu;

constexpr uint64_t kExperts = 4, kBytes = 64;

// The packed directory of the test: expert e's data bytes are e * 16 + i, its side bytes 200 + e.
struct Directory {
  std::atomic<int> reads{0};
  std::atomic<int> fail_expert{-1};
  std::shared_ptr<const ExpertReader> reader() {
    return std::make_shared<const ExpertReader>([this](uint16_t e, uint8_t* data, uint8_t* side) -> Status {
      ++reads;
      if (e == fail_expert) return "expert " + std::to_string(e) + ": short read";
      for (uint64_t i = 0; i < kBytes; ++i) data[i] = uint8_t(e * 16 + i), side[i] = uint8_t(200 + e);
      return std::nullopt;
    });
  }
};

struct RoomLayer {
  Directory dir;
  DeviceBuffer places = *alloc_device_zeroed(2 * 3 * kBytes);  // 3 places of each matrix; outlives the store
  SharedStore cell = new_expert_store();
  Status install(uint64_t room_slots) {
    MatrixPart part;
    for (int m = 0; m < 2; ++m) {
      auto p = alloc_pinned(room_slots * kBytes);
      if (!p) return p.error();
      std::memset(p->ptr, 0, room_slots * kBytes);
      part.memory[size_t(m)] = HostMemory{HostMemory::pinned, static_cast<const uint8_t*>(p->ptr), p->bytes,
                                          std::move(*p), nullptr};
    }
    part.slot_bytes = {kBytes, kBytes};
    part.device_base = {places.ptr, places.ptr + 3 * kBytes};
    std::vector<MatrixPart> parts;
    parts.push_back(std::move(part));
    return make_expert_store(*cell, 0, kExperts, 3, std::move(parts), std::nullopt,
                             new_host_room(kExperts, room_slots, dir.reader()));
  }
  std::vector<uint8_t> place(uint32_t p, int matrix) {
    return test::download<uint8_t>(places.ptr + (3 * matrix + p) * kBytes, kBytes);
  }
};

std::vector<uint8_t> expert_data(uint16_t e) {
  std::vector<uint8_t> v(kBytes);
  for (uint64_t i = 0; i < kBytes; ++i) v[i] = uint8_t(e * 16 + i);
  return v;
}

TEST(HostRooms, ChunksAreReadThenCopied) {
  for (uint8_t threads : {0, 1}) {
    SCOPED_TRACE(int(threads));
    RoomLayer l;
    ASSERT_EQ(l.install(2), std::nullopt);
    {
      auto store = l.cell->write();
      store->threads_switch = threads;
      store->cache->threads = threads;
      ASSERT_EQ(ensure_staging(*store->cache, 1, 0, 0, gpu().device.stream, 0), std::nullopt);
    }
    // Three experts through a room of two slots: the third chunk reuses a slot the first batch read.
    ASSERT_EQ(fetch_layer_experts(*l.cell, 0, {3, 1, 2}), std::nullopt);
    ASSERT_TRUE(expert_cache_stats(*l.cell));
    EXPECT_EQ(l.place(0, 0), expert_data(3));
    EXPECT_EQ(l.place(1, 0), expert_data(1));
    EXPECT_EQ(l.place(2, 0), expert_data(2));
    EXPECT_EQ(l.place(2, 1), std::vector<uint8_t>(kBytes, 202));
    auto stats = *expert_cache_stats(*l.cell);
    EXPECT_EQ(stats.room_read, 3u);
    EXPECT_EQ(stats.room_bytes, 3 * 2 * kBytes);
    EXPECT_EQ(l.dir.reads, 3);
    // Expert 1 is still in the room: evicting place 0 for it again reads nothing.
    ASSERT_EQ(wait_layer_experts(*l.cell, 0, {l.places.ptr, l.places.ptr + 3 * kBytes}), std::nullopt);
    ASSERT_EQ(fetch_layer_experts(*l.cell, 0, {2}), std::nullopt);
    EXPECT_EQ(l.dir.reads, 3);
    EXPECT_EQ(expert_cache_stats(*l.cell)->room_found, 1u);
  }
}

TEST(HostRooms, ReadFailuresAndMissingExperts) {
  RoomLayer l;
  ASSERT_EQ(l.install(2), std::nullopt);
  l.dir.fail_expert = 2;
  EXPECT_EQ(fetch_layer_experts(*l.cell, 0, {2}).value_or(""),
            "reading experts from the packed directory: expert 2: short read");
  {
    auto store = l.cell->write();
    LayerState& layer = *store->layers[0];
    EXPECT_EQ(layer.host_room->table.expert_place, std::vector<int32_t>(kExperts, -1));  // the room forgot
    EXPECT_EQ(layer.places.expert_place, std::vector<int32_t>(kExperts, -1));           // and so did the places
    EXPECT_EQ(submit_copies(*store->cache, layer, {{1, 0}}, store->stats).value_or(""),
              "expert 1 is not in the computer's memory: it was not read from the packed directory before it was used");
  }
  l.dir.fail_expert = -1;
  ASSERT_EQ(fetch_layer_experts(*l.cell, 0, {2}), std::nullopt);
  ASSERT_TRUE(expert_cache_stats(*l.cell));
  EXPECT_EQ(l.place(0, 0), expert_data(2));
}

TEST(HostRooms, InlineWithoutReadersAndRefusedWhenTheyAreGone) {
  Directory dir;
  std::vector<uint8_t> data(2 * kBytes), side(2 * kBytes);
  RoomDestinations to{data.data(), side.data(), kBytes, kBytes};
  DiskPool& pool = disk_pool();
  uint64_t started;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    started = std::exchange(pool.started, 0);
  }
  EXPECT_EQ(read_room_experts(dir.reader(), {{3, 1}, {0, 0}}, to), std::nullopt);
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.started = started;
    pool.gone = true;
  }
  auto none = queue_room_reads(dir.reader(), {}, to);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(read_room_experts(dir.reader(), {{1, 0}}, to).value_or(""),
            "reading experts from the packed directory: the disk readers are gone");
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.gone = false;
  }
  EXPECT_EQ(dir.reads, 2);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + kBytes, expert_data(0).begin()));
  EXPECT_TRUE(std::equal(data.begin() + kBytes, data.end(), expert_data(3).begin()));
  // With the readers: the reads run on them.
  EXPECT_EQ(read_room_experts(dir.reader(), {{2, 0}}, to), std::nullopt);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + kBytes, expert_data(2).begin()));
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

// A room of one slot: the second fill must wait for the batch that copied out of the slot.
TEST(HostRooms, AFillWaitsForTheBatchThatLastReadItsSlot) {
  void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  auto host_func = reinterpret_cast<int (*)(CUstream, void (*)(void*), void*)>(dlsym(lib, "cuLaunchHostFunc"));
  ASSERT_NE(host_func, nullptr);
  RoomLayer l;
  ASSERT_EQ(l.install(1), std::nullopt);
  std::atomic<bool> open{false};
  CUstream copy_stream = l.cell->read()->cache->copy_stream.handle;
  ASSERT_EQ(host_func(copy_stream, [](void* o) { while (!static_cast<std::atomic<bool>*>(o)->load()) std::this_thread::yield(); },
                      &open),
            0);
  ASSERT_EQ(fetch_layer_experts(*l.cell, 0, {0}), std::nullopt);  // batch 1 copies out of slot 0, held
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(l.dir.reads, 1);  // the second read waits for batch 1
    open = true;
  });
  ASSERT_EQ(fetch_layer_experts(*l.cell, 0, {3}), std::nullopt);
  opener.join();
  EXPECT_EQ(l.dir.reads, 2);
  ASSERT_TRUE(expert_cache_stats(*l.cell));
  EXPECT_EQ(l.place(0, 0), expert_data(0));
  EXPECT_EQ(l.place(1, 0), expert_data(3));
}

}  // namespace
}  // namespace pelk
