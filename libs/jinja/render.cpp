/*
 * Keeps a registry of compiled templates, globals, filters and tests, and renders a template's
 * tree to text. compile parses and name-checks the source and stores the result by name; render
 * then needs that name and walks the tree with a Renderer. Statements append to a string and
 * return a Flow that carries break and continue upwards, while expressions give Values through
 * eval. Names live in Frames chained by parent. Failures travel as TemplateError, and the
 * Renderer's line field, updated during the walk, supplies a line to errors thrown without one.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "jinja/parser.h"
#include "jinja/renderer.h"

namespace pelk::jinja {

std::string Error::text() const {
    if (line > 0) return kind + " on line " + std::to_string(line) + ": " + message;
    return kind + ": " + message;
}

void fail(std::string kind, std::string message) { throw TemplateError(Error{std::move(kind), std::move(message), 0}); }

// Reports the hint stored when the undefined value was made, so the message names the missing
// variable or attribute and not the operation that tripped over it.
void fail_undefined(const Value& v) { fail("undefined value", v.undefined_hint()); }

// Shared argument check for native functions. Unknown keywords are reported before surplus
// positionals, so a call with both faults gets the keyword message. With max_positional 1 and two
// positionals the text ends in "takes at most 1 argument, 2 given".
void check_arity(std::string_view what, const CallArgs& args, size_t max_positional,
                 std::initializer_list<std::string_view> keywords) {
    size_t given = args.positional.size();
    for (auto& [name, value] : args.keywords) {
        bool known = false;
        for (auto k : keywords)
            if (k == name) known = true;
        if (!known) fail("unknown keyword argument", std::string(what) + " got an unexpected keyword argument '" + name + "'");
    }
    if (given > max_positional)
        fail("too many arguments", std::string(what) + " takes at most " + std::to_string(max_positional) +
                                       " argument" + (max_positional == 1 ? "" : "s") + ", " + std::to_string(given) + " given");
}

// ---- environment ----

Environment::Environment() { add_builtins(*this); }
// The settings are handed to the parser by compile, so they affect templates compiled after they
// are set.
Environment::Environment(Settings s) : settings(s) { add_builtins(*this); }
Environment::~Environment() = default;

// Registration assigns by name, so adding a name again replaces the earlier entry, a builtin
// included.
void Environment::add_global(const std::string& name, NativeFunction fn) {
    globals_[name] = Value::function(name, std::move(fn));
}
void Environment::add_filter(const std::string& name, FilterFunction fn) { filters_[name] = std::move(fn); }
void Environment::add_test(const std::string& name, TestFunction fn) { tests_[name] = std::move(fn); }

namespace {

// Unknown filters and tests are refused when the template is compiled, except where a
// conditional may never reach them (Python Jinja defers those to the render).
struct NameCheck {
    // The registry asked is the one filled at the time of compile, so filters and tests must be
    // added before the templates that use them outside a conditional.
    const Environment& env;

    // Walks the expression tree and throws at the first unknown filter or test. Null is accepted
    // because optional parts, such as a missing else value or star argument, are null pointers.
    // Once soft is set it stays set for the whole subtree.
    void expr(const Expr* e, bool soft) {
        if (!e) return;
        // Set before the children are visited, so the condition and both branches of an inline if
        // are let through here and left to apply_filter and apply_test.
        if (e->kind == ExprKind::Cond) soft = true;
        // True for "or" with a truthy literal on the left and for "and" with a falsy one. In "true
        // or x|nope" the right side can't run, so the unknown filter there is not reported.
        if ((e->kind == ExprKind::Or || e->kind == ExprKind::And) && e->kids[0]->kind == ExprKind::Literal &&
            truthy(e->kids[0]->value) == (e->kind == ExprKind::Or)) {
            return;  // folded to its constant left side, as Python Jinja compiles it
        }
        if (!soft && e->kind == ExprKind::Filter && !env.filter(e->name))
            throw TemplateError(Error{"syntax error", "no filter named '" + e->name + "'", e->line});
        if (!soft && e->kind == ExprKind::Test && !env.test(e->name))
            throw TemplateError(Error{"syntax error", "no test named '" + e->name + "'", e->line});
        for (auto& k : e->kids) expr(k.get(), soft);
        for (auto& k : e->args.positional) expr(k.get(), soft);
        for (auto& kv : e->args.keywords) expr(kv.second.get(), soft);
        expr(e->args.star.get(), soft);
        expr(e->args.double_star.get(), soft);
    }

    void body(const Body& b, bool soft) {
        for (auto& s : b) stmt(*s, soft);
    }

    // Carries softness through nested statements. An If turns it on, Output, Set and Text keep
    // what they were given, and other kinds turn it off again. An unknown filter directly inside
    // an if compiles, but the same output inside a for loop within that if is refused.
    void stmt(const Stmt& s, bool soft) {
        if (s.kind == StmtKind::If) soft = true;
        else if (s.kind != StmtKind::Output && s.kind != StmtKind::Set && s.kind != StmtKind::Text) soft = false;
        expr(s.expr.get(), soft);
        expr(s.cond.get(), soft);
        for (auto& c : s.conds) expr(c.get(), soft);
        for (auto& p : s.params) expr(p.default_value.get(), soft);
        for (auto& b : s.bodies) body(b, soft);
        body(s.body, soft);
        body(s.else_body, soft);
    }
};

}  // namespace

// Returns nothing on success and the error on failure. The template is stored as the last step,
// after both parsing and the name check have passed, so a failed compile leaves an earlier
// template of the same name in place.
std::optional<Error> Environment::compile(const std::string& name, std::string_view source) {
    try {
        auto t = std::make_shared<Template>();
        t->name = name;
        t->body = parse_template(source, settings, limits);
        // Starts hard: outside a conditional an unknown name must stop the compile.
        NameCheck{*this}.body(t->body, false);
        templates_[name] = std::move(t);
        return std::nullopt;
    } catch (const TemplateError& e) {
        return e.error;
    }
}

bool Environment::has_template(const std::string& name) const { return templates_.count(name) != 0; }

// Gives back either complete text or an error: text built before a failure is cleared, so a caller
// does not see half a page. Exceptions other than TemplateError and bad_alloc pass through to the
// caller.
RenderResult Environment::render(const std::string& name, const MapObject& vars) const {
    RenderResult result;
    auto it = templates_.find(name);
    if (it == templates_.end()) {
        result.error = Error{"invalid operation", "no template named '" + name + "'", 0};
        return result;
    }
    Renderer r(*this, vars, it->second);
    try {
        // The root frame holds names the template sets at top level. It is new for this render, so
        // nothing set here reaches the next one.
        auto root = std::make_shared<Frame>();
        r.render_body(it->second->body, root, result.text);
        result.ok = true;
    } catch (const TemplateError& e) {
        result.error = e.error;
        if (result.error.line == 0) result.error.line = r.line;
        result.text.clear();
    } catch (const std::bad_alloc&) {
        result.error = Error{"limit reached", "the template ran out of memory", r.line};
        result.text.clear();
    }
    return result;
}

const Value* Environment::global(std::string_view name) const {
    auto it = globals_.find(name);
    return it == globals_.end() ? nullptr : &it->second;
}
// Null means the name is not registered. NameCheck uses that at compile time and apply_filter uses
// it again during the render.
const FilterFunction* Environment::filter(std::string_view name) const {
    auto it = filters_.find(name);
    return it == filters_.end() ? nullptr : &it->second;
}
const TestFunction* Environment::test(std::string_view name) const {
    auto it = tests_.find(name);
    return it == tests_.end() ? nullptr : &it->second;
}

// ---- statements ----

Flow Renderer::render_body(const Body& body, const std::shared_ptr<Frame>& frame, std::string& out) {
    for (auto& s : body)
        if (Flow flow = render_stmt(*s, frame, out); flow != Flow::Next) return flow;
    return Flow::Next;
}

static bool names_used(const Body& body, std::string_view name);

// Finds uses of a name as a variable. Only Name nodes count, so an attribute or filter that
// happens to be called "caller" does not match. make_macro relies on this to learn which special
// names a macro body wants.
static bool names_used(const Expr* e, std::string_view name) {
    if (!e) return false;
    if (e->kind == ExprKind::Name && e->name == name) return true;
    for (auto& k : e->kids)
        if (names_used(k.get(), name)) return true;
    for (auto& k : e->args.positional)
        if (names_used(k.get(), name)) return true;
    for (auto& [n, k] : e->args.keywords)
        if (names_used(k.get(), name)) return true;
    return names_used(e->args.star.get(), name) || names_used(e->args.double_star.get(), name);
}

// A purely static scan: a use in a branch that is not taken still counts, and so does a use of a
// name the body sets itself.
static bool names_used(const Body& body, std::string_view name) {
    for (auto& s : body) {
        if (names_used(s->expr.get(), name) || names_used(s->cond.get(), name)) return true;
        for (auto& c : s->conds)
            if (names_used(c.get(), name)) return true;
        for (auto& b : s->bodies)
            if (names_used(b, name)) return true;
        for (auto& p : s->params)
            if (names_used(p.default_value.get(), name)) return true;
        // The body of a nested macro is skipped because that macro gets its own varargs, kwargs
        // and caller when called. Its parameter defaults were still searched above.
        if (s->kind != StmtKind::Macro && names_used(s->body, name)) return true;
        if (names_used(s->else_body, name)) return true;
    }
    return false;
}

// Binds a value to the targets of a set or for statement. Without a tuple target the value is
// stored whole, even if it is a list. With one, it must be a list or tuple of exactly as many
// items as there are names: three items into two names fails before a name is set.
static void assign(Frame& frame, const Stmt& s, Value v) {
    if (!s.tuple_target) {
        frame.set(s.targets[0], std::move(v));
        return;
    }
    if (!v.is_list()) fail("type error", "cannot unpack a " + std::string(type_name(v)) + " into " +
                                             std::to_string(s.targets.size()) + " names");
    auto& items = v.items();
    if (items.size() != s.targets.size())
        fail("type error", "cannot unpack " + std::to_string(items.size()) + " values into " +
                               std::to_string(s.targets.size()) + " names");
    for (size_t i = 0; i < items.size(); ++i) frame.set(s.targets[i], items[i]);
}

// Runs one statement. If and set blocks use the frame they are given, so names set inside them
// stay visible afterwards, while loop passes, macros and generation blocks get a frame of their
// own.
Flow Renderer::render_stmt(const Stmt& s, const std::shared_ptr<Frame>& frame, std::string& out) {
    // Counts the statement against the render's budget, so a statement is paid for even when it
    // writes nothing.
    step();
    line = s.line;
    switch (s.kind) {
    case StmtKind::Text:
        out += s.text;
        // Checked after each append, so output grows past the limit by at most the piece just
        // added.
        check_size(out.size());
        return Flow::Next;
    case StmtKind::Output: {
        Value v = eval(*s.expr, frame);
        append_text(out, v);
        check_size(out.size());
        return Flow::Next;
    }
    case StmtKind::If:
        // Conditions are tried in order and bodies[i] belongs to conds[i]. Conditions after the
        // first truthy one are not evaluated.
        for (size_t i = 0; i < s.conds.size(); ++i)
            if (truthy(eval(*s.conds[i], frame))) return render_body(s.bodies[i], frame, out);
        return render_body(s.else_body, frame, out);
    case StmtKind::For: return render_for(s, frame, out);
    case StmtKind::Set: {
        Value v = eval(*s.expr, frame);
        // An assignment such as ns.x = 1 changes the namespace object and not a frame. That lets a
        // loop body pass a value out, since the names it sets in its own frame are dropped after
        // each pass.
        if (!s.attr.empty()) {
            Value target = lookup(s.targets[0], frame);
            if (target.kind != Kind::Namespace)
                fail("type error", "cannot assign attribute on non-namespace object");
            target.ns().attrs.set(Value::string(s.attr), std::move(v));
            return Flow::Next;
        }
        assign(*frame, s, std::move(v));
        return Flow::Next;
    }
    case StmtKind::SetBlock: {
        // A loop control inside the block leaves the block unfinished: nothing is assigned.
        std::string text;
        if (Flow flow = render_body(s.body, frame, text); flow != Flow::Next) return flow;
        Value v = Value::string(std::move(text));
        // The optional filter chain has an open end where its input should be; the captured text
        // is passed as that input.
        if (s.expr) v = eval_filter(*s.expr, frame, &v);
        frame->set(s.targets[0], std::move(v));
        return Flow::Next;
    }
    case StmtKind::Macro: frame->set(s.name, make_macro(s, frame, &s.body, false)); return Flow::Next;
    case StmtKind::CallBlock: {
        const Expr& call_expr = *s.expr;
        // The call is taken apart here and not sent through eval, because the block's body has to
        // be added to the arguments before the call is made.
        Value callee = eval(*call_expr.kids[0], frame);
        CallArgs args = eval_args(call_expr.args, frame);
        // The body becomes a callable passed under the keyword "caller". The called macro picks
        // that keyword out and binds it in its frame.
        args.keywords.emplace_back("caller", make_macro(s, frame, &s.body, true));
        // Evaluating the arguments may have moved the line on, so it is put back for errors raised
        // by the call.
        line = s.line;
        append_text(out, call(callee, args));
        check_size(out.size());
        return Flow::Next;
    }
    case StmtKind::FilterBlock: {
        // As in a set block, a loop control drops the unfinished block's text.
        std::string text;
        if (Flow flow = render_body(s.body, frame, text); flow != Flow::Next) return flow;
        Value v = Value::string(std::move(text));
        append_text(out, eval_filter(*s.expr, frame, &v));
        check_size(out.size());
        return Flow::Next;
    }
    case StmtKind::Generation: {
        // transformers renders the body as a call block's caller: names set inside stay inside.
        auto inner = std::make_shared<Frame>();
        inner->parent = frame;
        // The returned Flow is dropped: a break or continue in the body ends this body and is not
        // passed to an enclosing loop.
        render_body(s.body, inner, out);
        return Flow::Next;
    }
    case StmtKind::Break: return Flow::Break;
    case StmtKind::Continue: return Flow::Continue;
    }
    return Flow::Next;
}

// Works on a copy of the items taken before the first pass. Each pass gets a new frame whose
// parent is the surrounding one, so names set in the body do not carry over to the next pass.
Flow Renderer::render_for(const Stmt& s, const std::shared_ptr<Frame>& frame, std::string& out) {
    Value seq = eval(*s.expr, frame);
    auto all = std::make_shared<std::vector<Value>>(iterate(seq));
    std::shared_ptr<const std::vector<Value>> items = all;
    if (s.cond) {
        // The filter sees each item under the loop names, without `loop`.
        auto kept = std::make_shared<std::vector<Value>>();
        for (auto& item : *all) {
            auto f = std::make_shared<Frame>();
            f->parent = frame;
            assign(*f, s, item);
            if (truthy(eval(*s.cond, f))) kept->push_back(item);
        }
        // The loop object is built from the filtered list, so its counters ignore dropped items.
        // With [1, 2, 3, 4] and a condition that keeps even numbers, loop.length is 2 and
        // loop.index runs from 1 to 2.
        items = kept;
    }

    // One object serves the whole loop and the passes share it through loop_value.heap. Updating
    // index0 below is therefore seen through values made earlier, and loop.changed can remember
    // its last value between passes.
    auto loop = std::make_shared<LoopObject>();
    loop->items = items;
    Value loop_value;
    loop_value.kind = Kind::Loop;
    loop_value.heap = loop;
    // The else body runs unless one item's body ran to its end: after a break or a continue in
    // every item it still runs, as in Python Jinja.
    bool finished_one = false;
    for (size_t i = 0; i < items->size(); ++i) {
        // Charged per pass, so a loop with an empty body still uses up the budget.
        step();
        loop->index0 = i;
        auto f = std::make_shared<Frame>();
        f->parent = frame;
        // Room for the targets and "loop", so the vector does not grow while the names are added.
        f->vars.reserve(s.targets.size() + 1);
        f->vars.emplace_back("loop", loop_value);
        assign(*f, s, (*items)[i]);
        Flow flow = render_body(s.body, f, out);
        if (flow == Flow::Break) break;
        if (flow == Flow::Next) finished_one = true;
    }
    // The else body is outside the loop: a loop control there belongs to an enclosing loop.
    return finished_one ? Flow::Next : render_body(s.else_body, frame, out);
}

// Turns a macro statement or a call block's body into a callable Value. The body is scanned once
// here, and each call then uses the stored flags. The callable keeps plain pointers to the
// statement and body, so the template tree must outlive it.
Value Renderer::make_macro(const Stmt& s, const std::shared_ptr<Frame>& frame, const Body* body, bool is_caller) {
    const Stmt* stmt = &s;
    bool takes_varargs = names_used(*body, "varargs");
    bool takes_kwargs = names_used(*body, "kwargs");
    bool takes_caller = names_used(*body, "caller");
    std::string name = is_caller ? "caller" : s.name;
    // Held weakly: the frame holds the macro, and a strong hold would keep both alive forever.
    std::weak_ptr<Frame> parent = frame;
    Value macro = Value::function(name, [stmt, parent, body, takes_varargs, takes_kwargs, takes_caller, name, is_caller](
                                     Renderer& r, CallArgs& args) -> Value {
        // Counts nested calls on the Renderer. On failure the count is taken back by hand because
        // the guard below does not exist yet.
        if (++r.call_depth > r.env.limits.max_call_depth) {
            --r.call_depth;
            fail("limit reached", "macro calls nest deeper than " + std::to_string(r.env.limits.max_call_depth) + " levels");
        }
        // Lowers the count on return and also when an argument check or the body throws.
        struct Depth {
            Renderer& r;
            ~Depth() { --r.call_depth; }
        } depth{r};
        auto f = std::make_shared<Frame>();
        // Names not found in the call's frame are looked up where the macro was defined, not where
        // it is called. If the defining frame is gone, lock gives null and lookup moves straight
        // on to the context and globals.
        f->parent = parent.lock();
        const auto& params = stmt->params;
        // Surplus positionals are accepted only when the body mentions varargs. With two
        // parameters, a call with three values fails unless it does.
        if (args.positional.size() > params.size() && !takes_varargs)
            fail("too many arguments", "macro '" + name + "' takes not more than " + std::to_string(params.size()) +
                                           " argument" + (params.size() == 1 ? "" : "s"));
        // Marks parameters that already have a value. It catches a parameter given twice and shows
        // which ones still need their default.
        std::vector<bool> bound(params.size(), false);
        for (size_t i = 0; i < params.size() && i < args.positional.size(); ++i) {
            f->set(params[i].name, args.positional[i]);
            bound[i] = true;
        }
        MapObject extra;
        Value caller_value;
        for (auto& [k, v] : args.keywords) {
            bool matched = false;
            for (size_t i = 0; i < params.size(); ++i) {
                if (params[i].name == k) {
                    // With a first parameter a, the call m(1, a=2) ends here, and so does the same
                    // keyword arriving twice, for example once by name and once through a **
                    // mapping.
                    if (bound[i]) fail("type error", "macro '" + name + "' got multiple values for argument '" + k + "'");
                    f->set(k, v);
                    bound[i] = true;
                    matched = true;
                }
            }
            if (matched) continue;
            // An ordinary macro accepts caller even if its body ignores it, so it can be used in a
            // call block without error. For a call block's own body the word has no special
            // meaning and falls through to the kwargs check.
            if (k == "caller" && !is_caller) {
                caller_value = v;
                continue;
            }
            if (!takes_kwargs) fail("unknown keyword argument", "macro '" + name + "' takes no keyword argument '" + k + "'");
            extra.set(Value::string(k), v);
        }
        // Runs after positionals and keywords are bound and evaluates defaults in the call's
        // frame, left to right. For m(a, b=a) the call m(3) therefore gives b the value 3.
        // Defaults are evaluated anew on each call, not once at definition.
        for (size_t i = 0; i < params.size(); ++i) {
            if (bound[i]) continue;
            // A parameter without a default is not an error by itself. It becomes an undefined
            // value whose hint names it, and fails where the body uses it in a way undefined
            // values do not allow.
            if (params[i].default_value) f->set(params[i].name, r.eval(*params[i].default_value, f));
            else f->set(params[i].name, Value::undefined("parameter '" + params[i].name + "' was not provided"));
        }
        // With one parameter and the arguments 1, 2, 3, varargs is the tuple (2, 3). It is empty
        // when there is no surplus.
        std::vector<Value> rest;
        for (size_t i = params.size(); i < args.positional.size(); ++i) rest.push_back(args.positional[i]);
        f->set("varargs", Value::list(std::move(rest), true));
        f->set("kwargs", Value::map(std::move(extra)));
        // A call block's body gets no caller of its own, so the name resolves through the parent
        // frames. Inside a macro, a nested call block can thus still call the outer macro's
        // caller.
        if (!is_caller) {
            if (caller_value.is_undefined() && takes_caller) caller_value = Value::undefined("'caller' is undefined");
            // A body that mentions caller but was given none gets an undefined entry in its own
            // frame. Without it, lookup would go on and could find the caller of an enclosing
            // macro.
            if (!caller_value.is_undefined() || takes_caller) f->set("caller", caller_value);
        }
        // The body writes to its own string, which is returned as the call's value, so a macro can
        // be used in an expression, filtered or stored.
        std::string out;
        int saved_line = r.line;
        r.render_body(*body, f, out);
        // Later errors in the calling expression should show its own line. If the body throws,
        // this is skipped and the error keeps the line inside the macro.
        r.line = saved_line;
        return Value::string(std::move(out));
    });
    macro.func().display = "<Macro '" + name + "'>";
    return macro;
}

// ---- expressions ----

Value Renderer::lookup(const std::string& name, const std::shared_ptr<Frame>& frame) {
    for (const Frame* f = frame.get(); f; f = f->parent.get())
        if (const Value* v = f->find(name)) return *v;
    if (const Value* v = context.find(std::string_view(name))) return *v;
    if (const Value* v = env.global(name)) return *v;
    return Value::undefined("'" + name + "' is undefined");
}

// Evaluates in a fixed order: positionals, *args, keywords, **kwargs. Duplicate keywords are kept
// as separate entries, so it is up to the callee to refuse them, as macros do.
CallArgs Renderer::eval_args(const ArgList& a, const std::shared_ptr<Frame>& frame) {
    CallArgs args;
    args.positional.reserve(a.positional.size());
    for (auto& p : a.positional) args.positional.push_back(eval(*p, frame));
    if (a.star) {
        Value v = eval(*a.star, frame);
        for (auto& item : iterate(v)) args.positional.push_back(item);
    }
    for (auto& [k, e] : a.keywords) args.keywords.emplace_back(k, eval(*e, frame));
    if (a.double_star) {
        Value v = eval(*a.double_star, frame);
        if (!v.is_map()) fail("type error", "argument after ** must be a mapping, not " + std::string(type_name(v)));
        // Keys of the mapping need not be strings; they are turned into text to serve as keyword
        // names.
        for (auto& [k, item] : v.entries().items) args.keywords.emplace_back(to_text(k), item);
    }
    return args;
}

// Applies one filter after its operand. Filter and set blocks have no written operand: the
// innermost filter's kids[0] is null and block_operand takes its place. For a block filtered with
// a|b, this recurses from b to a, gives a the block's text, then gives b the result. When
// block_operand is null the chain must have a real operand.
Value Renderer::eval_filter(const Expr& e, const std::shared_ptr<Frame>& frame, const Value* block_operand) {
    Value operand = e.kids[0] ? (e.kids[0]->kind == ExprKind::Filter ? eval_filter(*e.kids[0], frame, block_operand)
                                                                       : eval(*e.kids[0], frame))
                              : *block_operand;
    CallArgs args = eval_args(e.args, frame);
    line = e.line;
    return apply_filter(e.name, operand, args);
}

Value Renderer::apply_filter(const std::string& name, const Value& operand, CallArgs& args) {
    const FilterFunction* f = env.filter(name);
    // Reached for names that NameCheck let through because they sit in a conditional.
    if (!f) fail("invalid operation", "no filter named '" + name + "'");
    return (*f)(*this, operand, args);
}

bool Renderer::apply_test(const std::string& name, const Value& operand, CallArgs& args) {
    const TestFunction* t = env.test(name);
    if (!t) fail("invalid operation", "no test named '" + name + "'");
    return (*t)(*this, operand, args);
}

// An undefined callee reports its own hint, so calling a missing macro names the macro and does
// not complain about a type.
Value Renderer::call(const Value& callee, CallArgs& args) {
    if (callee.kind == Kind::Func) return callee.func().call(*this, args);
    if (callee.is_undefined()) fail_undefined(callee);
    fail("type error", "'" + std::string(type_name(callee)) + "' object is not callable");
}

static std::string object_name(const Value& v) {
    if (v.is_none()) return "'None'";
    return "'" + std::string(type_name(v)) + " object'";
}

// Computes the loop variables from index0 and the item count. On the first of three passes index
// is 1, revindex 3 and revindex0 2. Outside the list, previtem and nextitem are undefined values,
// not errors.
static Value loop_attr(const Value& obj, const std::string& name) {
    auto& l = obj.loop();
    int64_t n = int64_t(l.items->size()), i = int64_t(l.index0);
    if (name == "index") return Value::integer(i + 1);
    if (name == "index0") return Value::integer(i);
    if (name == "revindex") return Value::integer(n - i);
    if (name == "revindex0") return Value::integer(n - i - 1);
    if (name == "first") return Value::boolean(i == 0);
    if (name == "last") return Value::boolean(i == n - 1);
    if (name == "length") return Value::integer(n);
    if (name == "depth") return Value::integer(l.depth);
    if (name == "depth0") return Value::integer(l.depth - 1);
    if (name == "previtem")
        return i > 0 ? (*l.items)[size_t(i - 1)] : Value::undefined("there is no previous item");
    if (name == "nextitem")
        return i + 1 < n ? (*l.items)[size_t(i + 1)] : Value::undefined("there is no next item");
    if (name == "cycle") {
        // The function reads the position when it is called, through a plain pointer. The captured
        // keep shares ownership of the loop object, so the pointer stays valid as long as the
        // function exists.
        LoopObject* lp = &l;
        auto keep = obj.heap;
        return Value::function("cycle", [lp, keep](Renderer&, CallArgs& args) -> Value {
            if (args.positional.empty()) fail("type error", "no items for cycling given");
            // With two arguments and index0 3, 3 % 2 picks the second. The empty case is refused
            // above because it would divide by zero.
            return args.positional[lp->index0 % args.positional.size()];
        });
    }
    if (name == "changed") {
        LoopObject* lp = &l;
        auto keep = obj.heap;
        return Value::function("changed", [lp, keep](Renderer&, CallArgs& args) -> Value {
            // The arguments are compared as one tuple, so a change in one of them counts. The flag
            // makes the first call report a change, and the remembered tuple belongs to the loop
            // object, so calls to changed in the same loop share it.
            Value current = Value::list(args.positional, true);
            if (lp->has_changed_value && equal(current, lp->last_changed)) return Value::boolean(false);
            lp->has_changed_value = true;
            lp->last_changed = current;
            return Value::boolean(true);
        });
    }
    return Value::undefined("'LoopContext object' has no attribute '" + name + "'");
}

// Looks up obj.name. A missing attribute gives an undefined value, while asking an undefined value
// for an attribute throws. This lets a template test for a missing attribute but stops at a second
// step such as a.b.c when b is missing.
Value Renderer::get_attr(const Value& obj, const std::string& name) {
    switch (obj.kind) {
    case Kind::Undefined: fail_undefined(obj);
    case Kind::Map:
        // A method wins over an entry of the same name here, whereas get_item tries the entry
        // first. A template reaches such an entry with square brackets.
        if (has_method(obj, name)) break;
        if (const Value* v = obj.entries().find(std::string_view(name))) return *v;
        return Value::undefined(object_name(obj) + " has no attribute '" + name + "'");
    case Kind::Namespace:
        if (const Value* v = obj.ns().attrs.find(std::string_view(name))) return *v;
        return Value::undefined("'Namespace object' has no attribute '" + name + "'");
    case Kind::Loop: return loop_attr(obj, name);
    default: break;
    }
    if (has_method(obj, name)) {
        // The method value owns a copy of the object, so it can be stored and called after the
        // expression that made it is done.
        Value self = obj;
        return Value::function(name, [self, name](Renderer& r, CallArgs& args) -> Value {
            bool found = true;
            return call_method(r, self, name, args, found);
        });
    }
    // The result is undefined as below; names with a leading underscore just get a different hint.
    if (!name.empty() && name[0] == '_')
        return Value::undefined("access to attribute '" + name + "' of " + object_name(obj) + " is unsafe");
    return Value::undefined(object_name(obj) + " has no attribute '" + name + "'");
}

// Accepts integers and booleans, so xs[true] means xs[1]. Floats are refused even when they are
// whole.
static bool slice_index(const Value& v, int64_t& out) {
    if (v.kind == Kind::Int) { out = v.i; return true; }
    if (v.kind == Kind::Bool) { out = v.b; return true; }
    return false;
}

// Looks up obj[key]. A missing key or an index out of range gives an undefined value, while
// indexing an undefined value throws.
Value Renderer::get_item(const Value& obj, const Value& key) {
    switch (obj.kind) {
    case Kind::Undefined: fail_undefined(obj);
    case Kind::Map:
        if (const Value* v = obj.entries().find(key)) return *v;
        // When no entry matches, a string key may still name a method, which get_attr then
        // returns.
        if (key.is_string() && has_method(obj, key.str())) return get_attr(obj, key.str());
        return Value::undefined(object_name(obj) + " has no attribute '" + to_text(key) + "'");
    case Kind::List:
    case Kind::Tuple: {
        int64_t i;
        if (slice_index(key, i)) {
            int64_t n = int64_t(obj.items().size());
            // Negative indexes count from the end. With three items, -1 becomes 2, while -4
            // becomes -1 and fails the range check.
            if (i < 0) i += n;
            if (i >= 0 && i < n) return obj.items()[size_t(i)];
            return Value::undefined(object_name(obj) + " has no element " + to_text(key));
        }
        // A string key on a list is treated as an attribute name, so the bracket form finds the
        // same methods as the dot form.
        if (key.is_string()) return get_attr(obj, key.str());
        return Value::undefined(object_name(obj) + " has no element " + to_text(key));
    }
    case Kind::String: {
        int64_t i;
        if (slice_index(key, i)) {
            const std::string& s = obj.str();
            // In ASCII text a byte is a character and can be picked directly. Other text is
            // decoded first, so that indexes count code points and a character is not cut in half.
            if (is_ascii(s)) {
                int64_t n = int64_t(s.size());
                if (i < 0) i += n;
                if (i >= 0 && i < n) return Value::string(std::string(1, s[size_t(i)]));
            } else {
                auto cps = utf8_decode(s);
                int64_t n = int64_t(cps.size());
                if (i < 0) i += n;
                if (i >= 0 && i < n) {
                    std::string out;
                    utf8_append(out, cps[size_t(i)]);
                    return Value::string(std::move(out));
                }
            }
            return Value::undefined("'str object' has no element " + to_text(key));
        }
        if (key.is_string()) return get_attr(obj, key.str());
        return Value::undefined("'str object' has no element " + to_text(key));
    }
    case Kind::Namespace:
    case Kind::Loop:
        if (key.is_string()) return get_attr(obj, key.str());
        break;
    default: break;
    }
    return Value::undefined(object_name(obj) + " has no element " + to_text(key));
}

// Returns the items as a new vector, so callers can loop over it while the source changes. Maps
// and namespaces give their keys, strings their characters, and an undefined value gives nothing,
// so a loop over a missing variable runs its else body.
std::vector<Value> Renderer::iterate(const Value& v) {
    // Paid before the copy is made, so a budget that is used up stops the work first.
    if (v.is_list()) charge(v.items().size());
    else if (v.is_string()) charge(v.str().size());
    else if (v.is_map()) charge(v.entries().items.size());
    switch (v.kind) {
    case Kind::Undefined: return {};
    case Kind::Iter: {
        auto& obj = v.list_object();
        // An iterator can carry a failure recorded when it was made. It is raised here, when the
        // items are asked for, so an iterator that is not consumed does no harm.
        if (!obj.pending_kind.empty()) fail(obj.pending_kind, obj.pending_message);
        charge(obj.items.size());
        return obj.items;
    }
    case Kind::List:
    case Kind::Tuple: return v.items();
    case Kind::Map: {
        std::vector<Value> keys;
        keys.reserve(v.entries().items.size());
        for (auto& [k, item] : v.entries().items) keys.push_back(k);
        return keys;
    }
    case Kind::String: {
        std::vector<Value> chars;
        const std::string& s = v.str();
        for (size_t i = 0; i < s.size();) {
            size_t n = 1;
            // The first byte of a UTF-8 sequence gives its length: 0xc3 falls in the two-byte
            // range and 0xe2 in the three-byte one. The unsigned type matters, since a signed char
            // would make these bytes negative and fail the comparisons. Other bytes are taken one
            // at a time, and substr stops at the end of a sequence that is cut short.
            unsigned char c = s[i];
            if (c >= 0xf0) n = 4;
            else if (c >= 0xe0) n = 3;
            else if (c >= 0xc0) n = 2;
            chars.push_back(Value::string(s.substr(i, n)));
            i += n;
        }
        return chars;
    }
    case Kind::Namespace: {
        std::vector<Value> keys;
        for (auto& [k, item] : v.ns().attrs.items) keys.push_back(k);
        return keys;
    }
    default: fail("type error", "'" + std::string(type_name(v)) + "' object is not iterable");
    }
}

// Implements obj[start:stop:step] with Python's rules for lists, tuples and strings. It first
// works out the list of positions and then copies the items, and the result has the same kind as
// the input. Out-of-range bounds are clamped and do not fail.
static Value slice_of(const Value& obj, const Value& start_v, const Value& stop_v, const Value& step_v) {
    if (obj.is_undefined()) fail_undefined(obj);
    if (obj.is_map()) fail("type error", "unhashable type: 'slice'");
    if (!obj.is_list() && !obj.is_string())
        fail("type error", "'" + std::string(type_name(obj)) + "' object is not subscriptable");
    // None and undefined count as not given and leave the default in place. Other values must be
    // integers or booleans.
    auto read = [](const Value& v, int64_t& out) -> bool {
        if (v.is_none() || v.is_undefined()) return false;
        if (!slice_index(v, out)) fail("type error", "slice indices must be integers or None");
        return true;
    };
    int64_t step = 1, start = 0, stop = 0;
    bool has_step = read(step_v, step);
    bool has_start = read(start_v, start), has_stop = read(stop_v, stop);
    if (has_step && step == 0) fail("invalid operation", "slice step cannot be zero");
    std::vector<uint32_t> cps;
    bool ascii_string = obj.is_string() && is_ascii(obj.str());
    int64_t n;
    if (obj.is_list()) n = int64_t(obj.items().size());
    else {
        if (!ascii_string) cps = utf8_decode(obj.str());
        n = ascii_string ? int64_t(obj.str().size()) : int64_t(cps.size());
    }
    // Brings a bound into range. With n = 4 and a positive step, -10 becomes 0 and 10 becomes 4.
    // With a negative step they become -1 and 3, since the walk goes down and may end just before
    // the first item. The default is returned before the negative adjustment, so a default stop of
    // -1 is not turned into n - 1.
    auto clamp = [&](int64_t i, bool has, int64_t dflt) {
        if (!has) return dflt;
        if (i < 0) {
            i += n;
            if (i < 0) i = step < 0 ? -1 : 0;
        } else if (i >= n) {
            i = step < 0 ? n - 1 : n;
        }
        return i;
    };
    // With n = 4 and step -1 and no bounds, start is 3 and stop is -1, which gives positions 3, 2,
    // 1, 0.
    start = clamp(start, has_start, step < 0 ? n - 1 : 0);
    stop = clamp(stop, has_stop, step < 0 ? -1 : n);
    std::vector<int64_t> idx;
    if (step > 0)
        for (int64_t i = start; i < stop; i += step) idx.push_back(i);
    else
        for (int64_t i = start; i > stop; i += step) idx.push_back(i);
    if (obj.is_list()) {
        std::vector<Value> out;
        out.reserve(idx.size());
        for (auto i : idx) out.push_back(obj.items()[size_t(i)]);
        return Value::list(std::move(out), obj.kind == Kind::Tuple);
    }
    std::string out;
    for (auto i : idx) {
        if (ascii_string) out += obj.str()[size_t(i)];
        else utf8_append(out, cps[size_t(i)]);
    }
    return Value::string(std::move(out));
}

// Implements the "in" operator. Strings look for a substring, maps and namespaces for a key, and
// sequences compare item by item. An undefined container gives false, but an undefined item looked
// up in a string throws.
bool Renderer::contains(const Value& container, const Value& item) {
    switch (container.kind) {
    case Kind::Undefined: return false;
    case Kind::String:
        if (!item.is_string()) {
            if (item.is_undefined()) fail_undefined(item);
            fail("type error", "'in <string>' requires string as left operand, not " + std::string(type_name(item)));
        }
        return container.str().find(item.str()) != std::string::npos;
    case Kind::List:
    case Kind::Tuple:
        for (auto& v : container.items())
            if (equal(v, item)) return true;
        return false;
    case Kind::Map: return container.entries().find(item) != nullptr;
    case Kind::Iter:
        // Goes through iterate so that a failure held by the iterator is raised and the items are
        // charged for.
        for (auto& v : iterate(container))
            if (equal(v, item)) return true;
        return false;
    case Kind::Namespace: return item.is_string() && container.ns().attrs.find(item) != nullptr;
    default: fail("type error", "argument of type '" + std::string(type_name(container)) + "' is not iterable");
    }
}

// Valid for Int and Bool values only; callers check the kind first.
static int64_t as_int(const Value& v) { return v.kind == Kind::Bool ? int64_t(v.b) : v.i; }
static double as_float(const Value& v) {
    return v.kind == Kind::Float ? v.f : v.kind == Kind::Bool ? double(v.b) : double(v.i);
}

// Undefined operands are reported first, so "missing + 1" names the missing variable and does not
// talk about operand types.
[[noreturn]] static void unsupported(const std::string& op, const Value& a, const Value& b) {
    if (a.is_undefined()) fail_undefined(a);
    if (b.is_undefined()) fail_undefined(b);
    fail("type error", "unsupported operand type(s) for " + op + ": '" + std::string(type_name(a)) + "' and '" +
                           std::string(type_name(b)) + "'");
}

// Implements sequence * count; a negative count gives an empty result, as zero does. Sizes are
// checked and charged before memory is taken.
static Value repeat(Renderer& r, const Value& seq, int64_t times) {
    if (times < 0) times = 0;
    // Without this, an empty string times a huge count would pass the size checks and still loop
    // that many times.
    if ((seq.is_string() ? seq.str().empty() : seq.items().empty())) times = 0;
    // Compares by division because size times count could overflow. With a limit of 1000, size 30
    // and count 40, 1000 / 40 is 25, less than 30, so it is refused. The over-limit value makes
    // check_size raise its usual error. After this the products below stay within the limit.
    if (times > 0 && (seq.is_string() ? seq.str().size() : seq.items().size()) > r.env.limits.max_text_bytes / size_t(times))
        r.check_size(r.env.limits.max_text_bytes + 1);
    if (seq.is_string()) {
        r.check_size(seq.str().size() * size_t(times));
        r.charge(seq.str().size() * size_t(times));
        std::string out;
        out.reserve(seq.str().size() * size_t(times));
        for (int64_t i = 0; i < times; ++i) out += seq.str();
        return Value::string(std::move(out));
    }
    // Lists are measured by the memory their Values take, so the text limit bounds them as well.
    r.check_size(seq.items().size() * size_t(times) * sizeof(Value));
    r.charge(seq.items().size() * size_t(times));
    std::vector<Value> out;
    for (int64_t i = 0; i < times; ++i) out.insert(out.end(), seq.items().begin(), seq.items().end());
    return Value::list(std::move(out), seq.kind == Kind::Tuple);
}

// Evaluates an arithmetic operator, chosen by its first character and by whether it has a second
// one, which tells * from ** and / from //. Booleans count as the integers 0 and 1. Integer
// results that do not fit 64 bits raise an error, where Python would switch to larger numbers.
Value Renderer::binary(const std::string& op, const Value& a, const Value& b) {
    bool ints = (a.kind == Kind::Int || a.kind == Kind::Bool) && (b.kind == Kind::Int || b.kind == Kind::Bool);
    bool nums = a.is_number() && b.is_number();
    char c = op[0];
    bool two = op.size() > 1;
    if (c == '+') {
        if (ints) {
            int64_t out;
            if (__builtin_add_overflow(as_int(a), as_int(b), &out)) fail("invalid operation", "integer overflow");
            return Value::integer(out);
        }
        if (nums) return Value::floating(as_float(a) + as_float(b));
        if (a.is_string() && b.is_string()) {
            check_size(a.str().size() + b.str().size());
            charge(a.str().size() + b.str().size());
            return Value::string(a.str() + b.str());
        }
        // The kinds must match, so a list plus a tuple is refused, as in Python.
        if (a.is_list() && b.is_list() && a.kind == b.kind) {
            charge(a.items().size() + b.items().size());
            std::vector<Value> out = a.items();
            out.insert(out.end(), b.items().begin(), b.items().end());
            return Value::list(std::move(out), a.kind == Kind::Tuple);
        }
        if (a.is_string() && !b.is_undefined())
            fail("type error", "can only concatenate str (not \"" + std::string(type_name(b)) + "\") to str");
        if (a.is_list() && !b.is_undefined())
            fail("type error", "can only concatenate list (not \"" + std::string(type_name(b)) + "\") to list");
        unsupported(op, a, b);
    }
    if (c == '-') {
        if (ints) {
            int64_t out;
            if (__builtin_sub_overflow(as_int(a), as_int(b), &out)) fail("invalid operation", "integer overflow");
            return Value::integer(out);
        }
        if (nums) return Value::floating(as_float(a) - as_float(b));
        unsupported(op, a, b);
    }
    if (c == '*' && !two) {
        if (ints) {
            int64_t out;
            if (__builtin_mul_overflow(as_int(a), as_int(b), &out)) fail("invalid operation", "integer overflow");
            return Value::integer(out);
        }
        if (nums) return Value::floating(as_float(a) * as_float(b));
        if ((a.is_string() || a.is_list()) && (b.kind == Kind::Int || b.kind == Kind::Bool)) return repeat(*this, a, as_int(b));
        if ((b.is_string() || b.is_list()) && (a.kind == Kind::Int || a.kind == Kind::Bool)) return repeat(*this, b, as_int(a));
        unsupported(op, a, b);
    }
    if (c == '/' && !two) {
        if (!nums) unsupported(op, a, b);
        if (as_float(b) == 0.0) fail("invalid operation", "division by zero");
        // True division gives a float even for two integers: 4 / 2 is 2.0.
        return Value::floating(as_float(a) / as_float(b));
    }
    // Floor division and numeric modulo share this branch because they need the same correction. A
    // % with a string on the left goes on to percent_format below.
    if ((c == '/' && two) || (c == '%' && nums)) {
        if (!nums) unsupported(op, a, b);
        bool floor_div = c == '/';
        if (ints) {
            int64_t x = as_int(a), y = as_int(b);
            if (y == 0) fail("invalid operation", floor_div ? "integer division or modulo by zero" : "integer modulo by zero");
            // The quotient of the smallest integer and -1 does not fit, and C++ leaves both / and
            // % undefined for that pair. It must be caught before the division; the remainder is
            // simply 0.
            if (x == std::numeric_limits<int64_t>::min() && y == -1) {
                if (floor_div) fail("invalid operation", "integer overflow");
                return Value::integer(0);
            }
            int64_t q = x / y, m = x % y;
            // C++ rounds towards zero, Python rounds down. For -7 and 2, C++ gives q = -3 and m =
            // -1, and the correction makes them -4 and 1. The remainder thus takes the divisor's
            // sign.
            if (m != 0 && ((m < 0) != (y < 0))) {
                --q;
                m += y;
            }
            return Value::integer(floor_div ? q : m);
        }
        double x = as_float(a), y = as_float(b);
        if (y == 0.0) fail("invalid operation", floor_div ? "float floor division by zero" : "float modulo");
        double m = std::fmod(x, y);
        // The same correction for floats: fmod(-7.5, 2) is -1.5, which becomes 0.5.
        if (m != 0 && ((m < 0) != (y < 0))) m += y;
        if (floor_div) return Value::floating(std::floor(x / y));
        // A zero remainder takes the divisor's sign too, so -4.0 % 2.0 gives 0.0 and not -0.0.
        if (m == 0) m = std::copysign(0.0, y);
        return Value::floating(m);
    }
    if (c == '%') {
        if (a.is_string()) return percent_format(*this, a.str(), b);
        unsupported(op, a, b);
    }
    if (c == '*' && two) {
        // Raises by repeated squaring. For 3 ** 5, out becomes 3, base goes to 9 and then 81, and
        // the last set bit gives 243. A negative exponent leaves this branch and is computed as a
        // float, so 2 ** -1 is 0.5.
        if (ints && as_int(b) >= 0) {
            int64_t base = as_int(a), e = as_int(b), out = 1;
            while (e > 0) {
                if (e & 1)
                    if (__builtin_mul_overflow(out, base, &out)) fail("invalid operation", "integer overflow");
                e >>= 1;
                // The base is squared only while bits remain. In 2 ** 62 the last base used is 2
                // ** 32; squaring it once more would overflow although the result fits.
                if (e > 0 && __builtin_mul_overflow(base, base, &base)) fail("invalid operation", "integer overflow");
            }
            return Value::integer(out);
        }
        if (nums) {
            // std::pow would return infinity here, while Python raises an error.
            if (as_float(a) == 0.0 && as_float(b) < 0)
                fail("invalid operation", "0.0 cannot be raised to a negative power");
            return Value::floating(std::pow(as_float(a), as_float(b)));
        }
        unsupported(op, a, b);
    }
    fail("invalid operation", "unknown operator " + op);
}

// True for literals and for lists, tuples and maps built from constants alone. eval uses it to
// decide how a failing slice behaves.
static bool is_constant(const Expr& e) {
    switch (e.kind) {
    case ExprKind::Literal: return true;
    case ExprKind::ListLit:
    case ExprKind::TupleLit:
    case ExprKind::MapLit:
        for (auto& k : e.kids)
            if (!is_constant(*k)) return false;
        return true;
    default: return false;
    }
}

// Evaluates one expression node, calling itself for its children. Children move the line field to
// their own lines, so cases set it back to e.line before work that may fail.
Value Renderer::eval(const Expr& e, const std::shared_ptr<Frame>& frame) {
    // Deep expressions inside deep macro calls could otherwise outgrow a thread's stack.
    struct Depth {
        int& d;
        // Limits both the nesting count and the stack bytes used, since frames of macro calls and
        // filters also take stack that the count does not show. The subtraction relies on a stack
        // that grows downwards from stack_base. When the constructor throws, the destructor does
        // not run, so the count is lowered by hand first.
        Depth(int& depth, const char* base) : d(depth) {
            const char* here = static_cast<const char*>(__builtin_frame_address(0));
            if (++d > kMaxEvalDepth || base - here > kMaxStackBytes) {
                --d;
                fail("limit reached", "expressions and macro calls nest too deep to render");
            }
        }
        ~Depth() { --d; }
    } depth(eval_depth, stack_base);
    step();
    line = e.line;
    switch (e.kind) {
    case ExprKind::Literal: return e.value;
    case ExprKind::Name: return lookup(e.name, frame);
    case ExprKind::ListLit:
    case ExprKind::TupleLit: {
        std::vector<Value> items;
        items.reserve(e.kids.size());
        for (auto& k : e.kids) items.push_back(eval(*k, frame));
        return Value::list(std::move(items), e.kind == ExprKind::TupleLit);
    }
    case ExprKind::MapLit: {
        MapObject m;
        // The children alternate key and value, so {a: 1, b: 2} has four of them. Lists and maps
        // are refused as keys, as in Python, while tuples are allowed.
        for (size_t i = 0; i + 1 < e.kids.size(); i += 2) {
            Value k = eval(*e.kids[i], frame);
            if (k.is_list() && k.kind == Kind::List) fail("type error", "unhashable type: 'list'");
            if (k.is_map()) fail("type error", "unhashable type: 'dict'");
            m.set(std::move(k), eval(*e.kids[i + 1], frame));
        }
        return Value::map(std::move(m));
    }
    case ExprKind::Attr: {
        Value obj = eval(*e.kids[0], frame);
        line = e.line;
        return get_attr(obj, e.name);
    }
    case ExprKind::Item: {
        Value obj = eval(*e.kids[0], frame);
        Value key = eval(*e.kids[1], frame);
        line = e.line;
        return get_item(obj, key);
    }
    case ExprKind::Slice: {
        Value obj = eval(*e.kids[0], frame);
        // The children are the object, start, stop and step. A null child is a part the template
        // left out.
        Value parts[3];
        for (int i = 0; i < 3; ++i)
            if (e.kids[size_t(i) + 1]) parts[i] = eval(*e.kids[size_t(i) + 1], frame);
        line = e.line;
        if (is_constant(*e.kids[0])) {
            // Python Jinja folds a slice of a constant when it compiles, and a failure there
            // leaves an undefined value instead of an error.
            try {
                return slice_of(obj, parts[0], parts[1], parts[2]);
            } catch (const TemplateError& err) {
                // Running into a limit must end the render, so that error is passed on and not
                // turned into an undefined value.
                if (err.error.kind == "limit reached") throw;
                return Value::undefined(err.error.message);
            }
        }
        return slice_of(obj, parts[0], parts[1], parts[2]);
    }
    // Calls written as obj.name(...) are handled apart, so that built-in methods run directly
    // without a function value being made for them first.
    case ExprKind::Call: {
        const Expr& callee = *e.kids[0];
        if (callee.kind == ExprKind::Attr) {
            Value obj = eval(*callee.kids[0], frame);
            if (obj.kind == Kind::String || obj.kind == Kind::List || obj.kind == Kind::Tuple ||
                (obj.kind == Kind::Map && has_method(obj, callee.name))) {
                CallArgs args = eval_args(e.args, frame);
                line = e.line;
                bool found = true;
                Value out = call_method(*this, obj, callee.name, args, found);
                // When the method is unknown, the attribute is looked up instead and called with
                // the arguments already evaluated, so they are not evaluated twice.
                if (found) return out;
                line = e.line;
                return call(get_attr(obj, callee.name), args);
            }
            line = e.line;
            // For other objects the attribute is fetched before the arguments are evaluated, so a
            // call on an undefined object fails without running them. A map entry that holds a
            // macro is called this way.
            Value fn = get_attr(obj, callee.name);
            CallArgs args = eval_args(e.args, frame);
            line = e.line;
            return call(fn, args);
        }
        Value fn = eval(callee, frame);
        CallArgs args = eval_args(e.args, frame);
        line = e.line;
        return call(fn, args);
    }
    case ExprKind::Filter: return eval_filter(e, frame, nullptr);
    case ExprKind::Test: {
        Value operand = eval(*e.kids[0], frame);
        CallArgs args = eval_args(e.args, frame);
        line = e.line;
        bool result = apply_test(e.name, operand, args);
        // The negated flag stands for the "is not" form.
        return Value::boolean(e.negated ? !result : result);
    }
    case ExprKind::Unary: {
        Value v = eval(*e.kids[0], frame);
        line = e.line;
        // Answered before the undefined check below, so "not" works on a missing variable while a
        // sign in front of one throws.
        if (e.op[0] == 'n') return Value::boolean(!truthy(v));
        if (v.is_undefined()) fail_undefined(v);
        if (v.kind == Kind::Int || v.kind == Kind::Bool) {
            int64_t x = as_int(v);
            if (e.op[0] == '+') return Value::integer(x);
            // The smallest 64-bit integer has no positive counterpart, so negating it would
            // overflow.
            if (x == std::numeric_limits<int64_t>::min()) fail("invalid operation", "integer overflow");
            return Value::integer(-x);
        }
        if (v.kind == Kind::Float) return Value::floating(e.op[0] == '-' ? -v.f : v.f);
        fail("type error", "bad operand type for unary " + e.op + ": '" + std::string(type_name(v)) + "'");
    }
    case ExprKind::Binary: {
        Value a = eval(*e.kids[0], frame);
        Value b = eval(*e.kids[1], frame);
        line = e.line;
        return binary(e.op, a, b);
    }
    // Gives back one of the operands and not a boolean, as Python does. The right side is
    // evaluated only when the left does not settle the result, and the same goes for "or" below.
    case ExprKind::And: {
        Value a = eval(*e.kids[0], frame);
        if (!truthy(a)) return a;
        return eval(*e.kids[1], frame);
    }
    case ExprKind::Or: {
        Value a = eval(*e.kids[0], frame);
        if (truthy(a)) return a;
        return eval(*e.kids[1], frame);
    }
    // Handles chains such as 1 < 5 < 3: 1 < 5 holds, 5 becomes the left side, and 5 < 3 ends the
    // chain with false. A middle operand is evaluated once, and operands after a failed link are
    // not evaluated.
    case ExprKind::Compare: {
        Value left = eval(*e.kids[0], frame);
        for (size_t i = 0; i < e.ops.size(); ++i) {
            Value right = eval(*e.kids[i + 1], frame);
            line = e.line;
            const std::string& op = e.ops[i];
            bool result;
            char c0 = op[0], c1 = op.size() > 1 ? op[1] : 0;
            if (c0 == '=') result = equal(left, right);
            else if (c0 == '!') result = !equal(left, right);
            else if (c0 == 'i') result = contains(right, left);
            else if (c0 == 'n') result = !contains(right, left);
            else {
                // Ordering needs defined values on both sides, whereas equality above is passed
                // undefined values as they are.
                if (left.is_undefined()) fail_undefined(left);
                if (right.is_undefined()) fail_undefined(right);
                bool ok;
                int c = compare(left, right, ok);
                if (!ok)
                    fail("type error", "'" + op + "' not supported between instances of '" + std::string(type_name(left)) +
                                           "' and '" + std::string(type_name(right)) + "'");
                // A second character means the "or equal" form, so c1 chooses between <= and <,
                // and between >= and >.
                result = c0 == '<' ? (c1 ? c <= 0 : c < 0) : (c1 ? c >= 0 : c > 0);
            }
            if (!result) return Value::boolean(false);
            left = std::move(right);
        }
        return Value::boolean(true);
    }
    case ExprKind::Cond: {
        // The children are the value, the condition and the optional else value. Only the chosen
        // branch is evaluated, so an unknown filter in the other one does not fail the render.
        if (truthy(eval(*e.kids[1], frame))) return eval(*e.kids[0], frame);
        if (e.kids[2]) return eval(*e.kids[2], frame);
        return Value::undefined("the inline if-expression on line " + std::to_string(e.line) +
                                " evaluated to false and no else section was defined");
    }
    case ExprKind::Concat: {
        std::string out;
        for (auto& k : e.kids) {
            // Operands are turned into text first, so the ~ operator joins numbers and strings
            // where + would refuse them.
            append_text(out, eval(*k, frame));
            check_size(out.size());
        }
        charge(out.size());
        return Value::string(std::move(out));
    }
    }
    return Value();
}

}  // namespace pelk::jinja
