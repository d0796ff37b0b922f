/*
 * Runs the model store against real files in per-test temporary folders, with environment
 * variables pointing its caches there. The tests follow the path a model takes: a name or path is
 * resolved to a snapshot, its weights are packed into a cache folder, and KV tables are added
 * beside them. Packing and calibration are passed in as small functions that write a few bytes and
 * count or mark their runs, so the tests can tell work done from work reused. The last group
 * starts a fake Hub process and sends lookups and downloads to it.
 */
#include "hub/store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "base/sha256.h"
#include "fake_hub.h"
#include "packer/safetensors.h"
#include "tests/engine/ui/capture.h"
#include "ui/status_line.h"

namespace pelk {

namespace {

namespace fs = std::filesystem;
using testing::FakeHubProcess;
using testing::read_bytes;
using testing::write_bytes;

// Changes environment variables for one test and puts them back when it goes out of scope, so that
// tests sharing the process do not see each other's cache roots.
class Env {
 public:
  // A null value unsets the variable, which differs from setting it to an empty string.
  void set(const char* name, const char* value) {
    // Only the first change of a name is recorded. RootsAndFolderNames sets PELK_CACHE to "/c",
    // unsets it and sets it again; saving each time would restore "/c" instead of the value from
    // before the test.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // The old value is copied into a string because a later setenv may invalidate the pointer
      // from getenv. An empty optional records that the variable was not set, so the destructor
      // unsets it again.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~Env() {
    for (auto& [k, v] : saved_) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The process id keeps test runs going on at the same time apart, and what an earlier run left
// under the same name is wiped first. A second call with the same name in one process therefore
// deletes the first folder. The caller removes the folder at the end.
fs::path temp_dir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("pelk-store-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

StatusLine quiet() { return StatusLine{false, false, true}; }

// ---- Names and sources ------------------------------------------------------------------

TEST(ModelNames, HubNames) {
  // Dots, dashes and underscores are fine inside a part.
  for (const char* yes : {"Qwen/Qwen3.5-9B", "a-b/c.d_e"}) EXPECT_TRUE(is_hub_name(yes)) << yes;
  // A name needs exactly one slash with text on both sides. Spaces, colons, non-ASCII bytes and
  // relative path parts such as ".." are refused, which keeps file paths from being taken for Hub
  // names.
  for (const char* no : {"noslash", "a/b/c", "/b", "a/", "a b/c", "org/name:kestrel", "\xc3\xa9/x", "./afile.txt",
                          "../x", "x/.."})
    EXPECT_FALSE(is_hub_name(no)) << no;
}

TEST(ModelNames, CachedSnapshots) {
  Env env;
  fs::path dir = temp_dir("snap");
  env.set("HF_HUB_CACHE", (dir / "hub").c_str());
  std::string commit(40, 'a');
  fs::path repo = dir / "hub" / "models--org--m";
  fs::create_directories(repo / "snapshots" / commit);
  // The ref ends in a newline, as a text file may; the revision checked below is the bare 40
  // characters, so the lookup has to trim it.
  write_bytes(repo / "refs" / "main", commit + "\n");
  auto s = find_cached_snapshot("org/m");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->dir, repo / "snapshots" / commit);
  EXPECT_EQ(s->revision, commit);
  EXPECT_FALSE(s->local);

  // The ref now names a revision with no folder of its own. The lookup must report that and not
  // fall back on the one snapshot that does exist.
  write_bytes(repo / "refs" / "main", std::string(39, 'a'));
  EXPECT_EQ(find_cached_snapshot("org/m").error(),
            "org/m: the cache's main revision " + std::string(39, 'a') + " has no snapshot there");
  EXPECT_EQ(find_cached_snapshot("org/none").error(),
            "org/none: no such directory, nor in the Hugging Face cache (" + (dir / "hub").string() +
                "): download it first (hf download org/none), or give its directory");
  // a path that is no Hub name is the user's own folder: no download is suggested for it
  for (const char* path : {"/models/none", "./none", "none/", "a/b/c"})
    EXPECT_EQ(find_cached_snapshot(path).error(),
              std::string(path) + ": no such directory: check the path, or give a Hub name (ORG/NAME)");

  // a directory is used as it is; a path through snapshots/<commit>/ names its revision
  fs::path inside = repo / "snapshots" / commit;
  auto d = find_cached_snapshot(inside.string());
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->local);
  EXPECT_EQ(d->revision, commit);
  // Forty capital A's have the length of a commit but are not accepted as one, so the folder is
  // found and its revision stays empty.
  fs::path upper = dir / "snapshots" / std::string(40, 'A');
  fs::create_directories(upper);
  EXPECT_FALSE(find_cached_snapshot(upper.string())->revision);
  fs::remove_all(dir);
}

TEST(ModelNames, FilesToFetch) {
  // Runs the selection on bare names and returns the names it keeps, in the order they come out,
  // so the expectations below also fix that the input order is preserved.
  auto names = [](std::vector<std::string> in) {
    std::vector<HubFile> files;
    for (auto& n : in) files.push_back(HubFile{n, "b", std::nullopt, 1});
    std::vector<std::string> out;
    for (auto& f : files_to_fetch(files)) out.push_back(f.name);
    return out;
  };
  // The consolidated weights are dropped because the model-0000x parts are there too.
  // Documentation and images go as well. A folder one level down is kept, as draft/config.json
  // shows, but draft/deep/x.bin is not.
  EXPECT_EQ(names({"model-00001-of-00002.safetensors", "consolidated.safetensors", "model-00002-of-00002.safetensors",
                   "README.md", "docs/x.png", "config.json", "tokenizer.json", "vocab.txt", "tokenizer.model",
                   "chat_template.jinja", "draft/config.json", "draft/model.safetensors", "draft/deep/x.bin", "tokenizer"}),
            (std::vector<std::string>{"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors",
                                      "config.json", "tokenizer.json", "vocab.txt", "tokenizer.model",
                                      "chat_template.jinja", "draft/config.json", "draft/model.safetensors",
                                      "tokenizer"}));
  // With no other safetensors in the list, the consolidated file is the only copy of the weights
  // and must be kept.
  EXPECT_EQ(names({"consolidated.00.safetensors", "params.json"}),
            (std::vector<std::string>{"consolidated.00.safetensors", "params.json"}));
}

TEST(ModelNames, PrepackedLevel) {
  // A level is returned only when the format is exactly pelk-v7 and the level is a string. An
  // older format, a missing or numeric level, a JSON array and text that is not JSON all give an
  // empty result, not a failure.
  EXPECT_EQ(prepacked_level(R"({"format": "pelk-v7", "level": "kestrel"})"), "kestrel");
  for (const char* no : {R"({"format": "pelk-v6", "level": "kestrel"})", R"({"format": "pelk-v7"})",
                         R"({"format": "pelk-v7", "level": 3})", "[]", "not json"})
    EXPECT_FALSE(prepacked_level(no)) << no;
}

// ---- The engine cache -------------------------------------------------------------------

TEST(EngineCache, RootsAndFolderNames) {
  Env env;
  // The roots are tried in order: PELK_CACHE is used as it stands, XDG_CACHE_HOME gets "pelk"
  // added, and HOME gets ".cache/pelk". Each step unsets the stronger variable, since otherwise it
  // would still win.
  env.set("PELK_CACHE", "/c");
  EXPECT_EQ(engine_cache_root(), "/c");
  env.set("PELK_CACHE", nullptr);
  env.set("XDG_CACHE_HOME", "/x");
  EXPECT_EQ(engine_cache_root(), "/x/pelk");
  env.set("XDG_CACHE_HOME", nullptr);
  env.set("HOME", "/h");
  EXPECT_EQ(engine_cache_root(), "/h/.cache/pelk");
  env.set("PELK_CACHE", "/c");

  // The folder name joins the model name, with its slash turned into "--", the first 8 characters
  // of the revision and the layout: 0123abcd followed by 32 e's gives "0123abcd".
  ModelSource hub{"/snap", "Qwen/Qwen3-8B", std::string("0123abcd") + std::string(32, 'e'), false};
  EXPECT_EQ(engine_cache_dir(hub, Layout::mma12), "/c/engine/Qwen--Qwen3-8B-0123abcd-mma12");
  // A trailing slash must not end up in the folder name, and a source with no revision simply
  // leaves that part out.
  hub.name = "ORG/NAME/";
  hub.revision.reset();
  // This layout's folder suffix is "a" while its display name is "mma", so a name shown to the
  // user cannot be used to build the path.
  EXPECT_EQ(engine_cache_dir(hub, Layout::mma_fp8), "/c/engine/ORG--NAME-a");
  EXPECT_EQ(layout_display_name(Layout::mma_fp8), "mma");

  // two local folders of one name get folders of their own, each with its path's digest
  fs::path dir = temp_dir("names");
  // The folders have to exist, because fs::canonical throws on a path that does not.
  fs::create_directories(dir / "one" / "models" / "llama");
  fs::create_directories(dir / "two" / "models" / "llama");
  ModelSource a{dir / "one/models/llama", (dir / "one/models/llama").string(), std::nullopt, true};
  ModelSource b{dir / "two/models/llama", (dir / "two/models/llama").string(), std::nullopt, true};
  // The digest is taken from the canonical path and cut to 8 hex digits. It takes the place that
  // the revision has for a Hub model, and the readable part is the last two path components,
  // "models" and "llama".
  std::string da = sha256_hex(fs::canonical(a.dir).string()).substr(0, 8);
  EXPECT_EQ(engine_cache_dir(a, Layout::i4), fs::path("/c/engine") / ("models--llama-" + da + "-i4"));
  EXPECT_NE(engine_cache_dir(a, Layout::i4), engine_cache_dir(b, Layout::i4));
  fs::remove_all(dir);
}

// A packer that writes a small save and counts its runs.
struct FakePacker {
  // Atomic because the pack function may be called from a thread other than the test's.
  std::atomic<int> runs{0};
  // When set, pack returns this text as its error, but only after it has written its files, so the
  // caller has a partial folder to clean up.
  std::optional<std::string> fail;
  // Makes pack throw after the run is counted and before anything is written.
  bool panic = false;
  // The returned functions hold a pointer to this object, so it must outlive every use of them.
  // They read fail and panic when called, so a test can change these between runs.
  CachePacker seam() {
    CachePacker p;
    p.pack = [this](const std::string&, const fs::path& out, Layout, const PackedBytes&) -> std::optional<std::string> {
      ++runs;
      if (panic) throw std::runtime_error("boom");
      fs::create_directories(out);
      write_bytes(out / "engine.safetensors", "new");
      write_bytes(out / "pelk.json", "{}");
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return fail;
    };
    // Readiness depends on the content: a file holding "new" is a usable save. Overwriting it with
    // "old" is how a test makes a cached copy stale, and a missing file must not compare equal
    // either.
    p.ready = [](const fs::path& folder, Layout) { return read_bytes(folder / "engine.safetensors") == "new"; };
    return p;
  }
};

TEST(EngineCache, PacksOnceAndCleansUp) {
  Env env;
  fs::path dir = temp_dir("pack");
  env.set("PELK_CACHE", (dir / "cache").c_str());
  StatusLine status = quiet();
  ModelSource src{dir, "org/m", std::string(40, 'b'), false};
  // Temporary folders carry the process id of the run that made them. This one stands for a run
  // that is gone, and it has a subfolder so that the cleanup must be recursive.
  fs::create_directories(dir / "cache" / "engine" / ".packing-999999" / "sub");
  FakePacker packer;
  auto folder = pack_into_cache(src, "org/m", Layout::mma, 100, status, packer.seam());
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  EXPECT_EQ(*folder, dir / "cache/engine/org--m-bbbbbbbb-mma");
  EXPECT_EQ(read_bytes(*folder / "engine.safetensors"), "new");
  EXPECT_FALSE(fs::exists(dir / "cache/engine/.packing-999999"));  // a dead run's leftovers
  EXPECT_TRUE(fs::exists(dir / "cache/engine/.lock"));
  // The folder from the first call is ready, so the second call returns it without packing; the
  // count stays at 1.
  ASSERT_TRUE(pack_into_cache(src, "org/m", Layout::mma, 100, status, packer.seam()).ok());
  EXPECT_EQ(packer.runs.load(), 1);

  // an old copy is packed again and keeps its KV tables
  write_bytes(*folder / "engine.safetensors", "old");
  write_bytes(*folder / "kv-tables-4096.safetensors", "tables");
  // The first line is the version and the second the reason. Unlike the tables, a remembered
  // refusal must not survive repacking, so that the model gets a new chance.
  write_bytes(*folder / "kv-refused-8192", "8\nno\n");
  ASSERT_TRUE(pack_into_cache(src, "org/m", Layout::mma, 100, status, packer.seam()).ok());
  EXPECT_EQ(read_bytes(*folder / "engine.safetensors"), "new");
  EXPECT_EQ(read_bytes(*folder / "kv-tables-4096.safetensors"), "tables");
  EXPECT_FALSE(fs::exists(*folder / "kv-refused-8192"));

  // failures leave no folder under the final name and no temporary folder
  ModelSource other{dir, "org/other", std::nullopt, false};
  packer.fail = "the weights are odd";
  auto failed = pack_into_cache(other, "org/other", Layout::mma, 100, status, packer.seam());
  ASSERT_FALSE(failed.ok());
  // The packer's own text is placed after the model's label, and the code is 3 for a model that
  // cannot be packed.
  EXPECT_EQ(failed.error().message, "packing org/other stopped: the weights are odd");
  EXPECT_EQ(failed.error().code, 3u);
  packer.fail.reset();
  // An exception thrown while packing must come back as an ordinary error and not end the process.
  packer.panic = true;
  failed = pack_into_cache(other, "org/other", Layout::mma, 100, status, packer.seam());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "packing org/other stopped: the packing thread panicked");
  EXPECT_FALSE(fs::exists(dir / "cache/engine/org--other-mma"));
  EXPECT_FALSE(fs::exists(dir / ("cache/engine/.packing-" + std::to_string(getpid()))));

  // more room than the disk has is refused before anything is written
  packer.panic = false;
  // 2^62 bytes is about 4.6 exabytes, far more than a disk has free.
  auto full = pack_into_cache(other, "org/other", Layout::mma, uint64_t(1) << 62, status, packer.seam());
  ASSERT_FALSE(full.ok());
  // Only the start of the message is compared, since the free space that follows differs from
  // machine to machine.
  EXPECT_EQ(full.error().message.rfind("the disk holding " + (dir / "cache/engine").string() + " has ", 0), 0u);
  EXPECT_EQ(full.error().hint, "Free some space, or put the cache on another drive: PELK_CACHE=/path/on/that/drive");
  fs::remove_all(dir);
}

// A save's part is written whole, at the end for a model of one part: the progress line
// moves with the bytes the packer says it has packed, at their pace, while the folder is empty.
TEST(EngineCache, ProgressShowsThePackedBytesAndTheirRate) {
  Env env;
  fs::path dir = temp_dir("progress");
  env.set("PELK_CACHE", (dir / "cache").c_str());
  env.set("COLUMNS", "200");
  StatusLine status{true, false, false};
  CachePacker p;
  p.pack = [](const std::string&, const fs::path& out, Layout, const PackedBytes& packed) -> std::optional<std::string> {
    // 20 steps of 10,000,000 bytes add up to the 200,000,000 passed as the total below, so the
    // reports end at exactly 100%.
    for (int i = 0; i < 20; ++i) {  // 200 MB in about a second
      packed(10000000);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The output folder appears only after the last report, so a progress line that measured the
    // folder would stay at zero until then.
    fs::create_directories(out);
    write_bytes(out / "engine.safetensors", "new");
    return std::nullopt;
  };
  p.ready = [](const fs::path& folder, Layout) { return fs::exists(folder / "engine.safetensors"); };
  // Descriptor 2 has to be captured before packing starts, because the progress line is drawn
  // while pack_into_cache runs.
  test_support::CapturedFd err(2);
  auto packed = pack_into_cache(ModelSource{dir, "org/m", std::nullopt, false}, "org/m", Layout::mma, 200000000,
                                status, p);
  std::string text = err.text();
  ASSERT_TRUE(packed.ok()) << packed.error().message;
  // Matches only the lines that carry a rate and a time left. The closing line says "finishing..."
  // instead and is checked separately, which is why 100% is not allowed in the loop.
  std::regex moving(R"(Packing m \[#* *\] +(\d+)% (\d+)/200 MB (\d+) MB/s \S+ left)");
  int seen = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), moving), end; it != end; ++it) {
    int percent = std::stoi((*it)[1]), rate = std::stoi((*it)[3]);
    EXPECT_GT(percent, 0) << text;
    EXPECT_LT(percent, 100) << text;
    EXPECT_GT(rate, 10) << text;    // about 200 MB/s; slower on a loaded machine
    EXPECT_LT(rate, 1000) << text;  // never faster than the bytes came
    ++seen;
  }
  // Without this check the test would pass when no moving line was drawn at all, since the loop
  // would have nothing to test.
  EXPECT_GT(seen, 0) << text;
  EXPECT_NE(text.find("Packing m [################] 100% 200/200 MB finishing..."), std::string::npos) << text;
  fs::remove_all(dir);
}

TEST(EngineCache, WhatStandsInTheWayIsReplacedWhole) {
  Env env;
  fs::path dir = temp_dir("inway");
  env.set("PELK_CACHE", (dir / "cache").c_str());
  StatusLine status = quiet();
  ModelSource src{dir, "org/m", std::nullopt, false};
  FakePacker packer;
  // What a kill can leave: a folder under the final name that is no usable save (an old copy
  // half removed), and the folders of dead runs, one of them half removed as well.
  fs::path folder = dir / "cache/engine/org--m-mma";
  fs::create_directories(folder / "sub");
  write_bytes(folder / "model.safetensors", "half");
  fs::create_directories(dir / "cache/engine/.packing-4242-old");
  fs::create_directories(dir / "cache/engine/.packing-4243");
  write_bytes(dir / "cache/engine/.packing-4243/pelk.json", "{}");
  auto packed = pack_into_cache(src, "org/m", Layout::mma, 100, status, packer.seam());
  ASSERT_TRUE(packed.ok()) << packed.error().message;
  EXPECT_EQ(*packed, folder);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The exact listing shows that the old folder was replaced and not merged: neither "sub" nor the
  // half-written model.safetensors is left.
  EXPECT_EQ(names, (std::vector<std::string>{"engine.safetensors", "pelk.json"}));
  names.clear();
  for (const auto& e : fs::directory_iterator(dir / "cache/engine")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The lock file stays behind after a run; both dead runs' folders, with and without the "-old"
  // ending, are gone.
  EXPECT_EQ(names, (std::vector<std::string>{".lock", "org--m-mma"}));
  fs::remove_all(dir);
}

TEST(EngineCache, TwoProcessesPackOnce) {
  Env env;
  fs::path dir = temp_dir("two");
  env.set("PELK_CACHE", (dir / "cache").c_str());
  fs::path marks = dir / "marks";
  fs::create_directories(marks);
  std::vector<pid_t> kids;
  for (int i = 0; i < 2; ++i) {
    // Separate processes are used because the lock has to hold between two engines started at
    // once, not just between threads of one.
    pid_t pid = fork();
    if (pid == 0) {
      StatusLine status = quiet();
      CachePacker p;
      p.pack = [&](const std::string&, const fs::path& out, Layout, const PackedBytes&) -> std::optional<std::string> {
        // Each process that packs leaves a file named after its own id, so the number of files in
        // marks is the number of packs.
        write_bytes(marks / std::to_string(getpid()), "packed");
        fs::create_directories(out);
        // The pause holds the first pack open long enough for the other process to arrive and have
        // to wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        write_bytes(out / "engine.safetensors", "new");
        return std::nullopt;
      };
      p.ready = [](const fs::path& folder, Layout) { return fs::exists(folder / "engine.safetensors"); };
      auto r = pack_into_cache(ModelSource{dir, "org/m", std::nullopt, false}, "org/m", Layout::hb, 1, status, p);
      // _exit ends the child here without running destructors or exit handlers, so it neither
      // carries on with the test nor writes out output buffered by the parent.
      _exit(r.ok() ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    // Both must succeed: the process that did not pack still gets the folder the other one made.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(marks), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

// ---- KV tables ---------------------------------------------------------------------------

KvTables small_tables(double version = 8, bool refused = false) {
  KvTables t;
  t.layers = 2;
  t.heads = 1;
  t.rows = 3;
  // 2 layers with 1 head and 128 bytes each make 256 bytes. v runs backwards from 255, so a mix-up
  // of k and v shows at the first byte.
  for (size_t i = 0; i < 256; ++i) {
    t.k.push_back(static_cast<uint8_t>(i));
    t.v.push_back(static_cast<uint8_t>(255 - i));
  }
  // Three rows of two values, including both ends of the int16 range, to catch a wrong width or
  // sign.
  t.exc = {-1, 2, -32768, 32767, 0, 7};
  t.report = KvReport::object({
      {"version", KvReport::num(version)},
      {"positions", KvReport::num(4096)},
      {"model", KvReport::str("org/m")},
      {"refused", KvReport::flag(refused)},
      {"store", KvReport::object({{"bay", KvReport::num(12)}, {"hard", KvReport::num(3)},
                                  {"worst_chunks_per_layer_leaf", KvReport::num4(1.23456)}})},
      {"by_depth", KvReport::array({})},
  });
  if (refused) t.refusal = "this model's values do not suit the engine's cache, so the engine does not run it";
  return t;
}

TEST(KvTables, ReportText) {
  KvReport r = KvReport::object({
      {"zeta", KvReport::num(8)},
      {"alpha", KvReport::array({KvReport::num(0.5), KvReport::num(-3), KvReport::num(1e15), KvReport::flag(true)})},
      {"mid", KvReport::str("tab\t\"q\"\\ é 😀")},
      {"rate", KvReport::num4(0.00123456)},
  });
  // Keys come out sorted, whole numbers have no decimal point, and num4 rounds to four decimals,
  // so 0.00123456 becomes 0.0012. Text outside ASCII is escaped, with the emoji as a surrogate
  // pair.
  EXPECT_EQ(report_json_text(r),
            "{\"alpha\": [0.5, -3, 1000000000000000, true], \"mid\": \"tab\\t\\\"q\\\"\\\\ \\u00e9 \\ud83d\\ude00\", "
            "\"rate\": 0.0012, \"zeta\": 8}");
}

TEST(KvTables, SpansFilesAndRefusals) {
  fs::path dir = temp_dir("kv");
  // A position count is rounded up to the span of a table: 5000 gives 8192. 40960 is the largest
  // count covered, so 40961 is an error here and in the lookup too.
  EXPECT_EQ(kv_table_span(5000).value(), 8192u);
  EXPECT_EQ(kv_table_span(40961).error(), "40961 positions: the tables cover up to 40960");
  EXPECT_FALSE(find_kv_tables(dir, 40961).ok());

  // The writer returns an error or nothing, so a false result means success.
  ASSERT_FALSE(write_kv_tables(dir / "kv-tables-16384.safetensors", small_tables()));
  auto found = find_kv_tables(dir, 5000);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->found);
  // 5000 positions would need only 8192, but the larger table covers them as well and is used in
  // preference to making a new one.
  EXPECT_EQ(found->span, 16384u);

  // a file of another version is removed; then nothing is found
  ASSERT_FALSE(write_kv_tables(dir / "kv-tables-8192.safetensors", small_tables(7)));
  // The larger table has to go first, or the lookup could answer with it and leave the version 7
  // file unnoticed.
  fs::remove(dir / "kv-tables-16384.safetensors");
  found = find_kv_tables(dir, 5000);
  EXPECT_FALSE(found->found);
  // When nothing is found, span still tells the caller which table to make.
  EXPECT_EQ(found->span, 8192u);
  EXPECT_FALSE(fs::exists(dir / "kv-tables-8192.safetensors"));

  write_kv_refusal(dir, 8192, "no good");
  EXPECT_EQ(read_kv_refusal(dir, 8192), "no good");
  EXPECT_EQ(read_bytes(dir / "kv-refused-8192"), "8\nno good\n");
  write_bytes(dir / "kv-refused-4096", "7\nold\n");
  // A refusal written under another version counts as none, so the model is tried again.
  EXPECT_FALSE(read_kv_refusal(dir, 4096));

  auto info = read_kv_tables_file((dir / "missing.safetensors").string());
  ASSERT_FALSE(info.ok());
  EXPECT_NE(info.error().find("(this model's setup file: the first run makes it)"), std::string::npos);
  fs::remove_all(dir);
}

TEST(KvTables, MadeOnceUnderTheLock) {
  fs::path dir = temp_dir("make");
  StatusLine status = quiet();
  int calls = 0;
  // A temporary file left by an earlier run, which the next call is expected to clear.
  write_bytes(dir / ".tables-12345", "leftover");
  KvCalibrator calibrate = [&](const fs::path&, std::string_view model, uint64_t span,
                               const std::function<void(std::string_view)>& show) -> Result<KvTables, std::string> {
    ++calls;
    show("calibrating");
    EXPECT_EQ(model, "org/m");
    // The calibrator receives the rounded span, 8192, not the 5000 positions asked for.
    EXPECT_EQ(span, 8192u);
    return small_tables();
  };
  auto made = make_kv_tables(dir, "org/m", 5000, status, calibrate);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(*made, dir / "kv-tables-8192.safetensors");
  EXPECT_FALSE(fs::exists(dir / ".tables-12345"));
  // 8000 also rounds up to 8192, so the table just made serves it and calls stays at 1.
  ASSERT_TRUE(make_kv_tables(dir, "org/m", 8000, status, calibrate).ok());
  EXPECT_EQ(calls, 1);
  auto info = read_kv_tables_file(made->string());
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->shape, (std::vector<uint64_t>{2, 1, 128}));
  EXPECT_EQ(info->bay, 12);
  EXPECT_EQ(info->hard, 3u);
  // The report holds 1.23456 through num4, so it reads back as 1.2346.
  EXPECT_EQ(info->worst_chunks_per_layer_leaf, 1.2346);
  EXPECT_EQ(info->model, "org/m");

  // a refusal is remembered: the second start fails at once
  KvCalibrator refusing = [&](const fs::path&, std::string_view, uint64_t, const std::function<void(std::string_view)>&)
      -> Result<KvTables, std::string> {
    ++calls;
    return small_tables(8, true);
  };
  // 16000 needs a span of 16384, which the 8192 table does not cover, so the calibrator has to
  // run.
  auto refused = make_kv_tables(dir, "org/m", 16000, status, refusing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "this model's values do not suit the engine's cache, so the engine does not run it");
  EXPECT_FALSE(fs::exists(dir / "kv-tables-16384.safetensors"));
  EXPECT_EQ(make_kv_tables(dir, "org/m", 16000, status, refusing).error().message, refused.error().message);
  // One call made the first table and one gave the refusal; the repeated request was answered from
  // the stored refusal without calibrating.
  EXPECT_EQ(calls, 2);
  fs::remove_all(dir);
}

// Python's safetensors reads the tables file we write, and we read one it writes.
TEST(KvTables, PythonSafetensorsAgrees) {
  fs::path dir = temp_dir("py");
  fs::path ours = dir / "ours.safetensors";
  ASSERT_FALSE(write_kv_tables(ours, small_tables()));
  fs::path theirs = dir / "kv-tables.safetensors";
  // The script takes our file as its first argument and checks its metadata, shapes and values,
  // then writes its own file to the second. A failed assert gives a non-zero exit status, which
  // fails the test below.
  std::string script = R"PY(
import json, sys, numpy as np
from safetensors import safe_open
from safetensors.numpy import save_file
with safe_open(sys.argv[1], "np") as f:
    meta = f.metadata()
    assert meta["format"] == "pelk-kv-tables-v0", meta
    assert json.loads(meta["layers"]) == ["model.layers.0.self_attn.attn", "model.layers.1.self_attn.attn"]
    report = json.loads(meta["meta"])
    assert report["version"] == 8 and list(report) == sorted(report), report
    k, v, exc = f.get_tensor("k"), f.get_tensor("v"), f.get_tensor("exc")
    assert k.dtype == np.uint8 and k.shape == (2, 1, 128) and k.ravel()[5] == 5
    assert v.ravel()[0] == 255
    assert exc.dtype == np.int16 and exc.tolist() == [[-1, 2], [-32768, 32767], [0, 7]]
meta = {"format": "pelk-kv-tables-v0", "layers": "[]",
        "meta": json.dumps({"version": 8, "positions": 8192, "model": "py/model",
                            "store": {"bay": 9, "hard": 4, "worst_chunks_per_layer_leaf": 2.5}})}
save_file({"k": np.zeros((3, 2, 128), np.uint8), "v": np.ones((3, 2, 128), np.uint8),
           "exc": np.zeros((1, 3), np.int16)}, sys.argv[2], metadata=meta)
)PY";
  write_bytes(dir / "check.py", script);
  std::string cmd = (testing::source_dir() / ".venv/bin/python").string() + " " + (dir / "check.py").string() + " " +
                    ours.string() + " " + theirs.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto info = read_kv_tables_file(theirs.string());
  ASSERT_TRUE(info.ok()) << info.error();
  // The Python file uses other shapes and numbers than small_tables, so these values can only have
  // come from reading it.
  EXPECT_EQ(info->shape, (std::vector<uint64_t>{3, 2, 128}));
  EXPECT_EQ(info->positions, 8192u);
  EXPECT_EQ(info->bay, 9);
  EXPECT_EQ(info->hard, 4u);
  EXPECT_EQ(info->worst_chunks_per_layer_leaf, 2.5);
  EXPECT_EQ(info->model, "py/model");
  auto found = find_kv_tables(dir, 100);  // not named by span: not the engine cache's file
  EXPECT_FALSE(found->found);
  fs::remove_all(dir);
}

// ---- Resolving against the fake Hub ------------------------------------------------------

class Resolve : public ::testing::Test {
 protected:
  // Builds the tree of repositories, starts the server on it and only then points the environment
  // at the server's address. If the server is not up, the fatal assertion keeps the test body from
  // running.
  void SetUp() override {
    root_ = temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    write_bytes(root_ / "_hub.json", R"({"repos": {
      "org/bf16": {"parameters": {"BF16": 1000}},
      "org/f16": {"parameters": {"F16": 1000}},
      "org/f32": {"parameters": {"F32": 500}},
      "org/fp8": {"parameters": {"F8_E4M3": 2000, "BF16": 10}},
      "org/int4": {"parameters": {"I32": 250, "F16": 10}},
      "org/edge": {"parameters": {"BF16": 950}},
      "org/nodtypes": {},
      "pelk/m-kestrel": {"parameters": {"U8": 2000}}}})");
    // The files are 2000 bytes, which is what 1000 BF16 values at 2 bytes each take up.
    for (const char* r : {"bf16", "f16", "f32", "fp8", "int4", "edge", "nodtypes"})
      write_bytes(root_ / "org" / r / "model.safetensors", std::string(2000, 'x'));
    write_bytes(root_ / "org" / "noweights" / "model.bin", "x");
    write_bytes(root_ / "pelk" / "m-kestrel" / "model.safetensors", std::string(2000, 'x'));
    write_bytes(root_ / "pelk" / "m-kestrel" / "pelk.json", R"({"format": "pelk-v7", "level": "kestrel"})");
    fake_ = std::make_unique<FakeHubProcess>(root_);
    ASSERT_TRUE(fake_->up());
    env_.set("HF_ENDPOINT", fake_->url().c_str());
    env_.set("HF_HUB_CACHE", (root_ / "cache").c_str());
    // Offline mode, a token or a proxy set on the developer's machine would change how the
    // requests go, so they are cleared for the test.
    env_.set("HF_HUB_OFFLINE", nullptr);
    env_.set("HF_TOKEN", nullptr);
    env_.set("HTTP_PROXY", nullptr);
    env_.set("http_proxy", nullptr);
  }
  void TearDown() override {
    // The server is stopped before the folder it serves is deleted.
    fake_.reset();
    fs::remove_all(root_);
  }
  // Declared first, so it is destroyed last: the environment is restored only after the server is
  // gone.
  Env env_;
  fs::path root_;
  std::unique_ptr<FakeHubProcess> fake_;
};

TEST_F(Resolve, DtypeRulesAndRefusals) {
  // The cases cover one outcome each. org/edge lists only BF16, but 950 values make 1900 bytes
  // against a 2000-byte file, and it is refused, while org/bf16 with 1000 values passes.
  // org/nodtypes shows that missing dtype data alone does not refuse a model.
  StatusLine status = quiet();
  struct Case {
    const char* repo;
    const char* want;  // empty: accepted
    uint32_t code;
  } cases[] = {
      {"org/bf16", "", 0},
      {"org/nodtypes", "", 0},
      {"pelk/m-kestrel", "", 0},
      {"org/f16", "org/f16 is stored in float16, and Pelk packs bfloat16 weights", 3},
      {"org/f32", "org/f32 is stored in 32-bit floats, and Pelk packs bf16 weights", 3},
      {"org/fp8", "org/fp8 is already quantized (FP8), and Pelk packs bf16 weights", 3},
      {"org/int4", "org/int4 is already quantized (4-bit), and Pelk packs bf16 weights", 3},
      {"org/edge", "org/edge is already quantized (4-bit), and Pelk packs bf16 weights", 3},
      {"org/noweights", "org/noweights has no safetensors weights", 3},
      {"org/missing", "the Hugging Face Hub would not show org/missing: the name is wrong, or it is a gated or private model", 1},
      {"no-slash", "no-slash: no such directory, and not a Hugging Face name", 1},
  };
  for (const Case& c : cases) {
    auto m = resolve_model(c.repo, status);
    if (!*c.want) {
      EXPECT_TRUE(m.ok()) << c.repo << ": " << (m.ok() ? "" : m.error().message);
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.repo;
    EXPECT_EQ(m.error().message, c.want);
    EXPECT_EQ(m.error().code, c.code) << c.repo;
  }
  // Nothing was downloaded by the lookups above, so with the network ruled out org/bf16 cannot be
  // used. The search for a prepacked copy treats the same state as finding nothing, not as an
  // error.
  env_.set("HF_HUB_OFFLINE", "1");
  EXPECT_EQ(resolve_model("org/bf16", status).error().message, "org/bf16 is not downloaded, and HF_HUB_OFFLINE is set");
  EXPECT_FALSE(find_prepacked("pelk/m-kestrel", "kestrel", status).value());
}

TEST_F(Resolve, FetchAndPrepacked) {
  StatusLine status = quiet();
  auto pre = find_prepacked("pelk/m-kestrel", "kestrel", status);
  ASSERT_TRUE(pre.ok());
  ASSERT_TRUE(pre->has_value());
  // The repository exists but its pelk.json says kestrel, so a request for another level finds
  // nothing. A repository that does not exist gives the same empty answer.
  EXPECT_FALSE(find_prepacked("pelk/m-kestrel", "swift", status).value());
  EXPECT_FALSE(find_prepacked("pelk/absent-kestrel", "kestrel", status).value());

  auto m = resolve_model("org/bf16", status);
  ASSERT_TRUE(m.ok());
  // fetch_model returns an error or nothing. After it succeeds, the offline lookup must find the
  // model in the cache by the same name.
  ASSERT_FALSE(fetch_model(*m, "org/bf16", status));
  auto src = find_cached_snapshot("org/bf16");
  ASSERT_TRUE(src.ok()) << src.error();
  EXPECT_EQ(read_bytes(src->dir / "model.safetensors"), std::string(2000, 'x'));

  // The fault covers only paths that begin with /cdn/, so resolving the next model still works and
  // the failure falls in the download.
  fake_->control(R"({"faults": [{"path": "^/cdn/", "status": 500, "times": -1}]})");
  // A wait of 1 ms between retries keeps the repeated failures from slowing the test.
  env_.set("PELK_HUB_BACKOFF_MS", "1");
  auto again = resolve_model("org/nodtypes", status);
  ASSERT_TRUE(again.ok());
  auto stopped = fetch_model(*again, "org/nodtypes", status);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->message, "the download of org/nodtypes stopped (model.safetensors: 500)");
  EXPECT_EQ(stopped->hint, "Check the network connection and run the same command again: it resumes where it stopped");
}

}  // namespace
}  // namespace pelk
