// Pieces shared by the operations of this package; not part of its surface.
#pragma once

#include <optional>

#include "lib/base/context.h"
#include "lib/cellarix/api/client.h"

namespace zvk::cellarix::api::internal {

// Runs a call context's cancel function when the operation ends.
struct Release {
  CancelFunc cancel;
  ~Release() { cancel(); }
};

// Closes a reply's body when the operation ends.
struct BodyCloser {
  Response* resp;
  ~BodyCloser() {
    if (resp != nullptr) resp->CloseBody();
  }
};

// The reading of a 404 reply's body: none when the caller should go on (no secret, or one
// without data and warnings), else the result to return. `err` goes with a secret that is kept.
std::optional<SecretResult> Parse404(Response& resp, const std::optional<zvk::Error>& err);

}  // namespace zvk::cellarix::api::internal
