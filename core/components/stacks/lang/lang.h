// The function table of deployment and local expressions and of orchestration rules.
#pragma once

#include <map>
#include <string>

#include "lib/dynval/function.h"

namespace zvk::lang {

// Function name -> function: the standard functions and the language's own try and can. Built
// on first use and only read afterwards, so it may be shared by any number of threads.
const std::map<std::string, dynval::Function>& Functions();

}  // namespace zvk::lang
