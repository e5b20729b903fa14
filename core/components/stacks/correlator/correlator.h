// Correlator ids: a short, stable text per component or component instance address, through
// which the user interface joins what the event stream and the description documents say about
// the same object.
#pragma once

#include <string>
#include <string_view>

namespace zvk::stacks::correlator {

// The correlator id of addr for the kind of address named by staticSalt ("component" or
// "component_instance"): standard padded base64 of SHA-256(staticSalt ":" addr), 44 characters.
std::string calculateCorrelator(std::string_view staticSalt, std::string_view addr);

}  // namespace zvk::stacks::correlator
