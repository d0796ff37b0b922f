// The readers of a request body's members, one per kind of value, for every route: a member that
// is absent or null is absent; one of the kind asked is read; any other is refused in words that
// name the member, never taken as something else or dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packer/json.h"

namespace pelk {

struct Field {
  bool present = false;
  const JsonValue* value = nullptr;  // the member when present
  int64_t i = 0;
  double f = 0;
  bool b = false;
  std::optional<std::string> error;
};

// "`key` must be an integer." unless a number without fraction (3.0 and 1e3 are integers).
Field int_field(const JsonValue& body, std::string_view key);
// "`key` must be a number."
Field number_field(const JsonValue& body, std::string_view key);
// "`key` must be true or false."
Field bool_field(const JsonValue& body, std::string_view key);
// "`key` must be an object."
Field object_field(const JsonValue& body, std::string_view key);
// "`key` must be a list."
Field list_field(const JsonValue& body, std::string_view key);
// "`key` must be a list of strings." (each member a string)
Field string_list_field(const JsonValue& body, std::string_view key);

// A boolean member into `out` (left as it is when the member is absent); the refusal of one of
// another kind, naming it `shown` when given (a member of a member).
std::optional<std::string> read_bool(const JsonValue& body, std::string_view key, bool& out,
                                     std::string_view shown = {});

// Tells standard error, once a process for each name, of a member no table of the route knows:
// "pelk: a {route} request has a field this server does not know, "{key}": it has no effect".
void note_unknown_key(std::string_view route, std::string_view key);

}  // namespace pelk
