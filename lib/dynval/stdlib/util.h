// Helpers shared by the standard functions' implementation files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/dynval/function.h"

namespace zvk::dynval::stdlib::internal {

// Which of Call's checks a parameter opts out of.
struct Flags {
  bool null = false;
  bool unknown = false;
  bool dynamic = false;
  bool marked = false;
};

Parameter Param(std::string name, Type type, Flags flags = {});

// A function whose unknown results are refined as not null.
Function MakeFunction(std::vector<Parameter> params, std::optional<Parameter> var_param,
                      ReturnTypeFunc type, ImplFunc impl);

inline std::unexpected<Error> ArgFail(std::size_t index, std::string message) {
  return std::unexpected<Error>(NewArgError(index, std::move(message)));
}

// The whole number in argument `index`, or an argument error naming it `what`.
Result<std::int64_t> WholeNumber(const Value& v, std::size_t index, std::string_view what);

// n rounded to a whole number toward positive infinity (up) or negative infinity, exactly and at
// n's own precision (at least 64 bits); infinities stay as they are.
Result<Number> RoundToInt(const Number& n, bool up);

// The extended grapheme clusters of s.
std::vector<std::string_view> Graphemes(std::string_view s);

// A known string value (normalised to NFC).
inline Value Str(std::string_view s) { return StringVal(s); }

}  // namespace zvk::dynval::stdlib::internal
