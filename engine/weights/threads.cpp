/*
 * Splits file reads into staging-sized pieces, reads them on one thread, and runs disk jobs on a
 * shared pool. The chunk list drives the reader: a free buffer index comes in on one channel, and
 * the filled index or an error text goes out on the other. Pool jobs travel through one channel
 * whose receiving end the workers share. Callers either wait for their batch or just hand it over,
 * and run the jobs themselves when no worker exists.
 */
#include "weights/threads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <unordered_map>

#include "base/unique_fd.h"

namespace pelk {

// A length of 300000000 gives chunks at offsets 0, 134217728 and 268435456, the last holding the
// remaining 31564544 bytes.
std::vector<ReadChunk> split_chunks(const std::vector<ReadRequest>& reads) {
  std::vector<ReadChunk> chunks;
  for (uint64_t r = 0; r < reads.size(); ++r)
    for (uint64_t off = 0; off < reads[r].length; off += kStagingBytes)
      chunks.push_back({r, off, std::min(kStagingBytes, reads[r].length - off)});
  return chunks;
}

namespace {

// Reads exactly n bytes at `offset`; 0, -1 for a file that ends early, or the errno.
int pread_exact(int fd, uint8_t* out, uint64_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, off_t(offset));
    if (got < 0) {
      // An interrupted call moved nothing, so the same range is asked for again.
      if (errno == EINTR) continue;
      return errno;
    }
    // Zero with bytes still wanted means the end of the file; -1 cannot be mistaken for an errno,
    // which is positive.
    if (got == 0) return -1;
    out += got;
    n -= uint64_t(got);
    offset += uint64_t(got);
  }
  return 0;
}

}  // namespace

void read_chunks(std::vector<ReadRequest> reads, std::vector<ReadChunk> chunks, std::vector<uint8_t*> staging,
                 Receiver<uint64_t> free, Sender<ReaderMessage> filled) {
  std::unordered_map<std::string, UniqueFd> files;  // closed when the thread ends
  for (uint64_t k = 0; k < chunks.size(); ++k) {
    // Waiting here limits the chunks in flight to the buffer indexes in circulation, so the
    // consumer must hand each index back once it is done with the buffer.
    std::optional<uint64_t> b = free.recv();
    if (!b) return;
    const ReadChunk& chunk = chunks[k];
    const ReadRequest& r = reads[chunk.request];
    // Each path is opened once and its descriptor kept for later chunks; reads carry their own
    // offset, so requests on one file share it.
    auto it = files.find(r.path);
    if (it == files.end()) {
      int fd = ::open(r.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        filled.send(r.path + ": " + os_error_text(errno));
        return;
      }
      it = files.emplace(r.path, UniqueFd(fd)).first;
    }
    if (chunk.length != 0) {
      int e = pread_exact(it->second.get(), staging[*b], chunk.length, r.offset + chunk.offset);
      if (e != 0) {
        filled.send(r.path + " (" + r.name + "): " + (e < 0 ? std::string("failed to fill whole buffer") : os_error_text(e)));
        return;
      }
    }
    if (!filled.send(ChunkReady{k, *b})) return;
  }
}

// 6 usable CPUs give 6 threads, 64 give 16.
uint64_t loader_threads() {
  uint64_t n = usable_cpus();
  if (n == 0) return 8;
  return n > 16 ? 16 : n;
}

namespace {

struct PoolQueue {
  std::mutex mutex;  // the workers take turns on the receiving end
  Receiver<std::function<void()>> jobs;
  explicit PoolQueue(Receiver<std::function<void()>> r) : jobs(std::move(r)) {}
};

void disk_worker(std::shared_ptr<PoolQueue> queue) {
  for (;;) {
    std::optional<std::function<void()>> job;
    {
      // The lock covers only the wait for a job and ends before the job runs, so jobs of different
      // workers overlap.
      std::lock_guard<std::mutex> lock(queue->mutex);
      job = queue->jobs.recv();
    }
    if (!job) return;
    (*job)();
  }
}

}  // namespace

DiskPool& disk_pool() {
  // Initialising a function-local static runs once even when several threads arrive together, so
  // the pool's threads are started a single time.
  static DiskPool* pool = [] {
    auto* p = new DiskPool;  // lives to the end of the process, as its threads do
    auto [sender, receiver] = make_channel<std::function<void()>>();
    auto queue = std::make_shared<PoolQueue>(std::move(receiver));
    p->jobs.emplace(std::move(sender));
    for (int n = 0; n < 16; ++n) {
      try {
        std::thread([queue, n] {
          set_thread_name("pelk-disk-" + std::to_string(n));
          disk_worker(queue);
        }).detach();
        ++p->started;
      } catch (...) {
        // A thread that cannot start leaves the pool smaller.
      }
    }
    return p;
  }();
  return *pool;
}

void run_on_disk_pool(std::vector<std::function<void()>> jobs) {
  DiskPool& pool = disk_pool();
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    size_t left = 0;
  };
  // Shared ownership keeps the mutex alive for the last job, which still has to unlock it after
  // the waiting caller may have returned.
  auto done = std::make_shared<Done>();
  std::vector<std::function<void()>> local;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.started == 0 || !pool.jobs) {
      local = std::move(jobs);
    } else {
      // Set before the first send, because a worker may finish a job while later ones are still
      // being queued.
      done->left = jobs.size();
      for (auto& job : jobs) {
        auto shared_job = std::make_shared<std::function<void()>>(std::move(job));
        pool.jobs->send([done, shared_job] {
          run_catching(*shared_job);
          std::lock_guard<std::mutex> l(done->mutex);
          if (--done->left == 0) done->cv.notify_all();
        });
      }
    }
  }
  for (auto& job : local) run_catching(job);
  std::unique_lock<std::mutex> lock(done->mutex);
  // With an empty list, or after running the jobs locally, the count is still zero and this
  // returns at once.
  done->cv.wait(lock, [&] { return done->left == 0; });
}

DiskSend send_to_disk_pool(std::vector<std::function<void()>> jobs) {
  DiskPool& pool = disk_pool();
  DiskSend out;
  std::vector<std::function<void()>> local;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.gone) {
      out.gone = true;
      return out;
    }
    if (pool.started == 0 || !pool.jobs) {
      local = std::move(jobs);
    } else {
      for (auto& job : jobs) {
        // Stops at the first refusal: if the third of five jobs is refused, `sent` is 2 and `gone`
        // is set.
        if (!pool.jobs->send(std::move(job))) {
          out.gone = true;
          return out;
        }
        ++out.sent;
      }
    }
  }
  // Runs after the pool's lock is released, so a long job does not hold up other users of the
  // pool.
  for (auto& job : local) {
    run_catching(job);
    ++out.sent;
  }
  return out;
}

}  // namespace pelk
