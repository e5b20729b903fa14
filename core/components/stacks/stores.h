// The stores a deployment's inputs read: variable sets issued with the job, and variables files
// read from the source bundle.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "internal/feature/feature.h"
#include "lib/base/error.h"
#include "lib/dynval/value.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::stacks {

using zvdeploycfg::StoreAddr;

// A resolved store.
class StoreInstance {
 public:
  virtual ~StoreInstance() = default;
  // The value under key, or none.
  virtual std::optional<dynval::Value> Value(std::string_view key) const = 0;
};

// The one kind of resolved store: a fixed map of values, built once and only read.
class ComprehensiveStore final : public StoreInstance {
 public:
  ComprehensiveStore() = default;
  explicit ComprehensiveStore(std::map<std::string, dynval::Value, std::less<>> values)
      : values_(std::move(values)) {}
  std::optional<dynval::Value> Value(std::string_view key) const override;
  const std::map<std::string, dynval::Value, std::less<>>& values() const { return values_; }

 private:
  std::map<std::string, dynval::Value, std::less<>> values_;
};

using storeInstances = std::map<StoreAddr, std::shared_ptr<const StoreInstance>>;
using issuedStores = storeInstances;

// The job data's "stores" array. Failing elements are left out and their errors joined, one per
// line; the record decoders treat any error as a failure of the whole record.
std::pair<issuedStores, std::optional<Error>> decodeIssuedStores(const nlohmann::json& raw);

struct decodedIssuedStore {
  std::string type, name;
  std::shared_ptr<const ComprehensiveStore> store;  // may be present beside an error
};
std::pair<decodedIssuedStore, std::optional<Error>> decodeIssuedStore(const nlohmann::json& raw);
// The store with the joined errors of its members; failing members are left out.
std::pair<std::shared_ptr<const ComprehensiveStore>, std::optional<Error>> decodeIssuedVarsetStore(
    const nlohmann::json& raw);

// The stores deployment `deployment_name` references and that could be resolved; configuration
// problems are error diagnostics and then the error is errDiagnostics.
struct loadedStores {
  storeInstances stores;
  sourcebundle::Diagnostics diags;
  std::optional<Error> err;
};
loadedStores loadAllStores(std::string_view deployment_name, const issuedStores& issued,
                           const zvdeploycfg::DeploymentsConfig& config,
                           const sourcebundle::Bundle& bundle, const dynval::Value& locals,
                           const feature::Flags& features);

// Reads one variables-file store below `config_dir`, the directory of the deployments
// configuration at `config_addr`; no store on any error diagnostic. Diagnostics name the file by
// its source address.
std::pair<std::shared_ptr<const ComprehensiveStore>, vsk::Diagnostics> loadZvvarsStore(
    const zvdeploycfg::ZvvarsStore& decl, const std::string& config_dir,
    const dynval::Value& locals, const sourceaddrs::FinalSource& config_addr);

// The file a variables-file store names: `path` cleaned lexically must stay at or below `dir`;
// otherwise "not a relative zvvars path".
[[nodiscard]] Result<std::string> resolveZvvarsPath(std::string_view path, std::string_view dir);

// Parses a variables file (JSON syntax for a name ending in ".json", native syntax otherwise) and
// evaluates each attribute with no variables and no functions.
std::pair<std::shared_ptr<const ComprehensiveStore>, vsk::Diagnostics> parseZvvarsBytes(
    std::string_view src, std::string_view filename);

}  // namespace zvk::stacks
