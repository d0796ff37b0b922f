// Where a lossy level's packed save comes from, without the network: a local model packs here, a
// packed copy in the engine cache or a pre-packed download in the Hub cache is taken as it is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/levels.h"
#include "hub/store.h"
#include "tests/engine/ui/capture.h"
#include "ui/status_line.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

struct Stores {
  fs::path root = fs::temp_directory_path() / ("pelk-prepacked-" + std::to_string(::getpid()));
  Stores() {
    fs::remove_all(root);
    ::setenv("HF_HUB_CACHE", (root / "hub").c_str(), 1);
    ::setenv("PELK_CACHE", (root / "engine").c_str(), 1);
    ::setenv("HF_HUB_OFFLINE", "1", 1);
  }
  ~Stores() { fs::remove_all(root); }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // A snapshot of `repo` in the Hub cache; returns its directory.
  fs::path snapshot(const std::string& repo) const {
    std::string folder = "models--" + repo.substr(0, repo.find('/')) + "--" + repo.substr(repo.find('/') + 1);
    write(root / "hub" / folder / "refs" / "main", kCommit);
    fs::path dir = root / "hub" / folder / "snapshots" / kCommit;
    write(dir / "config.json", "{}");
    return dir;
  }
};

const char* kSwiftSave = R"({"format": "pelk-v7", "layout": "i5"})";

TEST(LocatePrepacked, WithoutTheNetwork) {
  Stores stores;
  StatusLine status{false, false, true};

  // A local directory is packed here; so is a model that is itself a pre-packed repository.
  fs::path local = stores.root / "local";
  Stores::write(local / "config.json", "{}");
  EXPECT_EQ(*locate_prepacked(local.string(), Layout::i5, status), std::nullopt);
  EXPECT_EQ(*locate_prepacked("pelk/Qwen3-8B-swift", Layout::i5, status), std::nullopt);

  // The pre-packed download in the Hub cache, at the asked level only.
  fs::path prepacked = stores.snapshot("pelk/Qwen3-8B-swift");
  Stores::write(prepacked / "pelk.json", kSwiftSave);
  EXPECT_EQ(*locate_prepacked("Qwen/Qwen3-8B", Layout::i5, status), std::optional<fs::path>(prepacked));
  EXPECT_EQ(cached_prepacked_at_level(Layout::i6, "pelk/Qwen3-8B-swift"), std::nullopt);

  // The model's own packed copy in the engine cache comes first.
  fs::path model = stores.snapshot("Qwen/Qwen3-8B");
  fs::path folder = engine_cache_dir(*find_cached_snapshot("Qwen/Qwen3-8B"), Layout::i5);
  Stores::write(folder / "pelk.json", kSwiftSave);
  EXPECT_EQ(*locate_prepacked("Qwen/Qwen3-8B", Layout::i5, status), std::optional<fs::path>(folder));

  // Nothing anywhere: the permanent line, and the model is packed here.
  StatusLine shown = StatusLine::make();
  std::string err;
  {
    test_support::CapturedFd capture(2);
    EXPECT_EQ(*locate_prepacked("Qwen/Qwen3-4B", Layout::i6, shown), std::nullopt);
    err = capture.text();
  }
  EXPECT_EQ(err, "There is no pre-packed download of Qwen3-4B at the kestrel level: downloading the model and packing "
                 "it here, once.\n");
}

}  // namespace
}  // namespace pelk
