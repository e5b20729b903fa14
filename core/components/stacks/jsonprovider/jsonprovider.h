// The provider schema document that the prepare job uploads: every gathered provider schema in
// the compact JSON form the service reads, without descriptions, schema versions or counts.
#pragma once

#include <map>
#include <string>

#include "lib/base/error.h"
#include "lib/json/writer.h"
#include "proto/zvcorerpc/dependencies/dependencies.pb.h"

namespace zvk::jsonprovider {

// Provider source address -> the core's schema of that provider.
using ProviderSchemas = std::map<std::string, ::zorvane1::dependencies::ProviderSchema>;

// The document over gathered schemas (which must outlive it); written straight from the core's
// messages, without a copy of the schemas.
class Providers {
 public:
  explicit Providers(const ProviderSchemas* schemas) : schemas_(schemas) {}
  // {"format_version":"1.0","provider_schemas":{...}} as the next value of `w`.
  [[nodiscard]] Result<void> Write(json::Writer& w) const;
  // The compact document, "<", ">" and "&" escaped.
  [[nodiscard]] Result<std::string> MarshalJSON() const;

 private:
  const ProviderSchemas* schemas_;
};

// Removes the documentation that the document leaves out anyway, so that gathered schemas hold
// less: the descriptions of the provider configuration's and every managed and data resource
// type's block and of their direct attributes, recursively through nested block types.
// Attributes of nested attribute types and action types keep theirs.
void StripDocStrings(::zorvane1::dependencies::ProviderSchema& schema);

// The document of the gathered schemas; null gives a document with only "format_version".
inline Providers Convert(const ProviderSchemas* schemas) { return Providers(schemas); }

}  // namespace zvk::jsonprovider
