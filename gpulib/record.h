// Recording mode of the library (FORMATS.md 2.1): each call is logged as a line of its name and
// integer arguments when PELK_GPU_RECORD names a file, PELK_GPU_STATUS makes named functions
// return a chosen status without doing their work, and PELK_GPU_WAY sets the way the way queries
// answer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <type_traits>

namespace pelk::gpulib {

// Logs the call when recording; the configured status of `name`, if any.
std::optional<int32_t> record_call(const char* name, std::initializer_list<int64_t> args);

// The way PELK_GPU_WAY tells the way queries to answer, if it is set to an integer (read each time).
std::optional<int32_t> configured_way();

template <class T>
int64_t arg(T v) {
  if constexpr (std::is_pointer_v<T>) return (int64_t)(intptr_t)v;
  else return (int64_t)v;
}

}  // namespace pelk::gpulib
