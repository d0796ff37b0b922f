/*
 * Checks the Hub client from two sides. The first tests need no server: they set environment
 * variables through EnvGuard and compare settings, paths and URL helpers with expected values. The
 * HubServer tests start a fake Hub on loopback, list a repository, download from it into a
 * temporary cache, and then look at both ends: the blobs, links and partial files on disk, and the
 * requests the fake logged. Faults are armed through the fake's control call just before the call
 * under test. The log keeps growing until a test clears it, so tests that count requests clear it
 * first or start with a new fake.
 */
#include "hub/hub.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include "base/sha256.h"
#include "fake_hub.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;
using testing::FakeHubProcess;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::write_bytes;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // A null value unsets the variable, while "" sets it to an empty string. Several tests depend on
  // that difference.
  void set(const char* name, const char* value) {
    // Only the first set of a name saves the old value. Later sets in the same test would
    // otherwise save the test's own value and restore that.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // The value is copied into a string because a later setenv or unsetenv may change or free
      // what getenv points to. nullopt records that the variable was not set at all.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The process id keeps test programs running side by side apart. What an earlier process with the
// same id left behind is removed, so a test starts with an empty folder.
fs::path temp_dir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("pelk-hub-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// ---- Settings ---------------------------------------------------------------------------

TEST(HubSettings, EndpointTokenAndCacheSources) {
  EnvGuard env;
  fs::path dir = temp_dir("settings");
  // Values from the developer's own shell would otherwise win over the sources tested below.
  for (const char* v : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HF_TOKEN_PATH", "HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE",
                        "XDG_CACHE_HOME", "PELK_IPV4"})
    env.set(v, nullptr);
  env.set("HF_HOME", dir.c_str());

  // More than one trailing slash is dropped, so that a path starting with a slash can be appended
  // to the endpoint.
  env.set("HF_ENDPOINT", "http://mirror.example//");
  EXPECT_EQ(Hub::from_env().endpoint, "http://mirror.example");
  env.set("HF_ENDPOINT", "");
  EXPECT_EQ(Hub::from_env().endpoint, kPublicHub);
  // These two bytes are not valid UTF-8. Such a value counts as unset, just as the empty one above
  // does.
  env.set("HF_ENDPOINT", "\xff\xfe");
  EXPECT_EQ(Hub::from_env().endpoint, kPublicHub);

  // token: HF_TOKEN trimmed, blank falls through, then the file under HF_HOME
  write_bytes(dir / "token", "from-file\n");
  EXPECT_EQ(Hub::from_env().token, "from-file");
  // The older variable wins over the token file, and the blank HF_TOKEN set next does not hide it.
  env.set("HUGGING_FACE_HUB_TOKEN", "second");
  env.set("HF_TOKEN", " \t ");
  EXPECT_EQ(Hub::from_env().token, "second");
  // U+3000 is the ideographic space: trimming covers Unicode white space as well as ASCII.
  env.set("HF_TOKEN", "  first\u3000");
  EXPECT_EQ(Hub::from_env().token, "first");
  env.set("HF_TOKEN", nullptr);
  env.set("HUGGING_FACE_HUB_TOKEN", nullptr);
  env.set("HF_TOKEN_PATH", "");  // empty: ignored
  EXPECT_EQ(Hub::from_env().token, "from-file");
  write_bytes(dir / "other-token", "other");
  env.set("HF_TOKEN_PATH", (dir / "other-token").c_str());
  EXPECT_EQ(Hub::from_env().token, "other");

  // The cache sources are tried from the most specific down: HF_HUB_CACHE, HUGGINGFACE_HUB_CACHE,
  // HF_HOME, XDG_CACHE_HOME, then HOME. The first two name the cache folder itself. HF_HOME gets
  // "hub" appended, XDG_CACHE_HOME gets "huggingface/hub", and HOME gets ".cache/huggingface/hub".
  EXPECT_EQ(hub_cache_dir(), dir / "hub");
  env.set("HUGGINGFACE_HUB_CACHE", "/x/legacy");
  EXPECT_EQ(hub_cache_dir(), "/x/legacy");
  env.set("HF_HUB_CACHE", "/x/new");
  EXPECT_EQ(hub_cache_dir(), "/x/new");
  env.set("HF_HUB_CACHE", nullptr);
  env.set("HUGGINGFACE_HUB_CACHE", nullptr);
  env.set("HF_HOME", nullptr);
  env.set("XDG_CACHE_HOME", "/x/xdg");
  EXPECT_EQ(hub_cache_dir(), "/x/xdg/huggingface/hub");
  env.set("XDG_CACHE_HOME", nullptr);
  env.set("HOME", "/home/u");
  EXPECT_EQ(hub_cache_dir(), "/home/u/.cache/huggingface/hub");

  env.set("PELK_IPV4", "1");
  EXPECT_TRUE(Hub::from_env().ipv4_only());
  fs::remove_all(dir);
}

// ~ and $VAR as Hugging Face's own client expands them (expanduser, then expandvars).
TEST(HubSettings, FolderNamesExpandHomeThenVariables) {
  EnvGuard env;
  // The trailing slash is deliberate: it is taken off the home before the rest of the path is
  // appended, so "~/x" gives one slash and "~" gives none at the end.
  env.set("HOME", "/home/u/");
  env.set("A", "/a");
  env.set("B", "$A");
  env.set("PELK_NO_SUCH_VARIABLE", nullptr);
  env.set("A_b", nullptr);
  const passwd* root = ::getpwnam("root");
  // Where the account database has no root entry, the expected result is the text unchanged, the
  // same as for any unknown user.
  const std::string root_home = root && root->pw_dir ? root->pw_dir : "~root";
  const struct {
    const char* text;
    std::string want;
  } cases[] = {
      {"~", "/home/u"},
      {"~/x", "/home/u/x"},
      {"~/", "/home/u/"},
      {"x~", "x~"},
      {"~root/x", root_home + "/x"},
      {"~pelk-no-such-user/x", "~pelk-no-such-user/x"},
      {"$A/x", "/a/x"},
      {"${A}/x", "/a/x"},
      {"$B", "$A"},  // a value is not expanded again
      {"$PELK_NO_SUCH_VARIABLE/x", "$PELK_NO_SUCH_VARIABLE/x"},
      {"${PELK_NO_SUCH_VARIABLE}", "${PELK_NO_SUCH_VARIABLE}"},
      {"${}", "${}"},
      {"$", "$"},
      {"${A", "${A"},
      {"a$$A", "a$/a"},
      {"$A$A", "/a/a"},
      {"$A-b", "/a-b"},
      {"$A_b", "$A_b"},
      {"~$A", "~/a"},  // no account "$A": the variable still counts
  };
  // A variable's name runs over letters, digits and underscores. "$A-b" therefore ends the name at
  // the dash and gives "/a-b", while "$A_b" asks for the unset A_b and stays as written. In "a$$A"
  // the first dollar has no name after it and is kept.
  for (const auto& c : cases) EXPECT_EQ(expand_hub_path(c.text), c.want) << c.text;
  // An empty HOME is not the same as an unset one: it stands for an empty prefix, so "~/x" becomes
  // "/x". A bare "~" gives "/" instead of an empty path.
  env.set("HOME", "");
  EXPECT_EQ(expand_hub_path("~/x"), "/x");
  EXPECT_EQ(expand_hub_path("~"), "/");
  // Without HOME the folder comes from the account database entry of the current user.
  env.set("HOME", nullptr);
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_TRUE(me && me->pw_dir);
  EXPECT_EQ(expand_hub_path("~/x"), (fs::path(me->pw_dir) / "x").string());
}

// Both folders are worked out from the same settings, so each row checks the cache and the token
// path together. With HF_HOME "$B" the home expands once to "$A"; the joined "$A/hub" and
// "$A/token" are then expanded again, giving "/a/hub" and "/a/token".
TEST(HubSettings, CacheAndTokenFoldersAreExpanded) {
  EnvGuard env;
  const char* vars[] = {"HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_HOME", "XDG_CACHE_HOME", "HF_TOKEN_PATH"};
  const struct {
    std::vector<std::pair<const char*, const char*>> set;
    const char* cache;
    const char* token;
  } cases[] = {
      {{{"HF_HOME", "~/hf"}}, "/home/u/hf/hub", "/home/u/hf/token"},
      {{{"HF_HOME", "$B"}}, "/a/hub", "/a/token"},  // the home expanded, then the folders made of it again
      {{{"HF_HUB_CACHE", "${A}/hub"}, {"HF_TOKEN_PATH", "~/t"}}, "/a/hub", "/home/u/t"},
      {{{"HUGGINGFACE_HUB_CACHE", "~/legacy"}}, "/home/u/legacy", "/home/u/.cache/huggingface/token"},
      {{{"XDG_CACHE_HOME", "~/xdg"}}, "/home/u/xdg/huggingface/hub", "/home/u/xdg/huggingface/token"},
      {{{"HF_HOME", "/data/hf/"}}, "/data/hf/hub", "/data/hf/token"},
  };
  env.set("HOME", "/home/u");
  env.set("A", "/a");
  env.set("B", "$A");
  for (const auto& c : cases) {
    // Clearing all five variables before each row keeps a value of the previous row from winning
    // over the one under test.
    for (const char* v : vars) env.set(v, nullptr);
    for (auto [name, value] : c.set) env.set(name, value);
    EXPECT_EQ(hub_cache_dir(), c.cache) << c.set[0].second;
    EXPECT_EQ(hub_token_read_path(), c.token) << c.set[0].second;
  }
}

// The match is exact and by case: "yes" counts but "Yes" and "YES" do not, while "true" is taken
// in three spellings. Nothing is trimmed, so " 1" is false.
TEST(HubSettings, EnvFlagWords) {
  EnvGuard env;
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"1", true},    {"yes", true}, {"true", true}, {"TRUE", true}, {"True", true},
               {"Yes", false}, {"YES", false}, {"on", false}, {" 1", false}, {"2", false}, {nullptr, false}};
  for (const Case& c : cases) {
    env.set("PELK_TEST_FLAG", c.value);
    EXPECT_EQ(env_flag("PELK_TEST_FLAG"), c.want) << (c.value ? c.value : "(unset)");
  }
}

// HF_HUB_OFFLINE as the Hugging Face libraries read it: ON once downloaded all the same.
TEST(HubSettings, OfflineAsTheHuggingFaceLibrariesReadIt) {
  // Unlike env_flag, this reading ignores case and knows "on" too. Surrounding space still counts,
  // so " 1" leaves the client online.
  EnvGuard env;
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"1", true},  {"ON", true},  {"on", true},    {"YES", true}, {"yes", true}, {"TRUE", true},
               {"tRuE", true}, {"0", false}, {"off", false}, {"no", false}, {"", false},   {" 1", false},
               {nullptr, false}};
  for (const Case& c : cases) {
    env.set("HF_HUB_OFFLINE", c.value);
    EXPECT_EQ(hub_offline(), c.want) << (c.value ? c.value : "(unset)");
  }
}

// The remedy of a cache names the variable that chose it: HF_HUB_CACHE wins over HF_HOME.
TEST(HubSettings, TheVariableThatChoseTheCache) {
  EnvGuard env;
  for (const char* v : {"HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_HOME"}) env.set(v, nullptr);
  // With nothing set the answer is still HF_HOME, so a message always has a variable to name.
  EXPECT_EQ(hub_cache_variable(), "HF_HOME");
  env.set("HF_HOME", "/h");
  EXPECT_EQ(hub_cache_variable(), "HF_HOME");
  env.set("HUGGINGFACE_HUB_CACHE", "/legacy");
  EXPECT_EQ(hub_cache_variable(), "HUGGINGFACE_HUB_CACHE");
  env.set("HF_HUB_CACHE", "/c");
  EXPECT_EQ(hub_cache_variable(), "HF_HUB_CACHE");
  env.set("HF_HUB_CACHE", "");  // empty: unset
  EXPECT_EQ(hub_cache_variable(), "HUGGINGFACE_HUB_CACHE");
}

TEST(HubUrls, HostsLocationsAndOrigins) {
  // The port and any user part stay in the result, and a URL without a scheme is accepted.
  EXPECT_EQ(url_host("https://h:8443/a/b"), "h:8443");
  EXPECT_EQ(url_host("h/x"), "h");
  EXPECT_EQ(url_host("https://u@h"), "u@h");
  struct Case {
    const char* current;
    const char* location;
    const char* want;
  } cases[] = {
      {"https://H:8443/a/b", "/x?y", "https://H:8443/x?y"},
      {"https://H/a/b?q=1", "c", "https://H/a/c"},
      {"https://H/a/b", "http://other/z", "http://other/z"},
      {"H/a/b", "/z", "https://H/z"},
      {"https://H", "c", "https:///c"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_location(c.current, c.location), c.want) << c.current << " + " << c.location;
  // Hosts compare without regard to case, and a missing port stands for the scheme's default: 443
  // for https, 80 for http. The token's fate on a redirect hangs on this kind of comparison, so
  // scheme and port count as well as the host.
  EXPECT_TRUE(same_origin("https://hub.example/a", "https://HUB.example:443/b"));
  EXPECT_TRUE(same_origin("http://127.0.0.1:80/x", "http://127.0.0.1"));
  EXPECT_FALSE(same_origin("http://hub.example/a", "https://hub.example/a"));  // scheme
  EXPECT_FALSE(same_origin("https://hub.example:8443/a", "https://hub.example/a"));  // port
  EXPECT_FALSE(same_origin("https://evil@other/a", "https://hub.example/a"));
}

// ---- Against the fake Hub -------------------------------------------------------------

class HubServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the running test's name, so the tests of this fixture do not share files
    // or a cache.
    root_ = temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    repo_ = root_ / "org" / "tiny";
    // Of the four parameter counts only BF16 is a whole, non-negative number. The negative, the
    // fractional and the quoted one are there to be left out of the listing.
    write_bytes(root_ / "_hub.json",
                R"({"tokens": {"hf_good": "alice"}, "repos": {"org/gated": {"gated": true},)"
                R"( "org/tiny": {"parameters": {"BF16": 123, "F32": -1, "F16": 1.5, "I8": "7"}}}})");
    write_bytes(repo_ / "config.json", R"({"model_type": "llama"})");
    write_bytes(repo_ / "a b" / "c.txt", "spaced name");
    write_bytes(repo_ / "empty.txt", "");
    // 200000 bytes are three pieces of 65536 and a last one of 3392, so the default piece size
    // gives four ranged requests.
    weights_ = pattern_bytes(200000);
    write_bytes(repo_ / "model.safetensors", weights_);
    write_bytes(root_ / "org" / "gated" / "config.json", "{}");
    // A proxy named in the developer's environment could take the requests meant for the fake.
    env_.set("HTTP_PROXY", nullptr);
    env_.set("http_proxy", nullptr);
    env_.set("ALL_PROXY", nullptr);
    env_.set("all_proxy", nullptr);
    // The repository and its settings are on disk before the fake starts, so it cannot look for
    // them too early.
    fake_ = std::make_unique<FakeHubProcess>(root_);
    ASSERT_TRUE(fake_->up());
    cache_ = root_ / "cache";
  }
  void TearDown() override {
    // The child is stopped before the folder it serves is removed.
    fake_.reset();
    fs::remove_all(root_);
  }
  // Each call makes a client of its own on the shared cache folder. The short backoff keeps tests
  // that retry several times fast, and the two-second limits bound a request that hangs.
  Hub hub(std::optional<std::string> token = std::nullopt, uint64_t piece = 65536) {
    Hub h = Hub::make(fake_->url(), std::move(token), cache_, piece, 3);
    h.timings.backoff_ms = 1;
    h.timings.head_ms = h.timings.body_ms = 2000;
    return h;
  }
  // Returns matches from everything logged since the last clear, in the order the fake saw them.
  std::vector<JsonValue> requests_to(const std::string& prefix) {
    std::vector<JsonValue> out;
    for (auto& e : fake_->log())
      if (FakeHubProcess::field(e, "path").rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  RepoInfo info(const Hub& h) {
    auto r = h.repo_info("org/tiny");
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
    // A failure is recorded and the caller goes on with an empty listing.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_text());
    return r.ok() ? r.value() : RepoInfo{};
  }
  // The result points into r.files, so it holds only while r lives and its list is unchanged. A
  // name that is not listed gives null.
  const HubFile* file(const RepoInfo& r, const std::string& name) {
    for (const auto& f : r.files)
      if (f.name == name) return &f;
    return nullptr;
  }

  // Members are destroyed in reverse order, so the environment is put back last.
  EnvGuard env_;
  fs::path root_, repo_, cache_;
  std::string weights_;
  std::unique_ptr<FakeHubProcess> fake_;
};

TEST_F(HubServer, ListingAndRefusals) {
  Hub h = hub();
  RepoInfo r = info(h);
  // A commit id is 40 hex digits. Files in large-file storage use their SHA-256 as the blob name,
  // while small files such as config.json have a 40-digit id and no SHA-256.
  EXPECT_EQ(r.commit.size(), 40u);
  const HubFile* w = file(r, "model.safetensors");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->size, 200000u);
  EXPECT_EQ(w->lfs_sha256, sha256_hex(weights_));
  EXPECT_EQ(w->blob, *w->lfs_sha256);
  const HubFile* c = file(r, "config.json");
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->lfs_sha256);
  EXPECT_EQ(c->blob.size(), 40u);
  ASSERT_EQ(r.parameters.size(), 1u);
  EXPECT_EQ(r.parameters[0], (std::pair<std::string, uint64_t>{"BF16", 123}));

  auto missing = h.repo_info("org/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_status());
  EXPECT_EQ(missing.error().status, 404);
  // The same repository is asked for twice: without a token it gives 403, and with one the fake
  // knows it opens.
  auto gated = h.repo_info("org/gated");
  ASSERT_FALSE(gated.ok());
  EXPECT_EQ(gated.error().status, 403);
  EXPECT_TRUE(hub("hf_good").repo_info("org/gated").ok());

  // The status is reported as retryable instead of as a plain status like 404 and 403 above. The
  // text carries the full address with its query, so a log line shows which request failed.
  fake_->control(R"({"faults": [{"path": "^/api/models/", "status": 500}]})");
  auto five = h.repo_info("org/tiny");
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error().kind, HubFailure::Kind::Retryable);
  EXPECT_EQ(five.error().text, fake_->url() + "/api/models/org/tiny/revision/main?blobs=true: 500");

  // The fault above matches paths under /api/models/ only, so it does not touch this call.
  auto whoami = hub("hf_good").get_json(fake_->url() + "/api/whoami-v2");
  ASSERT_TRUE(whoami.ok());
  EXPECT_EQ(json_get(*whoami, "name")->text, "alice");
  auto refused = hub("hf_bad").get_json(fake_->url() + "/api/whoami-v2");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 401);

  auto text = h.fetch_text("org/tiny", "config.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"model_type": "llama"})");
  EXPECT_EQ(h.fetch_text("org/tiny", "nope.json").error().status, 404);
}

TEST_F(HubServer, RedirectsAndTheToken) {
  Hub h = hub("hf_good");
  // redirect to another host: no token there, but the range stays
  std::string other = "http://localhost:" + fake_->port() + "/org/tiny/resolve/main/config.json";
  fake_->control(R"({"faults": [{"path": "^/start$", "redirect_to": ")" + other + R"("}]})");
  // Both ends of the range are included: 0 to 3 asks for four bytes, and 206 shows that the range
  // was honoured after the redirect.
  auto a = h.get(fake_->url() + "/start", std::pair<uint64_t, uint64_t>{0, 3});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->status, 206);
  auto log = fake_->log();
  ASSERT_GE(log.size(), 2u);
  const JsonValue& first = log[log.size() - 2];
  const JsonValue& second = log[log.size() - 1];
  EXPECT_EQ(FakeHubProcess::field(first, "authorization"), "Bearer hf_good");
  EXPECT_EQ(FakeHubProcess::field(second, "authorization"), "");
  EXPECT_EQ(FakeHubProcess::field(second, "range"), "bytes=0-3");
  EXPECT_EQ(FakeHubProcess::field(second, "user_agent"), "pelk-engine/0.31.1");

  // five redirects are followed, the sixth is refused; one without a place is refused too
  fake_->control(R"({"clear_faults": true, "faults": [{"path": "^/loop", "redirect_loop": true, "times": 5}]})");
  // After five redirects the fault is used up and the sixth request gets the fake's plain 404. get
  // hands that back as an answer with a status, not as a failure, which tells it apart from the
  // refusal below.
  EXPECT_EQ(h.get(fake_->url() + "/loop", std::nullopt)->status, 404);
  fake_->control(R"({"clear_faults": true, "faults": [{"path": "^/loop", "redirect_loop": true, "times": 6}]})");
  auto six = h.get(fake_->url() + "/loop", std::nullopt);
  ASSERT_FALSE(six.ok());
  EXPECT_EQ(six.error().text, "too many redirects");
  fake_->control(R"({"clear_faults": true, "faults": [{"path": "^/none", "no_location": true}]})");
  EXPECT_EQ(h.get(fake_->url() + "/none", std::nullopt).error().text, "a redirect without a place to go");

  // a server that cannot be reached is a retryable failure with the client's text
  Hub dead = Hub::make("http://127.0.0.1:1", std::nullopt, cache_, 65536, 1);
  auto gone = dead.get_json("http://127.0.0.1:1/api/whoami-v2");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, HubFailure::Kind::Retryable);
}

TEST_F(HubServer, DownloadFillsTheCacheLayout) {
  Hub h = hub();
  RepoInfo r = info(h);
  uint64_t calls = 0, last_done = 0, want_total = 0;
  for (const auto& f : r.files) want_total += f.size;
  // Progress must not run backwards, even with pieces finishing out of order, and the total is the
  // sum of all listed sizes from the first report on.
  auto snap = h.download(r, r.files, [&](uint64_t done, uint64_t total) {
    ++calls;
    EXPECT_GE(done, last_done);
    last_done = done;
    EXPECT_EQ(total, want_total);
  });
  ASSERT_TRUE(snap.ok()) << snap.error().to_text();
  // The ref is written by a separate call after the download succeeded; without it the check of
  // refs/main below would find nothing.
  ASSERT_TRUE(write_hub_ref(h, r).ok());
  fs::path R = repo_dir(cache_, "org/tiny");
  EXPECT_EQ(*snap, R / "snapshots" / r.commit);
  EXPECT_EQ(read_bytes(R / "refs" / "main"), r.commit);
  EXPECT_EQ(read_bytes(*snap / "model.safetensors"), weights_);
  // Links are relative, so the cache can be moved as a whole. From snapshots/COMMIT two steps up
  // reach the repository folder; a file in the subfolder "a b" needs a third.
  EXPECT_EQ(fs::read_symlink(*snap / "model.safetensors"), "../../blobs/" + sha256_hex(weights_));
  EXPECT_EQ(fs::read_symlink(*snap / "a b" / "c.txt").string(), "../../../blobs/" + file(r, "a b/c.txt")->blob);
  EXPECT_EQ(read_bytes(*snap / "a b" / "c.txt"), "spaced name");
  // A file of zero bytes has no piece to fetch but still needs its blob and its link.
  EXPECT_TRUE(fs::is_symlink(*snap / "empty.txt"));
  EXPECT_EQ(fs::file_size(*snap / "empty.txt"), 0u);
  EXPECT_FALSE(fs::exists(R / "blobs" / (sha256_hex(weights_) + ".incomplete")));
  EXPECT_EQ(bytes_to_fetch(cache_, r, r.files), 0u);
  // the weights came from the other host in ranged pieces of 64 KiB, the last one short
  auto cdn = requests_to("/cdn/");
  // The pieces come to four: 65536 * 3 = 196608, and the last runs from there to byte 199999.
  ASSERT_EQ(cdn.size(), 4u);
  for (auto& e : cdn) EXPECT_EQ(FakeHubProcess::field(e, "host").rfind("localhost", 0), 0u);
  std::vector<std::string> ranges;
  for (auto& e : cdn) ranges.push_back(FakeHubProcess::field(e, "range"));
  // Pieces may be asked for in any order, so the ranges are sorted before comparing. The sort is
  // by text, which puts the one starting at 65536 last.
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-65535", "bytes=131072-196607", "bytes=196608-199999",
                                              "bytes=65536-131071"}));
  // a second call fetches nothing and reports nothing
  fake_->clear();
  calls = 0;
  ASSERT_TRUE(h.download(r, r.files, [&](uint64_t, uint64_t) { ++calls; }).ok());
  EXPECT_EQ(calls, 0u);
  EXPECT_TRUE(fake_->log().size() <= 1u);
  // a blob present without its snapshot entry gives only the link
  fs::remove(*snap / "config.json");
  fake_->clear();
  ASSERT_TRUE(h.download(r, r.files, [](uint64_t, uint64_t) {}).ok());
  EXPECT_TRUE(fs::is_symlink(*snap / "config.json"));
  EXPECT_TRUE(fake_->log().size() <= 1u);
}

TEST_F(HubServer, ResumesFromTheRecordedPieces) {
  Hub h = hub();
  RepoInfo r = info(h);
  const HubFile* w = file(r, "model.safetensors");
  fs::path blobs = repo_dir(cache_, "org/tiny") / "blobs";
  // pieces 0 and 2 are on disk already; a record naming piece 1000 and a torn record are ignored
  std::string partial(200000, '\0');
  partial.replace(0, 65536, weights_.substr(0, 65536));
  partial.replace(131072, 65536, weights_.substr(131072, 65536));
  write_bytes(blobs / (w->blob + ".incomplete"), partial);
  // Each record is a 32-bit little-endian piece number: 0, 2, then 0xe8 + 3 * 256 = 1000, followed
  // by two bytes of a cut one. The length of 14 is given because the literal has zero bytes, and
  // the string would otherwise end at the first.
  write_bytes(blobs / (w->blob + ".ranges"), std::string("\0\0\0\0\2\0\0\0\xe8\x03\0\0\7\0", 14));
  uint64_t first_done = UINT64_MAX;
  auto snap = h.download(r, {*w}, [&](uint64_t done, uint64_t) {
    if (first_done == UINT64_MAX) first_done = done;
  });
  ASSERT_TRUE(snap.ok()) << snap.error().to_text();
  EXPECT_EQ(read_bytes(*snap / "model.safetensors"), weights_);
  std::vector<std::string> ranges;
  for (auto& e : requests_to("/cdn/")) ranges.push_back(FakeHubProcess::field(e, "range"));
  std::sort(ranges.begin(), ranges.end());
  // Only pieces 1 and 3 are fetched: 65536 to 131071, and 196608 to the end.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=196608-199999", "bytes=65536-131071"}));
  // The record goes once the file is complete.
  EXPECT_FALSE(fs::exists(blobs / (w->blob + ".ranges")));
}

// Each row arms one fault and gives either the exact failure text or an empty string when retries
// must mend it. A piece of 1 << 20 bytes is larger than the file, so the file is one request: cut
// after 10 bytes it ends 200000 - 10 = 199990 short, the number in the expected text.
TEST_F(HubServer, TransferFaults) {
  struct Case {
    const char* name;
    std::string faults;
    uint64_t piece;
    std::string want;  // the failure's text; empty: the download mends it
  } cases[] = {
      {"a cut body is fetched again", R"([{"path": "^/cdn/", "cut_after": 10, "times": 2}])", 65536, ""},
      {"5xx answers are retried", R"([{"path": "^/cdn/", "status": 503, "times": 3}])", 65536, ""},
      {"a 403 asks for a fresh address", R"([{"path": "^/cdn/", "status": 403, "times": 1}])", 65536, ""},
      {"five cut bodies stop it", R"([{"path": "^/cdn/", "cut_after": 10, "times": -1}])", 1 << 20,
       "model.safetensors: the connection ended 199990 bytes short"},
      {"a server without ranges", R"([{"path": "^/cdn/", "ignore_range": true, "times": -1}])", 65536,
       "the server does not do ranges"},
      {"a slow answer times out", R"([{"path": "^/org/tiny/resolve/", "delay": 2, "times": -1}])", 1 << 20,
       "no answer came within 0.5 s"},
      {"a failed lookup stops it", R"([{"path": "^/org/tiny/resolve/", "status": 404, "times": -1}])", 65536,
       "the Hub answered 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces kept from the previous row would be resumed and never meet this row's fault, so the
    // cache starts empty and the fake's faults are cleared.
    fs::remove_all(cache_);
    fake_->clear();
    Hub h = hub(std::nullopt, c.piece);
    // Half a second is well under the two-second delay of the slow answer, and it is the limit
    // that row's text names.
    h.timings.head_ms = 500;
    h.set_ipv4_only(true);  // one agent: a time-out is not tried twice
    // The listing is taken before the faults are armed, so they meet the transfer alone.
    RepoInfo r = info(h);
    fake_->control(R"({"faults": )" + c.faults + "}");
    auto snap = h.download(r, {*file(r, "model.safetensors")}, [](uint64_t, uint64_t) {});
    fs::path blob = repo_dir(cache_, "org/tiny") / "blobs" / sha256_hex(weights_);
    if (c.want.empty()) {
      ASSERT_TRUE(snap.ok()) << snap.error().to_text();
      EXPECT_EQ(read_bytes(*snap / "model.safetensors"), weights_);
    } else {
      ASSERT_FALSE(snap.ok());
      EXPECT_EQ(snap.error().to_text(), c.want);
      EXPECT_FALSE(fs::exists(blob));  // nothing under the final name
      EXPECT_FALSE(fs::exists(snapshot_dir(cache_, r) / "model.safetensors"));
    }
  }
}

TEST_F(HubServer, DigestMismatchRemovesThePartialFiles) {
  Hub h = hub();
  RepoInfo r = info(h);
  // Lengths and statuses stay right under this fault, so nothing but the checksum can notice it.
  fake_->control(R"({"faults": [{"path": "^/cdn/", "corrupt": true, "times": -1}]})");
  auto snap = h.download(r, {*file(r, "model.safetensors")}, [](uint64_t, uint64_t) {});
  ASSERT_FALSE(snap.ok());
  std::string want = sha256_hex(weights_);
  std::string bad = weights_;
  // The expected digest is that of the weights with their first byte inverted, which is the damage
  // the fake does.
  bad[0] = static_cast<char>(bad[0] ^ 0xFF);
  EXPECT_EQ(snap.error().text, "model.safetensors: the download does not match the Hub's checksum (SHA-256 " +
                                   sha256_hex(bad) + ", wanted " + want + "); it will be fetched again on the next run");
  fs::path blobs = repo_dir(cache_, "org/tiny") / "blobs";
  // The partial file and its record must both go. If they stayed, the next run would resume from
  // the damaged pieces and fail in the same way.
  EXPECT_FALSE(fs::exists(blobs / want));
  EXPECT_FALSE(fs::exists(blobs / (want + ".incomplete")));
  EXPECT_FALSE(fs::exists(blobs / (want + ".ranges")));
}

// With 265536 bytes listed there is a fifth piece starting at 262144, past the real end at 200000,
// and the server answers it with 416. With 199000 listed every range exists and the transfer runs
// through, but the shortened content has another digest.
TEST_F(HubServer, WrongSizesNeverReachTheFinalName) {
  struct Case {
    uint64_t listed;
    std::string want_prefix;
  } cases[] = {
      {200000 + 65536, "model.safetensors: 416"},  // a piece past the end of the real file
      {199000, "model.safetensors: the download does not match the Hub's checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    fs::remove_all(cache_);
    // The override is set before the listing is read, as the size used for cutting pieces comes
    // from there. The assertion below confirms that it arrived.
    fake_->control(R"({"size_override": {"org/tiny": {"model.safetensors": )" + std::to_string(c.listed) + "}}}");
    Hub h = hub();
    RepoInfo r = info(h);
    ASSERT_EQ(file(r, "model.safetensors")->size, c.listed);
    auto snap = h.download(r, {*file(r, "model.safetensors")}, [](uint64_t, uint64_t) {});
    ASSERT_FALSE(snap.ok());
    EXPECT_EQ(snap.error().text.rfind(c.want_prefix, 0), 0u) << snap.error().text;
    EXPECT_FALSE(fs::exists(repo_dir(cache_, "org/tiny") / "blobs" / sha256_hex(weights_)));
  }
}

TEST_F(HubServer, ProxyFromTheEnvironment) {
  // the fake answers proxy requests too: a Hub that does not resolve is reached through it
  env_.set("HTTP_PROXY", fake_->url().c_str());
  // The .invalid domain is reserved and never resolves, so an answer proves that the request went
  // through the proxy.
  Hub h = Hub::make("http://hub.invalid", "hf_good", cache_, 65536, 1);
  auto who = h.get_json("http://hub.invalid/api/whoami-v2");
  ASSERT_TRUE(who.ok()) << who.error().to_text();
  EXPECT_EQ(json_get(*who, "name")->text, "alice");
  EXPECT_EQ(FakeHubProcess::field(fake_->log().back(), "host"), "hub.invalid");
  // The same client object is used again and now fails, so the proxy settings are read when a
  // request is made and not when the client is built.
  env_.set("NO_PROXY", "hub.invalid");
  EXPECT_FALSE(h.get_json("http://hub.invalid/api/whoami-v2").ok());
  env_.set("NO_PROXY", nullptr);
  env_.set("HTTP_PROXY", nullptr);
}

// A listing comes from the server, and its names become paths on disk. A parent step, an absolute
// path, an empty part and a "." part are each refused as fatal, so no retry follows.
TEST_F(HubServer, NamesThatLeaveTheFolderAreRefused) {
  Hub h = hub();
  RepoInfo r = info(h);
  HubFile evil = *file(r, "config.json");
  for (std::string name : {"../escape.json", "/abs.json", "a//b.json", "a/./b.json"}) {
    evil.name = name;
    auto snap = h.download(r, {evil}, [](uint64_t, uint64_t) {});
    ASSERT_FALSE(snap.ok()) << name;
    EXPECT_TRUE(snap.error().is_fatal());
  }
  // The name is made good again so that only the blob id is wrong. It becomes a file name under
  // blobs and has to pass the same kind of check.
  evil = *file(r, "config.json");
  evil.blob = "../../x";
  EXPECT_FALSE(h.download(r, {evil}, [](uint64_t, uint64_t) {}).ok());
  EXPECT_FALSE(fs::exists(cache_ / "escape.json"));
}

// A full disk: the download runs in a child with a small file system of its own.
TEST_F(HubServer, FullDiskStopsWithoutAHalfFile) {
  // The child leaves through _exit on every path. An ordinary return would run the copied
  // fixture's destructor, which would stop the fake the parent still uses, and would report the
  // test twice.
  pid_t child = fork();
  if (child == 0) {
    // A mount namespace of its own needs privileges. Exit code 77 stands for "not possible here",
    // and the parent turns it into a skip.
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    // The mounts are made private first, since a shared one would pass the small file system on to
    // the parent's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    fs::create_directories(cache_);
    // 64 KiB cannot hold the 200000 bytes of weights, so writing runs out of space. Just the cache
    // folder is covered; the fake keeps serving from the ordinary disk.
    if (mount("tmpfs", cache_.c_str(), "tmpfs", 0, "size=64k") != 0) _exit(77);
    Hub h = hub();
    // Test assertions made in the child would not reach the parent's results, so each step that
    // can fail has its own exit code, from 2 to 5.
    auto r = h.repo_info("org/tiny");
    if (!r.ok()) _exit(2);
    const HubFile* w = nullptr;
    for (auto& f : r->files)
      if (f.name == "model.safetensors") w = &f;
    auto snap = h.download(*r, {*w}, [](uint64_t, uint64_t) {});
    if (snap.ok()) _exit(3);
    if (snap.error().text != "the disk is full") _exit(4);
    // This has to be looked at from inside the child: the parent does not see the mount, and it
    // disappears with the child's namespace.
    if (fs::exists(repo_dir(cache_, "org/tiny") / "blobs" / w->blob)) _exit(5);
    _exit(0);
  }
  int st = 0;
  waitpid(child, &st, 0);
  // A child killed by a signal has no exit code to read, so that is ruled out before the code is
  // compared.
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no private mounts here";
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace pelk
