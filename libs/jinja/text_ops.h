// Python's string operations over UTF-8 text, as templates call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelk::jinja {

bool is_py_space(uint32_t cp);
std::string py_strip(std::string_view s, bool left, bool right, const std::string* chars);
std::vector<std::string> py_split_whitespace(std::string_view s, int64_t maxsplit);
std::vector<std::string> py_split(std::string_view s, std::string_view sep, int64_t maxsplit);
std::vector<std::string> py_rsplit(std::string_view s, std::string_view sep, int64_t maxsplit);
std::vector<std::string> py_splitlines(std::string_view s, bool keepends);
std::string py_upper(std::string_view s);
std::string py_lower(std::string_view s);
std::string py_title(std::string_view s);
std::string py_capitalize(std::string_view s);
std::string py_replace(std::string_view s, std::string_view old, std::string_view repl, int64_t count);
// Character classes over the whole text (false for empty text, as Python answers).
bool py_is(std::string_view s, char cls);  // 'n' alnum, 'a' alpha, 'd' digit, 'N' numeric, 's' space, 'A' ascii
bool py_islower(std::string_view s);
bool py_isupper(std::string_view s);
// Offsets in code points, as Python reports them.
int64_t py_find(std::string_view s, std::string_view sub, bool reverse, int64_t start, int64_t end);
int64_t py_count(std::string_view s, std::string_view sub);

}  // namespace pelk::jinja
