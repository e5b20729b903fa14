// The provider schemas of a stack job, and what the change and state descriptions derive from
// them: the value type of a managed resource, a data resource or an action, and the attribute
// paths that a schema itself declares sensitive.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/dynval/type.h"
#include "lib/dynval/value.h"
#include "proto/zvcorerpc/dependencies/dependencies.pb.h"

namespace zvk::stacks::schemas {

using ProviderSchema = ::zorvane1::dependencies::ProviderSchema;
using Schema = ::zorvane1::dependencies::Schema;
using ActionSchema = ::zorvane1::dependencies::ActionSchema;

// Provider address to the provider's schema. Filled before any description is built and only
// read afterwards, so tasks may read it at once.
class Schemas {
 public:
  Schemas() = default;
  explicit Schemas(std::map<std::string, ProviderSchema> providers)
      : providers_(std::make_move_iterator(providers.begin()),
                   std::make_move_iterator(providers.end())) {}

  // The object type of a resource; mode is "managed" or "data" (any other mode finds nothing).
  // Every error comes with the absent type.
  [[nodiscard]] Result<dynval::Type> TypeForResource(std::string_view providerAddr,
                                                     std::string_view resourceType,
                                                     std::string_view mode) const;
  [[nodiscard]] Result<dynval::Type> TypeForAction(std::string_view providerAddr,
                                                   std::string_view actionType) const;
  // The schema messages themselves, or null.
  const Schema* SchemaForResource(std::string_view providerAddr, std::string_view resourceType,
                                  std::string_view mode) const;
  const ActionSchema* SchemaForAction(std::string_view providerAddr,
                                      std::string_view actionType) const;

 private:
  const ProviderSchema* provider(std::string_view addr) const;
  std::map<std::string, ProviderSchema, std::less<>> providers_;
};

// The paths within `v` that `block` declares sensitive, each beginning with `path` and marked
// with the sensitive mark: the block's sensitive attributes first, then those inside nested
// attribute types and nested blocks.
std::vector<dynval::PathValueMarks> SensitivePathValueMarks(const Schema::Block& block,
                                                            const dynval::Value& v,
                                                            const dynval::Path& path);

// The object type that a schema implies: attributes, then nested blocks.
[[nodiscard]] Result<dynval::Type> impliedTypeFromProto(const Schema* schema);

}  // namespace zvk::stacks::schemas
