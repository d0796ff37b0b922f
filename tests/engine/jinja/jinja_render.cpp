// Reads {"cases": [{"template": ..., "context": {...}, "now": [seconds, offset]}]} on standard
// input and writes one JSON object per case on standard output: {"ok": true, "text": ...} or
// {"ok": false, "error": ...}. The environment is the one chat templates get.
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "jinja/chat_functions.h"
#include "jinja/jinja.h"

using nlohmann::ordered_json;
namespace jj = pelk::jinja;

static jj::Value to_value(const ordered_json& j) {
    switch (j.type()) {
    case ordered_json::value_t::null: return jj::Value::none();
    case ordered_json::value_t::boolean: return jj::Value::boolean(j.get<bool>());
    case ordered_json::value_t::number_integer: return jj::Value::integer(j.get<int64_t>());
    case ordered_json::value_t::number_unsigned: {
        uint64_t u = j.get<uint64_t>();
        if (u <= uint64_t(INT64_MAX)) return jj::Value::integer(int64_t(u));
        return jj::Value::floating(double(u));
    }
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

int main() {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    ordered_json doc = ordered_json::parse(input);
    for (auto& c : doc["cases"]) {
        int64_t seconds = 0, offset = 0;
        if (c.contains("now")) {
            seconds = c["now"][0].get<int64_t>();
            offset = c["now"][1].get<int64_t>();
        }
        auto clock = std::make_shared<const jj::Clock>([seconds, offset] { return jj::civil_from_unix(seconds, offset); });
        jj::Environment env(jj::Settings{true, true, false});
        jj::add_chat_functions(env, clock);
        ordered_json out;
        if (auto err = env.compile("chat", c["template"].get<std::string>())) {
            out["ok"] = false;
            out["error"] = err->text();
        } else if (c.value("compile_only", false)) {
            out["ok"] = true;
            out["text"] = "";
        } else {
            jj::MapObject vars;
            if (c.contains("context"))
                for (auto it = c["context"].begin(); it != c["context"].end(); ++it)
                    vars.set(jj::Value::string(it.key()), to_value(it.value()));
            auto result = env.render("chat", vars);
            out["ok"] = result.ok;
            if (result.ok) out["text"] = result.text;
            else out["error"] = result.error.text();
        }
        std::cout << out.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << "\n";
    }
    return 0;
}
