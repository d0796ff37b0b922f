// The parsed form of a template: expressions and statements as plain tree nodes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jinja/value.h"

namespace pelk::jinja {

enum class ExprKind : uint8_t {
    Literal,    // value
    Name,       // name
    ListLit,    // kids
    TupleLit,   // kids
    MapLit,     // kids: key, value, key, value ...
    Attr,       // kids[0] . name
    Item,       // kids[0] [ kids[1] ]
    Slice,      // kids[0] [ kids[1] : kids[2] : kids[3] ] (null kids allowed)
    Call,       // kids[0] ( args )
    Filter,     // name; kids[0] is the operand (null inside a filter block); args
    Test,       // name; kids[0] operand; args; negated
    Unary,      // op: '-', '+', 'n' (not)
    Binary,     // op; kids[0], kids[1]
    And,
    Or,
    Compare,    // kids[0] then (ops[i], kids[i + 1]) chained
    Cond,       // kids: value, condition, else value (may be null)
    Concat,     // kids joined with ~
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// Arguments as written at a call site.
struct ArgList {
    std::vector<ExprPtr> positional;
    std::vector<std::pair<std::string, ExprPtr>> keywords;
    ExprPtr star;         // *args
    ExprPtr double_star;  // **kwargs
};

struct Expr {
    ExprKind kind;
    int line = 0;
    int depth = 1;  // of the tree below, bounded so that evaluating and freeing it stay on the stack
    std::string op;  // operator of Unary, Binary; comparison operators of Compare
    std::vector<std::string> ops;
    std::string name;
    Value value;
    bool negated = false;
    std::vector<ExprPtr> kids;
    ArgList args;
};

enum class StmtKind : uint8_t {
    Text,       // text
    Output,     // expr
    If,         // conds / bodies, else_body
    For,        // targets, expr (iterable), cond (filter), body, else_body
    Set,        // targets (or ns attr), expr
    SetBlock,   // targets[0], body, filter chain in expr
    Macro,      // name, params, body
    CallBlock,  // expr (the call), params (of caller), body
    FilterBlock,// expr (filter chain over a null operand), body
    Generation, // body: the assistant's text that training masks mark, rendered as it is
    Break,      // ends the innermost for loop
    Continue,   // goes on with the next item of the innermost for loop
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct Param {
    std::string name;
    ExprPtr default_value;
};

struct Stmt {
    StmtKind kind;
    int line = 0;
    std::string text;
    std::string name;
    std::string attr;  // set ns.attr = ...
    std::vector<std::string> targets;
    bool tuple_target = false;
    ExprPtr expr;
    ExprPtr cond;
    std::vector<ExprPtr> conds;
    std::vector<Body> bodies;
    Body body;
    Body else_body;
    std::vector<Param> params;
};

}  // namespace pelk::jinja
