// The functions chat templates expect beyond plain Jinja: raise_exception, strftime_now, the
// tojson filter (no HTML escaping) and the iterable test, with the clock strftime_now reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "jinja/jinja.h"

namespace pelk::jinja {

struct LocalDateTime {
    int64_t year = 1970;
    uint32_t month = 1;         // 1 to 12
    uint32_t day = 1;           // 1 to 31
    uint32_t hour = 0;          // 0 to 23
    uint32_t minute = 0;        // 0 to 59
    uint32_t second = 0;        // 0 to 59
    uint32_t weekday = 3;       // 0 = Monday to 6 = Sunday
    uint32_t day_of_year = 1;   // 1 to 366
};

// A shareable reading of the current time; called from any number of threads at once.
using Clock = std::function<LocalDateTime()>;

// The proleptic Gregorian date and time of `seconds` since 1970-01-01 UTC shifted by `offset`.
LocalDateTime civil_from_unix(int64_t seconds, int64_t offset);
// The system clock in the process's local time zone.
LocalDateTime local_now();

// Formats `format` by the directives strftime_now knows; the error text when one is unknown.
bool format_time(const LocalDateTime& t, std::string_view format, std::string& out, std::string& error);

void add_chat_functions(Environment& env, std::shared_ptr<const Clock> clock);

}  // namespace pelk::jinja
