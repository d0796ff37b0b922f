// Template values: Python-like data as chat templates see it (none, booleans, integers, floats,
// strings, lists, tuples, ordered maps, callables, namespaces and the loop record).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelk::jinja {

// Iter stands for Python's one-pass results (generators of filters like map and select, reversed
// sequences) and for dict views: iterable, but not indexable, and a generator has no length.
enum class Kind : uint8_t { Undefined, None, Bool, Int, Float, String, List, Tuple, Map, Func, Namespace, Loop, Iter };

struct Value;
struct Renderer;

struct HeapObject {
    virtual ~HeapObject() = default;
};

struct StringObject : HeapObject {
    std::string text;
    explicit StringObject(std::string t) : text(std::move(t)) {}
};

enum class IterKind : uint8_t { Generator, Keys, Values, Items };

// Containers nest at most this deep, so that printing, comparing and freeing them stays within
// the stack (Python stops at its recursion limit too).
inline constexpr uint32_t kMaxValueDepth = 500;

struct ListObject;
struct MapObject;
struct FuncObject;
struct NamespaceObject;
struct LoopObject;
struct CallArgs;

using NativeFunction = std::function<Value(Renderer&, CallArgs&)>;

struct Value {
    Kind kind = Kind::Undefined;
    union {
        bool b;
        int64_t i;
        double f;
    };
    // String text, list items, map, callable, namespace, loop, or for undefined values the
    // message to give when the value is used in a way that needs it to exist.
    std::shared_ptr<HeapObject> heap;

    Value() : i(0) {}
    static Value undefined(std::string hint);
    static Value none();
    static Value boolean(bool v);
    static Value integer(int64_t v);
    static Value floating(double v);
    static Value string(std::string v);
    static Value list(std::vector<Value> items, bool tuple = false);
    static Value map(MapObject m);
    static Value iter(std::vector<Value> items, IterKind kind = IterKind::Generator);
    static Value function(std::string name, NativeFunction fn);

    bool is_undefined() const { return kind == Kind::Undefined; }
    bool is_none() const { return kind == Kind::None; }
    bool is_string() const { return kind == Kind::String; }
    bool is_list() const { return kind == Kind::List || kind == Kind::Tuple; }
    bool is_map() const { return kind == Kind::Map; }
    bool is_number() const { return kind == Kind::Int || kind == Kind::Float || kind == Kind::Bool; }

    const std::string& str() const { return static_cast<StringObject*>(heap.get())->text; }
    const std::vector<Value>& items() const;
    ListObject& list_object() const;
    const MapObject& entries() const;
    FuncObject& func() const;
    NamespaceObject& ns() const;
    LoopObject& loop() const;
    // The message an undefined value carries ("'x' is undefined").
    std::string undefined_hint() const;
};

struct ListObject : HeapObject {
    std::vector<Value> items;
    uint32_t depth = 1;
    IterKind iter_kind = IterKind::Generator;  // for Kind::Iter
    // For a generator whose making failed: the failure, raised when it is consumed.
    std::string pending_kind, pending_message;
};

// Map from keys to values in insertion order; maps of templates are small, so lookup scans.
struct MapObject : HeapObject {
    std::vector<std::pair<Value, Value>> items;
    uint32_t depth = 1;  // set by Value::map
    const Value* find(const Value& key) const;
    const Value* find(std::string_view key) const;
    void set(Value key, Value value);  // replaces in place when the key exists
};

// Arguments of a call: positional values, then keyword pairs in call order.
struct CallArgs {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> keywords;
    const Value* keyword(std::string_view name) const;
};

struct FuncObject : HeapObject {
    std::string name;
    std::string display;  // how it prints; "<function NAME>" when empty
    NativeFunction call;
};

struct NamespaceObject : HeapObject {
    MapObject attrs;
};

// Value is complete before the containers that hold it by value (a vector of an incomplete
// type cannot be destroyed), so its container accessors are defined after them.
inline const std::vector<Value>& Value::items() const { return static_cast<ListObject*>(heap.get())->items; }
inline ListObject& Value::list_object() const { return *static_cast<ListObject*>(heap.get()); }
inline const MapObject& Value::entries() const { return *static_cast<MapObject*>(heap.get()); }
inline FuncObject& Value::func() const { return *static_cast<FuncObject*>(heap.get()); }
inline NamespaceObject& Value::ns() const { return *static_cast<NamespaceObject*>(heap.get()); }

// The record behind `loop` inside a for block.
struct LoopObject : HeapObject {
    std::shared_ptr<const std::vector<Value>> items;
    size_t index0 = 0;
    int64_t depth = 1;
    bool has_changed_value = false;
    Value last_changed;
};

bool truthy(const Value& v);
bool equal(const Value& a, const Value& b);
// Python's ordering; returns false and sets `ok` false when the kinds cannot be ordered.
int compare(const Value& a, const Value& b, bool& ok);

// Python type name as used in messages ("str", "int", "dict", "list", "NoneType").
std::string_view type_name(const Value& v);
// The text `{{ v }}` prints (Python str()).
std::string to_text(const Value& v);
void append_text(std::string& out, const Value& v);
// Python repr(), used inside containers.
void append_repr(std::string& out, const Value& v);
std::string float_text(double f);

// Code point helpers for Python's string indexing.
std::vector<uint32_t> utf8_decode(std::string_view s);
void utf8_append(std::string& out, uint32_t cp);
size_t utf8_length(std::string_view s);
bool is_ascii(std::string_view s);

}  // namespace pelk::jinja
