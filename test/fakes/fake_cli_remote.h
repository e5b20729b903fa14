// The stand-in CLI's remote backend: what a scenario entry's "remote_backend" member asks for,
// done over HTTP before the entry's output is played.
//
//   "remote_backend": {
//     "workspace": "ws",
//     "service_url": "http://127.0.0.1:N/api/v2/",  // when .zorvanerc names no "state.v2"
//     "read": true,            // prints "remote state: <state>" or "remote state: none"
//     "write": {               // creates a state version and uploads the state
//       "form": "upload",      // or "inline": the state travels Base64 in the creation request
//       "serial": 1,
//       "state": "...",
//       "json_state": "..."    // optional
//     }
//   }
//
// The state service's URL ("state.v2") and the token come from $HOME/.zorvanerc, as the CLI
// configuration step writes them. The token goes only to the state service's own host, never
// to storage URLs. The mode first prints "remote backend: <state service URL>"; a write prints
// "remote state written: <state version id>".
#pragma once

#include <nlohmann/json.hpp>

namespace zvk::fakes {

// Does what `spec` asks; returns the exit status (0, or 1 with a message on standard error).
int RunRemoteBackend(const nlohmann::json& spec);

}  // namespace zvk::fakes
