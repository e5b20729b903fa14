// Resources: the attributes describing the entity that produces telemetry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/telemetry/otel/attribute.h"
#include "lib/base/error.h"

namespace zvk::otel {

struct Resource {
  std::string schema_url;
  Attributes attributes;  // canonical: sorted by key, keys unique
};

// The resource the standard environment describes: OTEL_RESOURCE_ATTRIBUTES (a comma-separated
// list of key=value, values percent-decoded, blanks around both trimmed) and OTEL_SERVICE_NAME
// (service.name, winning over the list). Malformed entries are skipped and reported in the error
// that accompanies the resource built from the valid ones.
struct ResourceResult {
  Resource resource;
  std::optional<Error> error;
};
ResourceResult ResourceFromEnvironment();
// Parses an OTEL_RESOURCE_ATTRIBUTES text (see above).
ResourceResult ParseResourceAttributes(std::string_view text);

// `b`'s attributes win over `a`'s. Schema URLs: an empty one takes the other; two different ones
// conflict: the result has no schema URL and the error is reported alongside.
ResourceResult Merge(const Resource& a, const Resource& b);

}  // namespace zvk::otel
