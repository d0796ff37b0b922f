// jinja_bench CASE_JSON [SECONDS]: compiles {"template": ..., "context": {...}} once, renders it
// over and over on one thread and prints {"us_per_render": ..., "bytes": ...}.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "jinja/chat_functions.h"
#include "jinja/jinja.h"

using nlohmann::ordered_json;
namespace jj = pelk::jinja;

// Measures template rendering alone: reading the case, converting its context and compiling all
// happen before the clock starts. to_value recurses through arrays and objects, building children
// before the container that takes them, and main uses it to fill one variable map that each render
// shares. Kinds without a case of their own become none.
static jj::Value to_value(const ordered_json& j) {
    switch (j.type()) {
    case ordered_json::value_t::null: return jj::Value::none();
    case ordered_json::value_t::boolean: return jj::Value::boolean(j.get<bool>());
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return jj::Value::integer(j.get<int64_t>());
    case ordered_json::value_t::number_float: return jj::Value::floating(j.get<double>());
    case ordered_json::value_t::string: return jj::Value::string(j.get<std::string>());
    case ordered_json::value_t::array: {
        std::vector<jj::Value> items;
        for (auto& x : j) items.push_back(to_value(x));
        return jj::Value::list(std::move(items));
    }
    case ordered_json::value_t::object: {
        jj::MapObject m;
        for (auto it = j.begin(); it != j.end(); ++it) m.set(jj::Value::string(it.key()), to_value(it.value()));
        return jj::Value::map(std::move(m));
    }
    default: return jj::Value::none();
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: jinja_bench CASE_JSON [SECONDS]\n");
        return 2;
    }
    double seconds = argc > 2 ? std::stod(argv[2]) : 1.0;
    std::ifstream in(argv[1]);
    // Malformed JSON makes parse throw, and so does the empty text that an unreadable file yields.
    ordered_json doc = ordered_json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    jj::Environment env(jj::Settings{true, true, false});
    // The clock returns one fixed instant, so a template that prints the date gives the same text
    // on every run.
    jj::add_chat_functions(env, std::make_shared<const jj::Clock>([] { return jj::civil_from_unix(1772669229, 0); }));
    if (auto e = env.compile("chat", doc["template"].get<std::string>())) {
        std::fprintf(stderr, "%s\n", e->text().c_str());
        return 1;
    }
    jj::MapObject vars;
    // A missing "context" reads as null, which iterates as empty, so the template then renders
    // without variables.
    for (auto it = doc["context"].begin(); it != doc["context"].end(); ++it)
        vars.set(jj::Value::string(it.key()), to_value(it.value()));
    using clock = std::chrono::steady_clock;
    size_t rounds = 0, bytes = 0;
    auto start = clock::now();
    double elapsed = 0;
    // Testing the time after the render ensures at least one round, so the division by rounds
    // below holds even when SECONDS is 0.
    do {
        auto r = env.render("chat", vars);
        if (!r.ok) {
            std::fprintf(stderr, "%s\n", r.error.text().c_str());
            return 1;
        }
        // Overwritten each round: the size of one output, not a sum.
        bytes = r.text.size();
        ++rounds;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < seconds);
    // For example, 1.0 s over 4000 rounds prints 250.000.
    std::printf("{\"us_per_render\": %.3f, \"bytes\": %zu}\n", elapsed * 1e6 / double(rounds), bytes);
    return 0;
}
