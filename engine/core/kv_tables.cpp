/*
 * Builds calibration reports as a tree of values and writes them as JSON in plain ASCII, and picks
 * the span a set of tables is made for. The static makers each set a kind and the one field that
 * belongs to it; report_json_text then walks the tree, and the kind decides which field is read.
 * Key order is settled when an object is made, not when it is written.
 */
#include "core/kv_tables.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"

namespace pelk {

KvReport::KvReport() = default;
KvReport::KvReport(const KvReport&) = default;
KvReport::KvReport(KvReport&&) noexcept = default;
KvReport& KvReport::operator=(const KvReport&) = default;
KvReport& KvReport::operator=(KvReport&&) noexcept = default;
KvReport::~KvReport() = default;

KvReport KvReport::num(double v) {
  KvReport r;
  r.kind = Kind::Number;
  r.number = v;
  return r;
}
KvReport KvReport::str(std::string v) {
  KvReport r;
  r.kind = Kind::String;
  r.text = std::move(v);
  return r;
}
KvReport KvReport::flag(bool v) {
  KvReport r;
  r.kind = Kind::Bool;
  r.boolean = v;
  return r;
}
KvReport KvReport::array(std::vector<KvReport> items) {
  KvReport r;
  r.kind = Kind::Array;
  r.items = std::move(items);
  return r;
}
KvReport KvReport::object(std::vector<std::pair<std::string, KvReport>> members) {
  KvReport r;
  r.kind = Kind::Object;
  // Sorting here makes the text independent of the order in which members were added. Equal keys
  // are not merged; both get written.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  r.members = std::move(members);
  return r;
}
// Going through text drops digits that would otherwise show in the report: 1.23456 becomes 1.2346.
KvReport KvReport::num4(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return num(std::strtod(buf, nullptr));
}

namespace {

void write_report_string(std::string_view s, std::string& out) {
  out += '"';
  size_t pos = 0;
  while (pos < s.size()) {
    // next_char moves pos past the character it returns, which is what ends the loop.
    char32_t c = next_char(s, pos);
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c >= 32 && c <= 126) {
      out += static_cast<char>(c);
      continue;
    }
    auto unit = [&](unsigned u) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", u & 0xFFFFu);
      out += buf;
    };
    if (c > 0xFFFF) {
      char32_t v = c - 0x10000;
      unit(0xD800 + static_cast<unsigned>(v >> 10));
      unit(0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      unit(static_cast<unsigned>(c));
    }
  }
  out += '"';
}

void write_report_number(double v, std::string& out) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no words for these
    return;
  }
  // Whole numbers below 1e15 are written without a decimal point, and negative zero as plain 0.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    out += std::strcmp(buf, "-0") == 0 ? "0" : buf;
    return;
  }
  // Without a precision, to_chars writes the fewest digits that read back as the same double, here
  // without an exponent. The longest cases, over 300 digits before or after the point, fit the
  // buffer.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

void write_report(const KvReport& r, std::string& out) {
  switch (r.kind) {
    case KvReport::Kind::Number: write_report_number(r.number, out); break;
    case KvReport::Kind::String: write_report_string(r.text, out); break;
    case KvReport::Kind::Bool: out += r.boolean ? "true" : "false"; break;
    case KvReport::Kind::Array:
      out += '[';
      for (size_t i = 0; i < r.items.size(); ++i) {
        if (i) out += ", ";
        write_report(r.items[i], out);
      }
      out += ']';
      break;
    case KvReport::Kind::Object:
      out += '{';
      for (size_t i = 0; i < r.members.size(); ++i) {
        if (i) out += ", ";
        write_report_string(r.members[i].first, out);
        out += ": ";
        write_report(r.members[i].second, out);
      }
      out += '}';
      break;
  }
}

}  // namespace

std::string report_json_text(const KvReport& report) {
  std::string out;
  write_report(report, out);
  return out;
}

Result<uint64_t, std::string> kv_table_span(uint64_t positions) {
  // The spans are listed in ascending order, so the first that fits is the smallest: 5000 gives
  // 8192, 40960 gives itself, and 40961 is an error.
  for (uint64_t s : kKvSpans)
    if (s >= positions) return s;
  return err(std::to_string(positions) + " positions: the tables cover up to 40960");
}

}  // namespace pelk
