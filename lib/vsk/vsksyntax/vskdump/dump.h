// The text dump behind the vskdump tool: parses a configuration, evaluates every attribute in a
// context built from a JSON object of variables, and renders values (unknowns and marks shown)
// and every diagnostic with its range.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/dynval/value.h"

namespace zvk::vsk::vsksyntax::vskdump {

// One line per attribute ("path = value"), in source nesting order with attribute names
// ascending, each followed by its evaluation diagnostics; parse diagnostics come first. vars_json
// is a JSON object (empty text for none). Fails only when vars_json is not a JSON object.
Result<std::string> Dump(std::string_view src, std::string_view filename,
                         std::string_view vars_json);

// The same for a JSON-syntax file: parse diagnostics, then each property of the root object by
// name, evaluated without a context ("name = value") and in the variables' context
// ("name (ctx) = value"), each followed by its evaluation diagnostics.
Result<std::string> DumpJSON(std::string_view src, std::string_view filename,
                             std::string_view vars_json);

// "\"text\"", "1.5", "true", "null", "[1, 2]", "{a = 1}", "(unknown string)",
// "(sensitive \"x\")".
std::string Render(const dynval::Value& v);

}  // namespace zvk::vsk::vsksyntax::vskdump
