/*
 * Resolves the stores that a deployment's inputs refer to into fixed maps of values. One path
 * decodes the JSON job data, from the array through its elements down to single variables, and
 * reports problems as joined Error text. The other, loadAllStores, takes the decoded stores as
 * input, analyses one deployment, looks up the variable sets it references and reads its variables
 * files from the bundle, reporting most problems as diagnostics. A variables file passes the path
 * check, the confined read and the parser in that order.
 */
#include "core/components/stacks/stores.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "core/components/files.h"
#include "core/components/stacks/diagnostics/diagnostics.h"
#include "core/components/stacks/diagnostics/vsk.h"
#include "core/components/stacks/framework.h"
#include "internal/directory_restricted_fs/directory_restricted_fs.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"
#include "lib/slug/internal/escapingfs/escapingfs.h"
#include "lib/vsk/eval_context.h"
#include "lib/vsk/json/public.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::stacks {
namespace {

// The errors one per line; none for an empty list.
std::optional<Error> joinErrors(const std::vector<Error>& errs) {
  if (errs.empty()) return std::nullopt;
  // A single error is handed back unchanged; several are replaced by a new one built from their
  // messages alone.
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.Message();
  }
  return Error(std::move(text));
}

// An absent key and a value that is not a boolean both count as false, so "stable": "yes" has the
// same effect as leaving the key out.
bool flag(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

vsk::Diagnostic withOrigin(vsk::Diagnostic d, const char* origin) {
  return diagnostics::WithOrigin(std::move(d), origin);
}

// Gives an error raised in this code its origin. Diagnostics taken over from parsing and
// evaluation are passed on without this step.
vsk::Diagnostic errorDiag(std::string summary, std::string detail, const vsk::Range& subject,
                          const char* origin) {
  return withOrigin(
      vsk::MakeDiagnostic(vsk::DiagError, std::move(summary), std::move(detail), subject), origin);
}

// One error per error diagnostic, in its text form.
void appendErrors(const vsk::Diagnostics& diags, std::vector<Error>& errs) {
  for (const auto& d : diags) {
    // Warnings are dropped, because callers treat whatever is in the error list as a failure.
    if (d->Severity == vsk::DiagError) errs.emplace_back(d->Error());
  }
}

}  // namespace

// An empty result means the key is absent, which differs from a key that holds a null value. The
// map's transparent comparator lets the string_view be looked up without building a string.
std::optional<dynval::Value> ComprehensiveStore::Value(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Only a "values" member that is absent or no object gives a null store. A bad variable merely
// adds an error: {"a": 1, "b": {"value": "x"}} gives a store holding b together with the error
// that var "a" is not a JSON object.
std::pair<std::shared_ptr<const ComprehensiveStore>, std::optional<Error>> decodeIssuedVarsetStore(
    const nlohmann::json& raw) {
  auto values = raw.find("values");
  if (values == raw.end() || !values->is_object()) {
    return {nullptr, Error("values must be a JSON object")};
  }
  std::map<std::string, dynval::Value, std::less<>> out;
  std::vector<Error> errs;
  for (const auto& [key, member] : values->items()) {
    if (!member.is_object()) {
      errs.emplace_back(fmt::format("var {} is not a JSON object", Quote(key)));
      continue;
    }
    auto text = member.find("value");
    if (text == member.end() || !text->is_string()) {
      errs.emplace_back(fmt::format("non-string value for {}", Quote(key)));
      continue;
    }
    const std::string& src = text->get_ref<const std::string&>();
    dynval::Value v;
    // The flag decides how the text is read: "[1, 2]" becomes a tuple of two numbers with it and a
    // string of six characters without it.
    if (flag(member, "vsk")) {
      // The text has no file of its own, so a made-up file name carries the key into the messages,
      // as in "<value for k>:1,1-4".
      auto [expr, diags] =
          vsk::vsksyntax::ParseExpression(src, fmt::format("<value for {}>", key), vsk::InitialPos);
      if (diags.HasErrors()) {
        appendErrors(diags, errs);
        continue;
      }
      // No variables and no functions: only constant expressions give values.
      auto [value, evalDiags] = expr->Value(nullptr);
      if (evalDiags.HasErrors()) {
        appendErrors(evalDiags, errs);
        continue;
      }
      v = std::move(value);
    } else {
      v = dynval::StringVal(src);
    }
    if (flag(member, "sensitive")) v = v.WithMark(dynval::kSensitive);
    // The two marks have opposite defaults: a value is sensitive only on request, but ephemeral
    // unless "stable" is exactly true.
    if (!flag(member, "stable")) v = v.WithMark(dynval::kEphemeral);
    out.insert_or_assign(key, std::move(v));
  }
  return {std::make_shared<const ComprehensiveStore>(std::move(out)), joinErrors(errs)};
}

// The checks run in a fixed order, type before name before support for the type, and the first
// failure ends them. So {"type": "other"} is reported for its missing name and not for its type.
std::pair<decodedIssuedStore, std::optional<Error>> decodeIssuedStore(const nlohmann::json& raw) {
  if (!raw.is_object()) return {{}, Error("must be a JSON object")};
  auto type = raw.find("type");
  if (type == raw.end() || !type->is_string()) return {{}, Error("missing type")};
  auto name = raw.find("name");
  if (name == raw.end() || !name->is_string()) return {{}, Error("missing name")};
  decodedIssuedStore out{
      .type = type->get<std::string>(), .name = name->get<std::string>(), .store = nullptr};
  if (out.type != "varset") {
    // std::move is only a cast here. The pair's constructor empties out after both arguments are
    // evaluated, so the message can still read its type and name.
    return {std::move(out),
            Error(fmt::format("unsupported store type for {}.{}", out.type, out.name))};
  }
  auto [store, err] = decodeIssuedVarsetStore(raw);
  out.store = std::move(store);
  return {std::move(out), std::move(err)};
}

std::pair<issuedStores, std::optional<Error>> decodeIssuedStores(const nlohmann::json& raw) {
  if (!raw.is_array()) {
    return {{}, Error("must be a JSON array, representing a set of store instances")};
  }
  issuedStores out;
  std::vector<Error> errs;
  for (const auto& element : raw) {
    auto [decoded, err] = decodeIssuedStore(element);
    // An error drops the whole element, even when decodeIssuedVarsetStore also returned a store
    // with the variables that did decode.
    if (err) {
      errs.push_back(Errorf("invalid store: {}", *err));
      continue;
    }
    // Elements sharing a type and name are not merged: the last one that decodes takes the place
    // of the others.
    out.insert_or_assign(StoreAddr{.Type = decoded.type, .Name = decoded.name}, decoded.store);
  }
  return {std::move(out), joinErrors(errs)};
}

// Failures that leave nothing to work on return at once. Problems with single stores are collected
// in diags instead, so one call can report several of them, and stores already resolved stay in
// the result beside the error. An err equal to errDiagnostics refers the caller to diags; other
// errors carry their own text.
loadedStores loadAllStores(std::string_view deployment_name, const issuedStores& issued,
                           const zvdeploycfg::DeploymentsConfig& config,
                           const sourcebundle::Bundle& bundle, const dynval::Value& locals,
                           const feature::Flags& /*features*/) {
  loadedStores out;
  auto dir = bundle.LocalPathForSource(config.SourceAddr);
  if (!dir) {
    out.err = Errorf("finding deployments configuration file path: {}", dir.error());
    return out;
  }
  auto dep = config.Deployments.find(std::string(deployment_name));
  // A null entry in the map counts as an undeclared deployment.
  if (dep == config.Deployments.end() || !dep->second) {
    out.err = Error(fmt::format("deployment {} is not declared in the deployments configuration",
                                Quote(deployment_name)));
    return out;
  }
  auto [analysis, analysisDiags] = config.AnalyzeDeployment(*dep->second, locals);
  // The list starts with the analysis diagnostics, so its warnings reach the caller even when
  // loading goes on.
  vsk::Diagnostics diags = analysisDiags;
  if (diags.HasErrors()) {
    out.diags = diagnostics::vskDiagnostics(diags);
    out.err = errDiagnostics;
    return out;
  }
  for (const zvdeploycfg::StoreRefAnalysis& ref : analysis.StoreRefs) {
    const StoreAddr addr{.Type = ref.Type, .Name = ref.Name};
    auto decl = config.Stores.find(addr);
    if (decl == config.Stores.end() || !decl->second) {
      // This error has its own text, so the diagnostics gathered up to here are handed over
      // explicitly before the loop is left.
      out.diags = diagnostics::vskDiagnostics(diags);
      out.err = Error(fmt::format(
          "unable to find referenced store {}; it shouldn't have been possible to start this "
          "operation with this configuration",
          addr.String()));
      return out;
    }
    const zvdeploycfg::Store& store = *decl->second;
    // The class of the declaration, not the type text in the address, decides where the values
    // come from.
    if (dynamic_cast<const zvdeploycfg::VarsetStore*>(&store) != nullptr) {
      // The key is the same type and name pair under which decodeIssuedStores files its elements.
      if (auto it = issued.find(addr); it != issued.end()) {
        out.stores.insert_or_assign(addr, it->second);
      } else {
        diags.Append(errorDiag(
            "Missing store data",
            fmt::format("Expected QRM Zorvane to provide data for store {}, but it was not found. "
                        "This is a bug, please report it.",
                        Quote(addr.String())),
            store.DeclRange(), "external"));
      }
    } else if (const auto* zv = dynamic_cast<const zvdeploycfg::ZvvarsStore*>(&store)) {
      auto [loaded, d] = loadZvvarsStore(*zv, *dir, locals, config.SourceAddr);
      // Added whether or not a store came back, so that warnings about a loaded file are kept too.
      diags.Extend(d);
      if (loaded) out.stores.insert_or_assign(addr, std::move(loaded));
    } else {
      diags.Append(
          errorDiag("Unsupported store type",
                    fmt::format("The {} store type is not currently supported by QRM Zorvane.",
                                Quote(addr.Type)),
                    store.DeclRange(), "external"));
    }
  }
  out.diags = diagnostics::vskDiagnostics(diags);
  if (diags.HasErrors()) out.err = errDiagnostics;
  return out;
}

Result<std::string> resolveZvvarsPath(std::string_view path, std::string_view dir) {
  // Cleaning has to come before the check: "a/../../x" looks harmless at its start but cleans to
  // "../x" and is refused, while "a/../b" becomes "b". An empty path cleans to "." and so names
  // dir itself.
  const std::string cleaned = pathx::Clean(path);
  // Cleaning leaves ".." only at the front, and no empty or "." element but the path ".".
  if (cleaned.starts_with('/') || cleaned == ".." || cleaned.starts_with("../")) {
    return Fail("not a relative zvvars path");
  }
  return pathx::Join({dir, cleaned});
}

// The path may use locals and is evaluated first. With local.dir set to "vars",
// "${local.dir}/../vars/values.zvvars.vsk" evaluates to "vars/../vars/values.zvvars.vsk" and
// resolves to vars/values.zvvars.vsk below config_dir.
std::pair<std::shared_ptr<const ComprehensiveStore>, vsk::Diagnostics> loadZvvarsStore(
    const zvdeploycfg::ZvvarsStore& decl, const std::string& config_dir,
    const dynval::Value& locals, const sourceaddrs::FinalSource& config_addr) {
  auto [path, diags] = zvdeploycfg::decodeStoreStringAttribute("zvvars", "path", decl.path, locals);
  if (diags.HasErrors()) return {nullptr, diags};
  auto file = resolveZvvarsPath(path, config_dir);
  if (!file) {
    diags.Append(errorDiag(
        "Invalid path for zvvars store",
        fmt::format("Received a path argument of {}, which is not valid. The path must be relative "
                    "path to a variables file inside the deployment configuration directory.",
                    Quote(path)),
        decl.DeclRange(), "external"));
    return {nullptr, diags};
  }
  // The lexical check keeps the name inside the directory; the confined view keeps a link in the
  // bundle from leading the read anywhere else.
  Result<std::string> contents = [&]() -> Result<std::string> {
    auto fs = directory_restricted_fs::NewDirectoryRestrictedFS(config_dir);
    // A view that cannot be opened and a file that cannot be read both end up in contents, so the
    // one diagnostic below covers both. ReadFile is given the joined path, not one relative to the
    // view's root.
    if (!fs) return Fail(fs.error());
    return (*fs)->ReadFile(*file);
  }();
  if (!contents) {
    diags.Append(errorDiag(
        "Failed to read variables file",
        escapingfs::IsNotExist(contents.error())
            ? fmt::format("The variables file {} does not exist.", Quote(path))
            : fmt::format("Error reading variables file {}: {}.", Quote(path),
                          components::RelativePaths(contents.error().Message(), config_dir)),
        decl.DeclRange(), "external"));
    return {nullptr, diags};
  }
  // Diagnostics name the file by its source address, as they name every other file of the
  // bundle, never by where the agent unpacked it.
  auto name = sourceaddrs::ParseLocalSource("./" + pathx::Clean(path));
  auto addr =
      name ? sourceaddrs::ResolveRelativeFinalSource(config_addr, sourceaddrs::FinalSource(*name))
           : Result<sourceaddrs::FinalSource>(Fail(name.error()));
  // If no address can be formed, the last path element stands in, which still keeps the unpacked
  // location out of messages. parseZvvarsBytes also picks the syntax by the ending of this name.
  const std::string filename = addr ? sourceaddrs::String(*addr) : pathx::Base(*file);
  auto [store, parseDiags] = parseZvvarsBytes(*contents, filename);
  diags.Extend(parseDiags);
  return {std::move(store), diags};
}

std::pair<std::shared_ptr<const ComprehensiveStore>, vsk::Diagnostics> parseZvvarsBytes(
    std::string_view src, std::string_view filename) {
  auto [file, diags] = filename.ends_with(".json")
                           ? vsk::json::Parse(src, filename)
                           : vsk::vsksyntax::ParseConfig(src, filename, vsk::InitialPos);
  // Syntax errors alone do not stop the work. While the parser delivers a body, its attributes are
  // still evaluated, so syntax and evaluation problems can be reported together.
  if (!file || !file->Body) return {nullptr, diags};
  auto [attrs, attrDiags] = file->Body->JustAttributes();
  diags.Extend(attrDiags);
  std::map<std::string, dynval::Value, std::less<>> values;
  // No variables and no functions: only constant expressions give values. The context is empty
  // rather than absent so that JSON strings are read as templates and their references fail too.
  auto ctx = std::make_shared<vsk::EvalContext>();
  for (const auto& [name, attr] : attrs) {
    auto [v, d] = attr->Expr->Value(ctx);
    diags.Extend(d);
    // Values from files are stored as evaluated, without the sensitive or ephemeral marks that
    // decodeIssuedVarsetStore adds.
    values.insert_or_assign(name, std::move(v));
  }
  return {std::make_shared<const ComprehensiveStore>(std::move(values)), diags};
}

}  // namespace zvk::stacks
