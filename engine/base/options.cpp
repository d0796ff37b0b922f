/*
 * Looks up parsed options and turns them into text or numbers. Lookups by name go through
 * first_opt, so the first of several repeated options wins. An option without a value reads as "",
 * which makes a number option fail instead of falling back to its default.
 */
#include "base/options.h"

#include <limits>

namespace pelk {

namespace {

std::optional<uint64_t> parse_decimal(std::string_view text) {
  // Drops a single plus sign; a lone "+" is then empty and refused below.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since n * 10 + digit would wrap. With n = 1844674407370955161,
    // digit 5 gives exactly the 64-bit maximum and passes, while for digit 6 the limit drops to
    // 1844674407370955160 and the text is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string not_a_number(std::string_view name, const std::optional<std::string>& value) {
  return "--" + std::string(name) + " " + value.value_or("") + ": not a number";
}

}  // namespace

const Opt* first_opt(const std::vector<Opt>& options, std::string_view name) {
  for (const auto& o : options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

bool has_flag(const std::vector<Opt>& options, std::string_view name) { return first_opt(options, name) != nullptr; }

std::optional<std::string> option_value(const std::vector<Opt>& options, std::string_view name) {
  const Opt* o = first_opt(options, name);
  if (!o) return std::nullopt;
  return o->value.value_or("");
}

Result<std::string, std::string> positional_arg(const std::vector<std::string>& positionals, size_t index,
                                                std::string_view name) {
  if (index < positionals.size()) return positionals[index];
  return err("missing " + std::string(name) + " (pelk-engine --help)");
}

Result<uint64_t, std::string> option_number(const std::vector<Opt>& options, std::string_view name,
                                            uint64_t default_value) {
  const Opt* o = first_opt(options, name);
  if (!o) return default_value;
  if (auto n = parse_decimal(o->value.value_or(""))) return *n;
  return err(not_a_number(name, o->value));
}

Result<uint16_t, std::string> port_option(const std::vector<Opt>& options, uint16_t default_value) {
  auto n = option_number(options, "port", default_value);
  if (!n) return err(std::move(n).error());
  // first_opt cannot be null here: the default fits 16 bits, so a larger number, such as 70000,
  // must have come from an option.
  if (*n > 0xFFFF) return err(not_a_number("port", first_opt(options, "port")->value));
  return static_cast<uint16_t>(*n);
}

std::string base_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // A path made only of slashes is empty by now and gives "".
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace pelk
