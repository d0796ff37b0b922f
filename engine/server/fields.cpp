/*
 * Turns a JSON request body into typed values, one member at a time, through a single result type.
 * Each reader looks its member up through `member`, checks its kind, and ends in one of three
 * ways: an empty `Field` when there is nothing to read, `found` with the value filled in, or
 * `refused` with a message. A caller should therefore look at `error` first and at `present`
 * second. The one state kept between calls is the list of unknown names already reported, which
 * sits behind a mutex.
 */
#include "server/fields.h"

#include <cmath>
#include <iostream>
#include <mutex>
#include <vector>

#include "base/text.h"

namespace pelk {

namespace {

std::string named(std::string_view key, std::string_view kind) {
  return "`" + std::string(key) + "` must be " + std::string(kind) + ".";
}

// The member; nothing when it is absent or null.
const JsonValue* member(const JsonValue& body, std::string_view key) {
  const JsonValue* v = body.is_object() ? json_get(body, key) : nullptr;
  return v && !v->is_null() ? v : nullptr;
}

Field found(const JsonValue* v) {
  Field out;
  out.present = true;
  // Points into the caller's body, so the body must outlive the `Field`.
  out.value = v;
  return out;
}

Field refused(std::string_view key, std::string_view kind) {
  Field out;
  out.error = named(key, kind);
  return out;
}

}  // namespace

Field int_field(const JsonValue& body, std::string_view key) {
  const JsonValue* v = member(body, key);
  if (!v) return {};
  if (v->is_number()) {
    // Tried before the double, which cannot hold every integer above 2^53 exactly.
    if (auto i = json_as_i64(*v)) {
      Field out = found(v);
      out.i = *i;
      return out;
    }
    // The bound of 9e18 lies below 2^63 (about 9.22e18), so the cast cannot overflow. 1e3 becomes
    // 1000, while 2.5 and 1e19 are refused.
    if (auto d = json_as_f64(*v); d && std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 9e18) {
      Field out = found(v);
      out.i = static_cast<int64_t>(*d);
      return out;
    }
  }
  return refused(key, "an integer");
}

Field number_field(const JsonValue& body, std::string_view key) {
  const JsonValue* v = member(body, key);
  if (!v) return {};
  std::optional<double> d = v->is_number() ? json_as_f64(*v) : std::nullopt;
  if (!d) return refused(key, "a number");
  Field out = found(v);
  out.f = *d;
  return out;
}

Field bool_field(const JsonValue& body, std::string_view key) {
  const JsonValue* v = member(body, key);
  if (!v) return {};
  if (!v->is_bool()) return refused(key, "true or false");
  Field out = found(v);
  out.b = v->boolean;
  return out;
}

Field object_field(const JsonValue& body, std::string_view key) {
  const JsonValue* v = member(body, key);
  if (!v) return {};
  return v->is_object() ? found(v) : refused(key, "an object");
}

Field list_field(const JsonValue& body, std::string_view key) {
  const JsonValue* v = member(body, key);
  if (!v) return {};
  return v->is_array() ? found(v) : refused(key, "a list");
}

Field string_list_field(const JsonValue& body, std::string_view key) {
  const JsonValue* v = member(body, key);
  if (!v) return {};
  // An empty list passes, since no member contradicts it.
  bool strings = v->is_array();
  if (strings)
    for (const JsonValue& m : v->items) strings = strings && m.is_string();
  return strings ? found(v) : refused(key, "a list of strings");
}

std::optional<std::string> read_bool(const JsonValue& body, std::string_view key, bool& out,
                                     std::string_view shown) {
  Field f = bool_field(body, key);
  // On a refusal `out` keeps its earlier value, as it does for an absent member.
  if (f.error) return named(shown.empty() ? key : shown, "true or false");
  if (f.present) out = f.b;
  return std::nullopt;
}

void note_unknown_key(std::string_view route, std::string_view key) {
  static std::mutex mutex;
  static std::vector<std::string> noted;
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& k : noted)
    if (k == key) return;
  // Caps the memory that made-up names can take: once 64 names are noted, further new ones go
  // unreported.
  if (noted.size() >= 64) return;
  noted.emplace_back(key);
  std::cerr << "pelk: a " << route << " request has a field this server does not know, " << debug_quoted(key)
            << ": it has no effect\n";
}

}  // namespace pelk
