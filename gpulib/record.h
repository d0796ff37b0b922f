// Recording mode of the library (FORMATS.md 2.1): each call is logged as a line of its name and
// arguments (integers, and real numbers with a point or an exponent) when PELK_GPU_RECORD names a file, PELK_GPU_STATUS makes named functions
// return a chosen status without doing their work, and PELK_GPU_WAY sets the way the way queries
// answer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <type_traits>

namespace pelk::gpulib {

// One argument of a recorded call: an integer (an address, a size, a count), or a real number (an
// attention scale), which the record writes as the value it was given, not cut to an integer.
struct RecordArg {
  template <class T>
    requires std::is_integral_v<T>
  RecordArg(T v) : integer(static_cast<int64_t>(v)) {}
  RecordArg(double v) : real(v), is_real(true) {}

  int64_t integer = 0;
  double real = 0;
  bool is_real = false;
};

// Logs the call when recording; the configured status of `name`, if any.
std::optional<int32_t> record_call(const char* name, std::initializer_list<RecordArg> args);

// The way PELK_GPU_WAY tells the way queries to answer, if it is set to an integer (read each time).
std::optional<int32_t> configured_way();

template <class T>
int64_t arg(T v) {
  if constexpr (std::is_pointer_v<T>) return (int64_t)(intptr_t)v;
  else return (int64_t)v;
}

}  // namespace pelk::gpulib
