// The language functions try and can: both take their arguments unevaluated (as expression
// closures) and evaluate them themselves. try gives the value of the first argument that
// evaluates without errors; can tells whether its argument evaluates without errors.
#pragma once

#include "lib/dynval/function.h"

namespace zvk::vsk::tryfunc {

// try(expressions...): the first argument's value that has no error diagnostics; an unknown
// value of the dynamic type when that value is not wholly known. Fails with "at least one
// argument is required", or with "no expression succeeded:..." listing every diagnostic.
const dynval::Function& TryFunc();

// can(expression): true when the argument evaluates without errors to a wholly known value,
// false on errors, the unknown bool otherwise. Never fails.
const dynval::Function& CanFunc();

}  // namespace zvk::vsk::tryfunc
