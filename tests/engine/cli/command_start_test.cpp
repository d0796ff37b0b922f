// The start-up pieces of run and serve that need no GPU: the API key, the ports and the notes of
// the HTTP server, the --users and --temp readers, and the KV tables file as the dense road reads it
// (also one of the calibration's report, whose numbers are written as floats).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/channel.h"
#include "base/text.h"
#include "cli/dense.h"
#include "cli/http.h"
#include "hub/store.h"
#include "packer/safetensors.h"
#include "tests/engine/ui/capture.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;
using test_support::CapturedFd;
using test_support::ScopedEnv;

// Builds the option list that the command line would give. A nullopt value stands for an option
// written without one, which differs from an empty value and from a missing option.
std::vector<Opt> opts(std::vector<std::pair<std::string, std::optional<std::string>>> list) {
  std::vector<Opt> out;
  for (auto& [n, v] : list) out.push_back(Opt{n, v});
  return out;
}

TEST(ApiKey, OptionThenPelkThenVllm) {
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> options;
    const char* pelk;
    const char* vllm;
    std::optional<std::string> key;
  } cases[] = {
      {{{"api-key", "k1"}}, "p", "v", "k1"},
      {{{"api-key", ""}}, "p", "v", std::nullopt},
      {{{"api-key", std::nullopt}}, "p", "v", std::nullopt},
      {{}, "p", "v", "p"},
      {{}, "", "v", std::nullopt},
      {{}, nullptr, "v", "v"},
      {{}, nullptr, "", std::nullopt},
      {{}, nullptr, nullptr, std::nullopt},
  };
  // The first source that is present decides, even when it is empty: an empty --api-key means no
  // key and does not fall back to the environment, and an empty PELK_API_KEY hides VLLM_API_KEY. A
  // nullptr here leaves the variable unset, so the next source is asked.
  for (const Case& c : cases) {
    ScopedEnv p("PELK_API_KEY", c.pelk), v("VLLM_API_KEY", c.vllm);
    EXPECT_EQ(read_api_key(opts(c.options)), c.key) << (c.pelk ? c.pelk : "-") << " " << (c.vllm ? c.vllm : "-");
  }
}

TEST(ServerChecks, OnUnlessTheHostIsReachableFromOtherComputers) {
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> options;
    bool on;
  } cases[] = {
      {{}, true},
      {{{"host", "127.0.0.1"}}, true},
      {{{"host", "127.0.0.2"}}, true},
      {{{"host", "localhost"}}, true},
      {{{"host", "::1"}}, true},
      {{{"host", ""}}, true},
      {{{"host", "0.0.0.0"}}, false},
      {{{"host", "192.168.1.20"}}, false},
      {{{"host", "::"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(server_checks_on(opts(c.options)), c.on) << c.options.size();
}

TEST(ServerChecks, TheApiNamesAFolderByItsOwnName) {
  fs::path dir = fs::temp_directory_path() / ("pelk-api-name-" + std::to_string(getpid())) / "Qwen3-tiny";
  fs::create_directories(dir);
  struct Case {
    std::string model, name;
  };
  const Case cases[] = {
      {"Qwen/Qwen3-8B", "Qwen/Qwen3-8B"},    // a Hub name as it was given
      {"Qwen/Qwen3-8B:swift", "Qwen/Qwen3-8B:swift"},
      {dir.string(), "Qwen3-tiny"},          // a folder of this machine, by its own name
      {dir.string() + "/", "Qwen3-tiny"},
      {"/data/models/gone", "gone"},         // a path, even one that is not there
      {"./llama", "llama"},
  };
  // A Hub name and a relative path both contain a slash. What makes a path here is a folder that
  // exists or a leading "/" or "./"; its last component is the name, and a trailing slash must not
  // make that empty.
  for (const Case& c : cases) EXPECT_EQ(api_model_name(c.model), c.name) << c.model;
  // Removes the parent, which carries the process id; deleting `dir` alone would leave that outer
  // folder behind.
  fs::remove_all(dir.parent_path());
}

TEST(ServerNotes, ByHostAndKey) {
  // These texts are compared in full, spaces included: the pieces are joined as network, key,
  // open, then on_line, so the space that ends one piece and the one that begins another belong to
  // the expected output.
  const std::string network =
      "Note: listening on 0.0.0.0: anyone who can reach this computer's network address can send the model prompts, "
      "and the traffic is plain HTTP, not encrypted (use a VPN or an SSH tunnel). ";
  const std::string open = " The chat page, /health and /stats stay open without a key.\n";
  const std::string on_line =
      "Note: the API key is on this program's command line, which ps shows: next time set PELK_API_KEY=KEY in the "
      "environment (pelk run and pelk serve move a key given as --api-key there before they start the engine).\n";
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> options;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{{"host", "127.0.0.1"}}, ""},  // a loopback host keeps the checks: nothing to say
      {{{"host", "localhost"}, {"api-key", ""}}, on_line},
      {{{"host", "0.0.0.0"}}, network +
                                  "There is no API key: start it with  PELK_API_KEY=KEY pelk serve ...  (the key goes "
                                  "in the environment, not on the command line, where ps and a log show it)." +
                                  open},
      {{{"host", "0.0.0.0"}, {"api-key", "k"}}, network + "The API key guards /v1 only." + open + on_line},
  };
  // Clears both variables for the whole test, since a key in the environment of whoever runs it
  // would change which note about the key is printed.
  ScopedEnv p("PELK_API_KEY", nullptr), v("VLLM_API_KEY", nullptr);
  // The third case has an empty key on a loopback host and still gets the command line note: that
  // note depends on --api-key being given, not on its value. The notes about the network depend on
  // the host alone.
  for (const Case& c : cases) {
    CapturedFd err(2);
    StatusLine status;
    print_server_notes(status, opts(c.options));
    EXPECT_EQ(err.text(), c.expected);
  }
}

// A listener of our own on a loopback port, to make a port taken.
struct Taken {
  int fd = -1;
  // Port 0 lets the system choose a free port. If the port cannot be had, `fd` is -1 and the
  // object holds nothing, which a test using a fixed port has to allow for.
  explicit Taken(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Loopback is where the server listens when no --host is given, so a listener there collides
    // with it without being reachable from the network.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Taken() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(HttpStart, PortsInUseAndBadPorts) {
  auto [tx, rx] = make_channel<EngineMsg>();
  // Without --port the next free one of 8000 to 8020 is taken; ours is skipped.
  Taken first(8000);
  // `first` stays open until the test ends, so port 8000 is taken for every call below, including
  // the last one, which has no options and must still find a free port in the range.
  auto bound = start_http_server({}, "m", 4096, tx);
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  EXPECT_GE(bound->port, 8000);
  EXPECT_LE(bound->port, 8020);
  // If another program already had port 8000, `first` holds nothing and this check is left out.
  // The range check above applies either way.
  if (first.fd >= 0) {
    EXPECT_NE(bound->port, 8000);
  }
  EXPECT_EQ(address_text(*bound), "127.0.0.1:" + std::to_string(bound->port));

  // An explicit port that is taken: no other port is tried.
  Taken mine(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Asks the system which port it chose for the 0 above. The answer is in network byte order, so
  // ntohs has to come before it is used as a number.
  ASSERT_EQ(::getsockname(mine.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  uint16_t port = ntohs(a.sin_port);
  auto refused = start_http_server(opts({{"port", std::to_string(port)}}), "m", 4096, tx);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "port " + std::to_string(port) + " is in use by another program");
  // The hint is only the next number up; nothing here says that port is free.
  EXPECT_EQ(refused.error().hint, "Choose another: --port " + std::to_string(port + 1));
  EXPECT_EQ(refused.error().code, 1u);

  const std::pair<const char*, const char*> bad_ports[] = {
      {"65536", "not a port: 1 to 65535"}, {"0", "not a port: 1 to 65535"}, {"x", "not a number"},
      {"", "not a number"}};
  // 0 is refused although bind would accept it as "any free port", and 65536 is one past the
  // largest 16-bit port. An empty value counts as not a number, not as a missing option, so it
  // does not fall back to the default range.
  for (const auto& [bad, why] : bad_ports) {
    auto r = start_http_server(opts({{"port", bad}}), "m", 4096, tx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, std::string("--port ") + bad + ": " + why);
    EXPECT_EQ(r.error().hint, "");
    EXPECT_EQ(r.error().code, 1u);
  }
  // The .invalid domain is reserved and never resolves in the public DNS, so the outcome does not
  // depend on the network the test runs on.
  auto unresolvable = start_http_server(opts({{"host", "no such host.invalid"}}), "m", 4096, tx);
  ASSERT_FALSE(unresolvable.ok());
  EXPECT_EQ(unresolvable.error().message, "the host no such host.invalid does not resolve to any address");
  EXPECT_EQ(unresolvable.error().hint, "Check its spelling, or give an address of this computer: --host 127.0.0.1");
  // Asked before a load: the same; a host that resolves for none is not tried 21 times.
  auto early = http_port_refusal(opts({{"host", "nohost.invalid"}}));
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->message, "the host nohost.invalid does not resolve to any address");
  EXPECT_EQ(early->hint, "Check its spelling, or give an address of this computer: --host 127.0.0.1");
  EXPECT_FALSE(http_port_refusal({}).has_value());
}

// What the system said of a bind, as bind_listener ends its error with it, and the refusal it makes.
TEST(HttpStart, BindFailuresOfTheirOwn) {
  // The system's wording is taken from os_error_text and gai_strerror rather than written out,
  // since it differs between C libraries.
  const std::string denied = "127.0.0.1:80: " + os_error_text(EACCES);
  const std::string unknown = std::string("x.invalid:8000: ") + gai_strerror(EAI_NONAME);
  const std::string again = std::string("x.invalid:8000: ") + gai_strerror(EAI_AGAIN);
  const struct {
    std::string host;
    uint32_t port;
    std::string error, message, hint;
  } cases[] = {
      {"127.0.0.1", 80, denied, "port 80 is below 1024, where only the administrator may listen",
       "Choose one from 1024 up: --port 8000"},
      {"127.0.0.1", 1023, denied, "port 1023 is below 1024, where only the administrator may listen",
       "Choose one from 1024 up: --port 8000"},
      // A rule of the system's own above 1024: no word of 1024 then.
      {"127.0.0.1", 5000, denied, "this user may not listen on port 5000", "Choose another: --port 5001"},
      // The last port offers the one below it: there is no port 65536.
      {"127.0.0.1", 65535, denied, "this user may not listen on port 65535", "Choose another: --port 65534"},
      {"x.invalid", 8000, unknown, "the host x.invalid does not resolve to any address",
       "Check its spelling, or give an address of this computer: --host 127.0.0.1"},
      {"x.invalid", 8000, again, "the host x.invalid does not resolve to any address",
       "Check its spelling, or give an address of this computer: --host 127.0.0.1"},
      {"127.0.0.1", 8000, "127.0.0.1:8000: " + os_error_text(EADDRINUSE), "", ""},
      {"127.0.0.1", 8000, "127.0.0.1:8000: " + os_error_text(EADDRNOTAVAIL), "", ""},
  };
  for (const auto& c : cases) {
    auto refusal = bind_refusal(c.host, c.port, c.error);
    // An empty message marks the errors for which bind_refusal has nothing to say: an address in
    // use or not available. It then returns no value, and the caller has to deal with the error
    // itself.
    if (c.message.empty()) {
      EXPECT_FALSE(refusal.has_value()) << c.error;
      continue;
    }
    ASSERT_TRUE(refusal.has_value()) << c.error;
    EXPECT_EQ(refusal->message, c.message);
    EXPECT_EQ(refusal->hint, c.hint);
    EXPECT_EQ(refusal->code, 1u);
  }
}

TEST(DenseOptions, UsersAndTemperature) {
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> options;
    bool ask;
    std::optional<uint64_t> users;
    std::string message;
  } cases[] = {
      {{}, true, 4, ""},
      {{{"users", "8"}}, true, 8, ""},
      {{{"users", "1"}}, true, 1, ""},
      {{{"users", "0"}}, true, std::nullopt, "--users 0: 1 to 8 sequences at once"},
      {{{"users", "9"}}, true, std::nullopt, "--users 9: 1 to 8 sequences at once"},
      {{{"users", "many"}}, true, std::nullopt, "--users many: not a number"},
      {{{"users", "many"}}, false, 1, ""},
  };
  // With `ask` false the option is not even parsed: "many" gives 1 user and no error. With `ask`
  // true a missing option gives 4, and values outside 1 to 8 are refused rather than clamped to
  // the nearest bound.
  for (const Case& c : cases) {
    auto u = users_option(opts(c.options), c.ask);
    if (c.users) {
      ASSERT_TRUE(u.ok()) << u.error().message;
      EXPECT_EQ(*u, *c.users);
    } else {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().message, c.message);
      EXPECT_EQ(u.error().hint, "Give a number from 1 to 8: --users 4");
      EXPECT_EQ(u.error().code, 1u);
    }
  }
  // No option gives an empty optional and not a number, so the caller can tell "not set" from a
  // temperature of 0. The outer * opens the result, and what it yields is the optional.
  EXPECT_EQ(*temperature_option({}), std::nullopt);
  EXPECT_EQ(*temperature_option(opts({{"temp", "0.25"}})), 0.25f);
  EXPECT_EQ(*temperature_option(opts({{"temp", "2"}})), 2.0f);
  // The HTTP API's range, in its words: no value runs greedy or at random without one.
  const std::pair<const char*, const char*> refused[] = {
      {"warm", "not a number"}, {"", "not a number"}, {"1x", "not a number"}, {"nan", "not a number"},
      {"inf", "temperature must be in [0, 2]"}, {"2.5", "temperature must be in [0, 2]"},
      {"-0.5", "temperature must be non-negative"}, {"-inf", "temperature must be non-negative"}};
  // The whole value must parse, so "1x" is refused. "nan" has to be caught by itself because it
  // compares false with both bounds, while the infinities fail the range check on their own side:
  // inf is above 2, -inf is negative.
  for (const auto& [bad, why] : refused) {
    auto t = temperature_option(opts({{"temp", bad}}));
    ASSERT_FALSE(t.ok()) << bad;
    EXPECT_EQ(t.error().message, std::string("--temp ") + bad + ": " + why);
    EXPECT_EQ(t.error().code, 1u);
  }
}

TEST(DenseTables, ReadBackAsTheEngineTakesThem) {
  fs::path dir = fs::temp_directory_path() / ("pelk-tables-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  KvTables t;
  t.layers = 2;
  t.heads = 1;
  t.rows = 1;
  // 256 bytes are 2 layers x 1 head x 128 channels, which is where the 128 read back below comes
  // from. `k` counts up while `v` is constant, so swapping the two or changing the order of `k`
  // would show.
  for (size_t i = 0; i < 256; ++i) {
    t.k.push_back(static_cast<uint8_t>(i));
    t.v.push_back(static_cast<uint8_t>(60));
  }
  t.exc = {0, 0};
  // The numbers are written as floats, and 12.9 is there on purpose as a value that is not whole:
  // `bay` is read as 12, cut and not rounded, while worst_chunks_per_layer_leaf keeps its
  // fraction.
  t.report = KvReport::object({{"version", KvReport::num(8)},
                               {"positions", KvReport::num(4096)},
                               {"model", KvReport::str("org/m")},
                               {"store", KvReport::object({{"bay", KvReport::num(12.9)}, {"hard", KvReport::num(3)},
                                                           {"worst_chunks_per_layer_leaf", KvReport::num(1.5)}})}});
  // write_kv_tables returns an error or nothing, so false is success here.
  ASSERT_FALSE(write_kv_tables(dir / "a.safetensors", t));
  auto read = read_kv_tables((dir / "a.safetensors").string());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->k, t.k);
  EXPECT_EQ(read->v, t.v);
  EXPECT_EQ(std::vector<uint64_t>({read->layers, read->heads, read->channels}), std::vector<uint64_t>({2, 1, 128}));
  EXPECT_EQ(read->positions, 4096u);
  EXPECT_EQ(read->bay, 12u);
  EXPECT_EQ(read->hard, 3u);
  EXPECT_EQ(read->worst_chunks_per_layer_leaf, 1.5);
  EXPECT_EQ(read->model, "org/m");

  // Without "store": the defaults.
  t.report = KvReport::object({{"version", KvReport::num(8)}});
  ASSERT_FALSE(write_kv_tables(dir / "b.safetensors", t));
  read = read_kv_tables((dir / "b.safetensors").string());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->bay, 15u);
  EXPECT_EQ(read->hard, 0u);
  EXPECT_EQ(read->worst_chunks_per_layer_leaf, std::nullopt);
  EXPECT_EQ(read->positions, 0u);

  auto missing = read_kv_tables((dir / "none.safetensors").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("(this model's setup file: the first run makes it)"), std::string::npos)
      << missing.error();
  fs::remove_all(dir);
}

// A tables file with the report's "meta" text as given, and "k" and "v" of the given shapes.
void write_tables_file(const fs::path& path, const std::string& meta, const std::vector<uint64_t>& k_shape,
                       const std::vector<uint64_t>& v_shape) {
  // One byte for each element, as the tensors are U8: [2, 1, 128] gives 256 bytes. The data always
  // agrees with its shape, so a refusal is about the shapes and not about a file of the wrong
  // length.
  auto bytes = [](const std::vector<uint64_t>& shape) {
    uint64_t n = 1;
    for (uint64_t d : shape) n *= d;
    return std::vector<uint8_t>(n, 7);
  };
  const std::vector<uint8_t> k = bytes(k_shape), v = bytes(v_shape);
  // An ASSERT macro can only be used in a function returning void, and it leaves this helper, not
  // the test that called it. After a failed write the test goes on to its own read.
  ASSERT_FALSE(write_safetensors(path.string(), {{"format", "pelk-kv-tables-v0"}, {"meta", meta}},
                                 {{k_shape, "k", "U8", k}, {v_shape, "v", "U8", v}}));
}

TEST(DenseTables, HardIsACountReadAsAFloatAndTruncated) {
  fs::path dir = fs::temp_directory_path() / ("pelk-tables-hard-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const struct {
    const char* text;
    uint64_t hard;
  } cases[] = {
      {"3", 3},        {"3.0", 3},  {"3.7", 3},      {"1e2", 100},   {"0.2", 0},     {"-2", 0},
      {"-0.5", 0},     {"1e30", UINT64_MAX},         {"\"3\"", 0},   {"null", 0},    {"true", 0},
  };
  // Numbers are cut toward zero, so 3.7 gives 3 and 0.2 gives 0. Negative ones give 0 and 1e30
  // gives UINT64_MAX: both need their own handling, because converting a float outside the
  // target's range is undefined in C++. Strings, null and booleans count as 0 and are not errors.
  for (const auto& c : cases) {
    const fs::path path = dir / "kv-tables.safetensors";
    // The case's text is placed in the JSON unquoted, so "\"3\"" is a JSON string while "3" is a
    // number, and 1e2 reaches the parser in that very form.
    write_tables_file(path, std::string(R"({"positions":4096,"store":{"bay":15,"hard":)") + c.text + "}}",
                      {2, 1, 128}, {2, 1, 128});
    auto read = read_kv_tables(path.string());
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
    EXPECT_EQ(read->hard, c.hard) << c.text;
    // A value of `hard` that cannot be used must not spoil the rest of the report, so its
    // neighbour is checked each time.
    EXPECT_EQ(read->positions, 4096u);
  }
  fs::remove_all(dir);
}

TEST(DenseTables, KAndVNotOfOneThreeDimensionalShapeAreRefused) {
  fs::path dir = fs::temp_directory_path() / ("pelk-tables-shape-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const struct {
    std::vector<uint64_t> k, v;
    const char* shapes;
  } cases[] = {
      {{28, 8, 128}, {28, 4, 128}, "k [28, 8, 128] and v [28, 4, 128]"},
      {{28, 1024}, {28, 1024}, "k [28, 1024] and v [28, 1024]"},
      {{2, 1, 128}, {2, 1, 128, 1}, "k [2, 1, 128] and v [2, 1, 128, 1]"},
  };
  const fs::path path = dir / "kv-tables.safetensors";
  // The rows fail for different reasons: the head counts differ; the shapes agree but have two
  // dimensions; one has a fourth dimension. In the last row both hold 256 bytes, so comparing
  // sizes alone would let it through.
  for (const auto& c : cases) {
    write_tables_file(path, R"({"store":{"hard":3}})", c.k, c.v);
    auto read = read_kv_tables(path.string());
    ASSERT_FALSE(read.ok()) << c.shapes;
    // The error names the file and both shapes, so whoever reads it can see which tensor is wrong
    // without opening the file.
    EXPECT_EQ(read.error(), path.string() + ": " + c.shapes + ": not [layers, heads, channels]");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelk
