// The lossless KV cache's tables as calibration makes them and the tables store keeps them: the
// record, its report, the spans they are made for, and the calibrator the store is handed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pelk {

// The calibration report: a number, string, bool, array or object (members sorted by key).
struct KvReport {
  enum class Kind : uint8_t { Number, String, Bool, Array, Object };
  Kind kind = Kind::Number;
  double number = 0;
  bool boolean = false;
  std::string text;
  std::vector<KvReport> items;
  std::vector<std::pair<std::string, KvReport>> members;

  // Defined where KvReport is complete: a pair holding the record cannot be destroyed before.
  KvReport();
  KvReport(const KvReport&);
  KvReport(KvReport&&) noexcept;
  KvReport& operator=(const KvReport&);
  KvReport& operator=(KvReport&&) noexcept;
  ~KvReport();

  static KvReport num(double v);
  static KvReport str(std::string v);
  static KvReport flag(bool v);
  static KvReport array(std::vector<KvReport> items);
  // Sorts the members by key in byte order, once; equal keys keep their order.
  static KvReport object(std::vector<std::pair<std::string, KvReport>> members);
  // A value written with exactly 4 decimals and read back.
  static KvReport num4(double v);
};

std::string report_json_text(const KvReport& report);

struct KvTables {
  std::vector<uint8_t> k;                // [layers, heads, channels]
  std::vector<uint8_t> v;                // [layers, heads, channels]
  std::vector<int16_t> exc;              // [rows, layers]
  std::optional<std::string> refusal;    // set exactly when the report's "refused" is true
  KvReport report;
  uint64_t rows = 0, layers = 0, heads = 0, channels = 128;
};

inline constexpr std::string_view kKvTablesFormat = "pelk-kv-tables-v0";
inline constexpr uint64_t kKvSpans[] = {4096, 8192, 16384, 32768, 40960};

// The smallest span not below `positions`, or "{} positions: the tables cover up to 40960".
Result<uint64_t, std::string> kv_table_span(uint64_t positions);

// Builds the engine on the folder and runs the calibration for that span; the status
// callback gets its progress texts.
using KvCalibrator = std::function<Result<KvTables, std::string>(
    const std::filesystem::path& folder, std::string_view model, uint64_t span,
    const std::function<void(std::string_view)>& status)>;

}  // namespace pelk
