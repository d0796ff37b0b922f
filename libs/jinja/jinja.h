// A Jinja-compatible template engine for chat templates.
//
// Templates are compiled once and rendered many times, from any number of threads at once.
// A template cannot reach the file system or run programs: it sees only the variables, globals,
// filters and tests given to it. Rendering is bounded by `Limits`, so a hostile template ends
// with an error, never a crash or a hang.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jinja/value.h"

namespace pelk::jinja {

struct Settings {
    bool trim_blocks = false;            // drop the first newline after a block tag
    bool lstrip_blocks = false;          // drop spaces and tabs before a block tag on its line
    bool keep_trailing_newline = false;  // keep a single newline at the end of the template
};

// Bounds of one render. Python Jinja's own bounds are its interpreter's recursion limit
// (about 1000 frames, a few hundred nested macro calls) and its sandbox's range limit (100000).
struct Limits {
    uint64_t max_steps = 10'000'000;       // expressions and statements evaluated, and copy work, per render
    int max_call_depth = 200;              // nested macro and caller calls
    int max_nesting = 200;                 // nested brackets and blocks in the template text
    size_t max_text_bytes = 64u << 20;     // the longest string or output a render may build
    int64_t max_range = 100'000;           // items of one range()
};

// Nested expression evaluations of one render, macro calls included (about 550 bytes of stack
// each in an optimised build), and the stack one render may use: a render stays within a couple
// of megabytes of its thread's stack whatever the build.
inline constexpr int kMaxEvalDepth = 4000;
inline constexpr long kMaxStackBytes = 2L << 20;

// What went wrong, where: kinds are "syntax error", "undefined value", "type error",
// "invalid operation", "too many arguments", "unknown keyword argument", "limit reached".
struct Error {
    std::string kind;
    std::string message;
    int line = 0;
    std::string text() const;  // "syntax error on line 3: expected 'endif', met end of template"
};

struct TemplateError : std::exception {
    Error error;
    explicit TemplateError(Error e) : error(std::move(e)) {}
    const char* what() const noexcept override { return error.message.c_str(); }
};

// Fails the current render; native functions, filters and tests call it.
[[noreturn]] void fail(std::string kind, std::string message);

using FilterFunction = std::function<Value(Renderer&, const Value&, CallArgs&)>;
using TestFunction = std::function<bool(Renderer&, const Value&, CallArgs&)>;

struct Template;

struct RenderResult {
    bool ok = false;
    std::string text;
    Error error;
};

class Environment {
public:
    Environment();
    explicit Environment(Settings s);
    ~Environment();

    Settings settings;
    Limits limits;

    void add_global(const std::string& name, NativeFunction fn);
    void add_filter(const std::string& name, FilterFunction fn);
    void add_test(const std::string& name, TestFunction fn);

    // Compiles `source` and keeps it under `name`; the error when it does not compile.
    std::optional<Error> compile(const std::string& name, std::string_view source);
    bool has_template(const std::string& name) const;
    // Renders a compiled template with `vars` as its context.
    RenderResult render(const std::string& name, const MapObject& vars) const;

    // Lookups used while rendering.
    const Value* global(std::string_view name) const;
    const FilterFunction* filter(std::string_view name) const;
    const TestFunction* test(std::string_view name) const;

private:
    std::map<std::string, Value, std::less<>> globals_;
    std::map<std::string, FilterFunction, std::less<>> filters_;
    std::map<std::string, TestFunction, std::less<>> tests_;
    std::map<std::string, std::shared_ptr<const Template>> templates_;
};

// Checks on arguments, for native functions.
void check_arity(std::string_view what, const CallArgs& args, size_t max_positional,
                 std::initializer_list<std::string_view> keywords = {});

// How the JSON text of a value is written: the options of Python's json.dumps that chat
// templates pass to tojson.
struct JsonStyle {
    bool ensure_ascii = false;                  // characters past ASCII as \u escapes
    std::optional<std::string> indent;          // each member on its own line, this once per level
    std::optional<std::string> item_separator;  // between members: ", " on one line, "," with indent
    std::string key_separator = ": ";
    bool sort_keys = false;                     // map members in the order of their keys
    size_t max_bytes = size_t(64) << 20;        // a longer text is a "limit reached" error
};

// The JSON text of a value as chat templates expect it: no HTML escaping, maps in their own
// order unless sorted.
std::string to_json(const Value& v, const JsonStyle& style);
// The same on one line (indent < 0) or with `indent` spaces per level, non-ASCII kept.
std::string to_json(const Value& v, int indent);

}  // namespace pelk::jinja
