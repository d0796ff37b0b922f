// Template text to statement tree.
#pragma once

#include <string_view>

#include "jinja/ast.h"
#include "jinja/jinja.h"

namespace pelk::jinja {

// Parses a whole template; throws TemplateError with the line of the fault.
Body parse_template(std::string_view source, const Settings& settings, const Limits& limits);

}  // namespace pelk::jinja
