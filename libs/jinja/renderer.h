// The state of one render: scopes, output, limits. Native functions receive it.
#pragma once

#include <memory>
#include <string>

#include "jinja/ast.h"
#include "jinja/jinja.h"

namespace pelk::jinja {

struct Template {
    std::string name;
    Body body;
};

struct Frame {
    std::shared_ptr<Frame> parent;
    std::vector<std::pair<std::string, Value>> vars;
    const Value* find(std::string_view name) const {
        for (auto& [k, v] : vars)
            if (k == name) return &v;
        return nullptr;
    }
    void set(const std::string& name, Value v) {
        for (auto& [k, old] : vars)
            if (k == name) {
                old = std::move(v);
                return;
            }
        vars.emplace_back(name, std::move(v));
    }
};

// How a body ended: at its end, or at a break or continue of the loop around it.
enum class Flow : uint8_t { Next, Break, Continue };

struct Renderer {
    const Environment& env;
    const MapObject& context;
    std::shared_ptr<const Template> tmpl;
    uint64_t steps = 0;
    // Every namespace made in this render: emptied at its end, which breaks any cycles among them.
    std::vector<std::shared_ptr<NamespaceObject>> namespaces;
    int call_depth = 0;
    int eval_depth = 0;  // nested expression evaluations, across macro calls
    // Where the render began on the thread's stack: deep nesting is measured against it.
    const char* stack_base = static_cast<const char*>(__builtin_frame_address(0));
    int line = 0;

    Renderer(const Environment& e, const MapObject& ctx, std::shared_ptr<const Template> t)
        : env(e), context(ctx), tmpl(std::move(t)) {}
    ~Renderer() {
        for (auto& ns : namespaces) {
            std::vector<std::pair<Value, Value>> attrs;
            attrs.swap(ns->attrs.items);
        }
    }

    void step() {
        if (++steps > env.limits.max_steps)
            fail("limit reached", "the template ran more than " + std::to_string(env.limits.max_steps) + " steps");
    }
    // Work that grows with the size of a value (copies of lists and texts) counts as steps too.
    void charge(size_t units) {
        steps += units / 16;
        step();
    }
    void check_size(size_t bytes) const {
        if (bytes > env.limits.max_text_bytes)
            fail("limit reached", "the template built a text longer than " +
                                      std::to_string(env.limits.max_text_bytes) + " bytes");
    }

    Flow render_body(const Body& body, const std::shared_ptr<Frame>& frame, std::string& out);
    Value eval(const Expr& e, const std::shared_ptr<Frame>& frame);
    Value call(const Value& callee, CallArgs& args);
    Value get_attr(const Value& obj, const std::string& name);
    Value get_item(const Value& obj, const Value& key);
    // The members of a value as a for loop sees them (map keys, string characters).
    std::vector<Value> iterate(const Value& v);
    Value apply_filter(const std::string& name, const Value& operand, CallArgs& args);
    bool apply_test(const std::string& name, const Value& operand, CallArgs& args);

private:
    Value lookup(const std::string& name, const std::shared_ptr<Frame>& frame);
    Flow render_stmt(const Stmt& s, const std::shared_ptr<Frame>& frame, std::string& out);
    Flow render_for(const Stmt& s, const std::shared_ptr<Frame>& frame, std::string& out);
    Value make_macro(const Stmt& s, const std::shared_ptr<Frame>& frame, const Body* body, bool is_caller);
    CallArgs eval_args(const ArgList& a, const std::shared_ptr<Frame>& frame);
    Value eval_filter(const Expr& e, const std::shared_ptr<Frame>& frame, const Value* block_operand);
    Value binary(const std::string& op, const Value& a, const Value& b);
    bool contains(const Value& container, const Value& item);
};

// Python-compatible methods of strings, maps and lists; sets `found` false when there is none.
Value call_method(Renderer& r, const Value& obj, const std::string& name, CallArgs& args, bool& found);
bool has_method(const Value& obj, std::string_view name);
// printf-style formatting of `fmt % args`.
Value percent_format(Renderer& r, const std::string& fmt, const Value& args);

// The built-in globals, filters and tests.
void add_builtins(Environment& env);

// Fails the render because a value is undefined.
[[noreturn]] void fail_undefined(const Value& v);

}  // namespace pelk::jinja
