/*
 * Runs the file helpers and the lock file against the real file system, in a scratch directory for
 * each test that writes. Atomic writes are checked by looking at both the target and its
 * temporary, before and after the writer goes away. The lock tests fork, since what matters is
 * what a second process sees. Their children leave through _exit, so no destructors or exit
 * handlers copied from the parent run there.
 */
#include "base/fs.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/lock_file.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer that lives through
    // the call.
    std::string tmpl = (fs::temp_directory_path() / "pelk-fs-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

TEST(TemporaryPath, ReplacesTheExtensionOrAppendsOne) {
  // Only a dot inside the last component starts an extension: a.b.c loses just .c, and the dot in
  // /c.d/file belongs to the directory. A leading dot is part of the name, so .hidden is appended
  // to.
  struct Case {
    const char* path;
    const char* temp;
  } cases[] = {
      {"/c/engine.safetensors", "/c/engine.tmp"},
      {"/c/kv-tables.safetensors", "/c/kv-tables.tmp"},
      {"a.b.c", "a.b.tmp"},
      {"/c/noext", "/c/noext.tmp"},
      {"/c/.hidden", "/c/.hidden.tmp"},
      {"/c/..", "/c/...tmp"},
      {"/c.d/file", "/c.d/file.tmp"},
      {"x.", "x.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_path(c.path), c.temp) << c.path;
}

TEST(AtomicFile, ReplacesTheFileWholeAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir / "engine.safetensors";
  // The result holds an error when there is one, so false means the write succeeded.
  ASSERT_FALSE(write_file_atomic(path, "old"));
  ASSERT_FALSE(write_file_atomic(path, "new contents"));
  EXPECT_EQ(*read_file(path), "new contents");
  EXPECT_FALSE(fs::exists(dir / "engine.tmp"));
}

TEST(AtomicFile, UncommittedLeavesTheOldFileAndRemovesTheTemporary) {
  TempDir dir;
  std::string path = dir / "kv-tables.safetensors";
  ASSERT_FALSE(write_file_atomic(path, "complete"));
  {
    // Nothing commits f, so the end of this block drops it, and that drop has to remove
    // kv-tables.tmp.
    auto f = AtomicFile::create(path);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f->write("half"));
    EXPECT_TRUE(fs::exists(dir / "kv-tables.tmp"));
    EXPECT_EQ(*read_file(path), "complete");  // a reader never sees the half
  }
  EXPECT_FALSE(fs::exists(dir / "kv-tables.tmp"));
  EXPECT_EQ(*read_file(path), "complete");
}

TEST(AtomicFile, FailuresNameThePath) {
  auto e = write_file_atomic("/nonexistent-dir/x.json", "x");
  ASSERT_TRUE(e);
  // The writer opens the temporary first, so its error names x.tmp, while read_file names the path
  // it was given.
  EXPECT_EQ(e->text(), "/nonexistent-dir/x.tmp: No such file or directory (os error 2)");
  auto r = read_file("/nonexistent-dir/x.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "/nonexistent-dir/x.json: No such file or directory (os error 2)");
}

TEST(FreeDiskBytes, ReadsTheFileSystemOrGivesNothing) {
  EXPECT_TRUE(free_disk_bytes("/"));
  EXPECT_FALSE(free_disk_bytes("/nonexistent-dir/deeper"));
}

// Whether another process can take the lock at once (flock locks belong to open files, so a
// child process shows what other programs see).
bool lock_free_for_another_process(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    auto l = LockFile::try_acquire(path);
    // The exit code carries the answer, and the end of the process closes the file and so frees
    // the lock.
    _exit(l.ok() && l->has_value() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal counts as not getting the lock.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LockFile, ExcludesOthersUntilDroppedAndTheFileStays) {
  TempDir dir;
  std::string path = dir / ".lock";
  {
    auto held = LockFile::acquire(path);
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(lock_free_for_another_process(path));
    // A second open in the same process is excluded just as another process is.
    auto again = LockFile::try_acquire(path);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value());
  }
  EXPECT_TRUE(lock_free_for_another_process(path));
  EXPECT_TRUE(fs::exists(path));
}

TEST(LockFile, AWaiterGetsTheLockWhenTheHolderDies) {
  TempDir dir;
  std::string path = dir / ".lock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    auto l = LockFile::acquire(path);
    char c = 1;
    (void)!write(ready[1], &c, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    _exit(0);  // dies holding it: no unlock, no destructor
  }
  char c;
  // Blocks until the child's byte arrives, which it sends only after its acquire returns. Without
  // this the parent could take the lock first.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto start = std::chrono::steady_clock::now();
  auto l = LockFile::acquire(path);  // waits for the holder's end
  ASSERT_TRUE(l.ok());
  // The holder sleeps 200 ms after its byte; asking for only 100 leaves room for a late start of
  // the clock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST(LockFile, AnUnopenableFileIsAnError) {
  auto l = LockFile::acquire("/nonexistent-dir/.lock");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().err, ENOENT);
}

}  // namespace
}  // namespace pelk
