/*
 * Replaces sensitive values in plans and states, either by a fixed phrase or by a salted SHA-512
 * digest. The `sanitizer` class holds the settings and knows for each part of a document what
 * marks a value as sensitive: a tree of marks beside it, a flag on it, or the declaration of a
 * variable. SanitizePlan and SanitizeState apply it to records in memory, the plan's parts in
 * parallel. StreamSanitizer applies the same methods through a walk visitor while the document is
 * being written, and can write placeholders instead of digests.
 */
#include "lib/zvsanitization/sanitization.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "lib/errlist/errlist.h"
#include "lib/zvjson/digest.h"
#include "lib/zvjson/walk.h"

namespace zvk::zvsanitization {
namespace {

using zvjson::FreeValue;

// Where a value sits; its text joins the elements with ".".
struct resourcePath {
  std::vector<std::string> elements;
  std::string Text() const { return fmt::format("{}", fmt::join(elements, ".")); }
  // Returns an extended copy, so sibling elements can each build on the same parent path.
  resourcePath With(std::string element) const {
    resourcePath p = *this;
    p.elements.push_back(std::move(element));
    return p;
  }
};

// Built only through New, which sees to it that exactly one of the phrase and the salt is set. The
// sanitizing methods are const and change only their arguments, which lets several threads share
// one object.
class sanitizer {
 public:
  static Result<sanitizer> New(const SanitizationOptions& opts) {
    if (!opts.RedactionPhrase.empty() && !opts.Salt.empty()) {
      return Fail("cannot provide both a redaction phrase and a Salt");
    }
    if (!opts.RedactionPhrase.empty() && opts.SaltWithPath) {
      return Fail("cannot provide a redaction phrase and Salt with path");
    }
    sanitizer s;
    s.salt_ = opts.Salt;
    s.salt_with_path_ = opts.SaltWithPath;
    s.redaction_phrase_ = opts.RedactionPhrase;
    // Without a phrase or a given salt a random salt is made, so digests from two such sanitizers
    // cannot be compared with each other. SaltWithPath may be combined with it.
    if (s.redaction_phrase_.empty() && s.salt_.empty()) {
      std::array<unsigned char, 8> buf{};
      if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
        return Fail(
            Errorf("error generating sanitization Salt {}", Error("the random source failed")));
      }
      // Copied with its length, because random bytes may include zeros that would end a C string.
      s.salt_.assign(reinterpret_cast<const char*>(buf.data()), buf.size());
    }
    return s;
  }

  // The replacement of one value.
  Result<FreeValue> sanitize(const FreeValue& value, const resourcePath& path) const {
    // The phrase is tested before measuring, because its length is known and needs no placeholder.
    if (!redaction_phrase_.empty()) return FreeValue::String(redaction_phrase_);
    // A digest's hexadecimal text is as long in every case.
    if (measuring_) return FreeValue::String(std::string(kDigestHexLength, '0'));
    // Without the path, equal values get equal digests wherever they stand, as long as the salt is
    // the same. With it, the same value under "output.a" and "output.b" is hashed with different
    // prefixes.
    std::string path_text = salt_with_path_ ? path.Text() : std::string();
    auto sum = zvjson::DigestJSON(zvjson::DigestAlgorithm::kSHA512, {salt_, path_text}, value);
    if (!sum) return Fail(sum.error());
    return FreeValue::String(std::move(*sum));
  }

  // `value` with the parts that `sensitivity` marks replaced; `value` itself when it has none.
  // Rebuilt objects hold only their replaced members and share the rest with `value`.
  Result<FreeValue> sanitizeValue(const FreeValue& value, const FreeValue& sensitivity,
                                  const resourcePath& path) const {
    bool changed = false;
    return sanitizeValue(value, sensitivity, path, changed);
  }

  // Walks the value and its marks side by side and reports through `changed` whether anything was
  // replaced. For value {"a":1,"b":[2,3]} and marks {"b":[false,true]}, a has no mark and is
  // skipped, 2 is kept, and 3 is replaced. The array is rebuilt because one element changed, and
  // the object then gets b as its only replaced member.
  Result<FreeValue> sanitizeValue(const FreeValue& value, const FreeValue& sensitivity,
                                  const resourcePath& path, bool& changed) const {
    if (value.IsAbsent() || sensitivity.IsAbsent()) return value;
    // Comes before the array and object cases because one `true` covers everything below it: the
    // whole subtree becomes a single string.
    if (sensitivity.IsBool()) {
      if (!sensitivity.AsBool()) return value;
      changed = true;
      return sanitize(value, path);
    }
    if (value.IsArray()) {
      if (!sensitivity.IsArray()) {
        return Fail(fmt::format("unexpected sensitivity type for {}, failed to cast to slice",
                                path.Text()));
      }
      std::vector<FreeValue> values = value.Elements();
      std::vector<FreeValue> sens = sensitivity.Elements();
      // Marks are matched to elements by position, so lists of different length cannot be paired
      // and the call fails instead of leaving the extra elements unmarked.
      if (values.size() != sens.size()) {
        return Fail(fmt::format("incompatible lengths for sensitivity and value slices on {}",
                                path.Text()));
      }
      bool any = false;
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (sens[i].IsAbsent()) continue;
        // Each element has its own flag; sharing the caller's would make unchanged elements after
        // a changed one look replaced too.
        bool c = false;
        auto v = sanitizeValue(values[i], sens[i], path.With(std::to_string(i)), c);
        if (!v) return v;
        if (!c) continue;
        any = true;
        values[i] = std::move(*v);
      }
      if (!any) return value;
      changed = true;
      return FreeValue::Array(std::move(values));
    }
    if (value.IsObject()) {
      if (!sensitivity.IsObject()) {
        return Fail(
            fmt::format("unexpected sensitivity type for {}, failed to cast to map", path.Text()));
      }
      std::vector<std::pair<std::string, FreeValue>> replaced;
      // Goes by the members of the value, so marks for names that the value does not have are
      // ignored.
      for (const auto& [key, v] : value.Members()) {
        FreeValue s = sensitivity.Find(key);
        if (s.IsAbsent()) continue;
        bool c = false;
        auto r = sanitizeValue(v, s, path.With(std::string(key)), c);
        if (!r) return r;
        if (c) replaced.emplace_back(key, std::move(*r));
      }
      // With nothing replaced, the original is returned and `changed` stays false, so the levels
      // above need not rebuild either.
      if (replaced.empty()) return value;
      changed = true;
      return FreeValue::WithMembers(value, std::move(replaced));
    }
    // Reached by a value that is neither array nor object when its mark is not a boolean. Failing
    // keeps a value with an unreadable mark from passing through as if it were not sensitive.
    return Fail(fmt::format("incompatible types for sensitivity and value on {}", path.Text()));
  }

  // Both sides use the same path, so a marked value that is equal before and after gets the same
  // digest twice and still reads as unchanged. Both results are computed before either is stored,
  // so a failure leaves the change as it was.
  Result<void> sanitizeChange(zvjson::Change* change, const resourcePath& path) const {
    if (change == nullptr) return {};
    auto before = sanitizeValue(change->Before, change->BeforeSensitive, path);
    if (!before) return Fail(before.error());
    auto after = sanitizeValue(change->After, change->AfterSensitive, path);
    if (!after) return Fail(after.error());
    change->Before = std::move(*before);
    change->After = std::move(*after);
    return {};
  }

  Result<void> sanitizeResourceChange(zvjson::Nullable<zvjson::ResourceChange>& rc) const {
    if (!rc || !rc->Change) return {};
    // The path starts at the resource's address, so an attribute becomes address.attribute in
    // salts and messages.
    return sanitizeChange(&*rc->Change, resourcePath{{rc->Address}});
  }

  Result<void> sanitizeResourceChanges(
      std::vector<zvjson::Nullable<zvjson::ResourceChange>>& rcs) const {
    for (auto& rc : rcs) {
      if (auto r = sanitizeResourceChange(rc); !r) return r;
    }
    return {};
  }

  Result<void> sanitizeOutputChanges(
      std::map<std::string, zvjson::Nullable<zvjson::Change>>& changes) const {
    for (auto& [name, change] : changes) {
      if (!change) continue;
      if (auto r = sanitizeChange(&*change, resourcePath{{"output", name}}); !r) return r;
    }
    return {};
  }

  // A plan variable carries no mark of its own; whether it is sensitive is told only by its
  // declaration in the root module. Variables without declarations to consult are therefore an
  // error, while a plan without variables passes even when it has no configuration.
  Result<void> sanitizePlanVariables(
      std::map<std::string, zvjson::Nullable<zvjson::PlanVariable>>& variables,
      const zvjson::Nullable<zvjson::Config>& config) const {
    if (variables.empty()) return {};
    if (!config || !config->RootModule || config->RootModule->Variables.empty()) {
      return Fail("invalid plan: variable configuration missing");
    }
    const auto& declared = config->RootModule->Variables;
    for (auto& [name, variable] : variables) {
      auto it = declared.find(name);
      // Null variables, and those that the root module does not declare or does not mark
      // sensitive, keep their value.
      if (!variable || it == declared.end() || !it->second.Sensitive) continue;
      auto v = sanitize(variable->Value, resourcePath{{"variables", name}});
      if (!v) return Fail(Errorf("failed to sanitize variable {}: {}", name, v.error()));
      variable->Value = std::move(*v);
    }
    return {};
  }

  // The defaults of variables declared sensitive, in `module` and every module it calls.
  Result<void> sanitizeVariableDefaults(zvjson::ConfigModule& module,
                                        const resourcePath& path) const {
    for (auto& [name, variable] : module.Variables) {
      if (!variable.Sensitive || variable.Default.IsAbsent()) continue;
      auto v = sanitize(variable.Default, path.With("variables").With(name));
      if (!v) return Fail(Errorf("failed to sanitize variable {}: {}", name, v.error()));
      variable.Default = std::move(*v);
    }
    for (auto& [name, call] : module.ModuleCalls) {
      if (!call.Module) continue;
      auto r = sanitizeVariableDefaults(*call.Module,
                                        path.With("module_calls").With(name).With("module"));
      if (!r) return r;
    }
    return {};
  }

  Result<void> sanitizeActionInvocation(zvjson::Nullable<zvjson::ActionInvocation>& ai) const {
    if (!ai) return {};
    auto v = sanitizeValue(ai->ConfigValues, ai->ConfigSensitive, resourcePath{{ai->Address}});
    if (!v) return Fail(v.error());
    ai->ConfigValues = std::move(*v);
    return {};
  }

  Result<void> sanitizeActionInvocations(
      std::vector<zvjson::Nullable<zvjson::ActionInvocation>>& invocations) const {
    for (auto& ai : invocations) {
      if (auto r = sanitizeActionInvocation(ai); !r) return r;
    }
    return {};
  }

  Result<void> sanitizeResource(zvjson::StateResource& resource) const {
    if (resource.SensitiveValues.empty()) return {};
    FreeValue sensitive = resource.SensitiveValues.Value();
    // Only an object of marks is accepted at the top. A bare `true` would make sanitizeValue turn
    // the attributes into one string, but they are held as an object.
    if (!sensitive.IsAbsent() && !sensitive.IsObject()) {
      return Fail(Errorf(
          "sensitive attributes was an unexpected format: {}",
          Error(fmt::format("cannot read {} as an object", json::KindName(sensitive.kind())))));
    }
    auto v = sanitizeValue(resource.AttributeValues.Value(), sensitive,
                           resourcePath{{resource.Address}});
    if (!v) return Fail(v.error());
    resource.AttributeValues.Set(std::move(*v));
    return {};
  }

  // Goes depth first through the module tree. A null resource or child is an error here, whereas
  // null entries in the lists of changes are skipped.
  Result<void> sanitizeModule(zvjson::StateModule& module) const {
    for (auto& resource : module.Resources) {
      if (!resource) return Fail("invalid resource: resource is nil");
      if (auto r = sanitizeResource(*resource); !r) return r;
    }
    for (auto& child : module.ChildModules) {
      if (!child) return Fail("invalid module: module is nil");
      if (auto r = sanitizeModule(*child); !r) return r;
    }
    return {};
  }

  // Absent values are fine, but present ones must have a root module, even if they hold nothing
  // but outputs.
  Result<void> sanitizeStateValues(zvjson::Nullable<zvjson::StateValues>& values) const {
    if (!values) return {};
    if (!values->RootModule) return Fail("invalid state values: root module missing");
    if (auto r = sanitizeModule(*values->RootModule); !r) return r;
    return sanitizeOutputs(values->Outputs);
  }

  Result<void> sanitizeOutputs(
      std::map<std::string, zvjson::Nullable<zvjson::StateOutput>>& outputs) const {
    for (auto& [name, output] : outputs) {
      // An output has one flag for its whole value, so it is replaced entirely and not searched
      // for marked parts.
      if (!output || !output->Sensitive || output->Value.IsAbsent()) continue;
      auto v = sanitize(output->Value, resourcePath{{"output", name}});
      if (!v) return Fail(v.error());
      output->Value = std::move(*v);
    }
    return {};
  }

  // A copy that writes a placeholder of a digest's length in place of each digest.
  sanitizer Measuring() const {
    sanitizer s = *this;
    s.measuring_ = true;
    return s;
  }

 private:
  // Raw bytes when generated, not text; empty only when a redaction phrase is set.
  std::string salt_;
  bool salt_with_path_ = false;
  std::string redaction_phrase_;
  // Set only on copies made by Measuring, so the original goes on writing digests.
  bool measuring_ = false;
  // 64 bytes at two hexadecimal digits each. It has to follow the algorithm used in `sanitize`, or
  // measured output would differ in length from the real one.
  static constexpr std::size_t kDigestHexLength = 128;  // SHA-512
};

// Sanitizes each part of a document as the walk reads it.
class sanitizingVisitor : public zvjson::WalkVisitor {
 public:
  explicit sanitizingVisitor(const sanitizer& s) : s_(s) {}

  Result<void> Variables(std::map<std::string, zvjson::Nullable<zvjson::PlanVariable>>& variables,
                         const zvjson::Nullable<zvjson::Config>& config) override {
    return s_.sanitizePlanVariables(variables, config);
  }
  Result<void> Outputs(std::map<std::string, zvjson::Nullable<zvjson::StateOutput>>& outputs,
                       bool has_root_module) override {
    // Does for the streamed document what sanitizeStateValues does for records. The check sits
    // here because the walk calls Outputs for present state values but has no callback for a
    // missing root module.
    if (!has_root_module) return Fail("invalid state values: root module missing");
    return s_.sanitizeOutputs(outputs);
  }
  Result<void> Resource(zvjson::Nullable<zvjson::StateResource>& resource) override {
    if (!resource) return Fail("invalid resource: resource is nil");
    return s_.sanitizeResource(*resource);
  }
  Result<void> ChildModule(bool null) override {
    if (null) return Fail("invalid module: module is nil");
    // Nothing to do for a present child: the walk descends into it and hands its resources to
    // Resource.
    return {};
  }
  // Drift and planned changes are treated alike, so the flag telling them apart is not used.
  Result<void> ResourceChange(zvjson::Nullable<zvjson::ResourceChange>& rc, bool) override {
    return s_.sanitizeResourceChange(rc);
  }
  Result<void> DeferredChange(zvjson::Nullable<zvjson::DeferredResourceChange>& dc) override {
    if (!dc) return {};
    return s_.sanitizeResourceChange(dc->ResourceChange);
  }
  Result<void> OutputChanges(
      std::map<std::string, zvjson::Nullable<zvjson::Change>>& changes) override {
    return s_.sanitizeOutputChanges(changes);
  }
  Result<void> Configuration(zvjson::Nullable<zvjson::Config>& config) override {
    // A plan with variables but no root module has its error raised in Variables; here there are
    // simply no defaults to replace.
    if (!config || !config->RootModule) return {};
    return s_.sanitizeVariableDefaults(*config->RootModule,
                                       resourcePath{{"configuration", "root_module"}});
  }
  Result<void> ActionInvocation(zvjson::Nullable<zvjson::ActionInvocation>& ai) override {
    return s_.sanitizeActionInvocation(ai);
  }

 private:
  // Not owned: the sanitizer must outlive the visitor.
  const sanitizer& s_;
};

// Wraps a worker's error under its context.
Result<void> Wrapped(const char* context, Result<void> r) {
  if (r) return r;
  return Fail(Errorf("{}: {}", context, r.error()));
}

}  // namespace

// Rewrites the plan in place. The workers do not stop each other, so after a failure some parts
// may already be sanitized while others still hold their original values.
Result<void> SanitizePlan(zvjson::Plan* plan, const SanitizationOptions& opts) {
  if (plan == nullptr) return Fail("invalid plan: plan is nil");
  auto s = sanitizer::New(opts);
  if (!s) return Fail(s.error());
  // One sanitizer for all workers means one salt for the whole plan, so without path salting a
  // value has the same digest in a resource change as in the planned values.
  const sanitizer& san = *s;
  zvjson::Plan& p = *plan;

  // Each worker changes a disjoint part of the plan and keeps its first failure in its own slot.
  std::vector<std::function<Result<void>()>> workers = {
      [&] {
        return Wrapped("failed to sanitize plan variables",
                       san.sanitizePlanVariables(p.Variables, p.Config));
      },
      [&] {
        return Wrapped("failed to sanitize planned values",
                       san.sanitizeStateValues(p.PlannedValues));
      },
      [&]() -> Result<void> {
        // The null check has to come first, because the call below reaches through PriorState.
        if (!p.PriorState) return {};
        return Wrapped("failed to sanitize prior state",
                       san.sanitizeStateValues(p.PriorState->Values));
      },
      [&] {
        return Wrapped("failed to sanitize resource change",
                       san.sanitizeResourceChanges(p.ResourceChanges));
      },
      [&] {
        return Wrapped("failed to sanitize resource drift",
                       san.sanitizeResourceChanges(p.ResourceDrift));
      },
      [&]() -> Result<void> {
        // Stops at the first deferred change that fails; null entries are passed over.
        for (auto& dc : p.DeferredChanges) {
          if (!dc) continue;
          auto r = san.sanitizeResourceChange(dc->ResourceChange);
          if (!r) return Wrapped("failed to sanitize deferred change", r);
        }
        return {};
      },
      [&] {
        return Wrapped("failed to sanitize output change",
                       san.sanitizeOutputChanges(p.OutputChanges));
      },
      [&] {
        return Wrapped("failed to sanitize action invocation",
                       san.sanitizeActionInvocations(p.ActionInvocations));
      },
      [&]() -> Result<void> {
        // Runs beside the variables worker, which reads the same declarations. That works because
        // this one writes only their defaults and the other reads only names and Sensitive flags.
        if (!p.Config || !p.Config->RootModule) return {};
        return Wrapped("failed to sanitize variable defaults",
                       san.sanitizeVariableDefaults(
                           *p.Config->RootModule, resourcePath{{"configuration", "root_module"}}));
      },
  };
  // Sized before the threads start: each writes only its own element and the vector never grows,
  // so no lock is needed.
  std::vector<std::optional<Error>> errors(workers.size());
  {
    // The threads are joined when this vector is destroyed at the end of the block, which has to
    // happen before `errors` is read below.
    std::vector<std::jthread> threads;
    threads.reserve(workers.size());
    for (std::size_t i = 0; i < workers.size(); ++i) {
      // The index is captured by value, since the loop variable moves on while the thread runs.
      threads.emplace_back([&, i] {
        if (auto r = workers[i](); !r) errors[i] = r.error();
      });
    }
  }
  errlist::List list;
  // Collected in the order of the workers, not of their finishing, so the same failures are always
  // listed in the same order.
  for (const auto& e : errors) list.Append(e);
  if (auto err = list.ErrorOrNil()) return Fail(*err);
  return {};
}

// Works in place on the calling thread; a state has a single tree of values.
Result<void> SanitizeState(zvjson::State* state, const SanitizationOptions& opts) {
  if (state == nullptr) return Fail("invalid state: state is nil");
  auto s = sanitizer::New(opts);
  if (!s) return Fail(s.error());
  return Wrapped("failed to sanitize state", s->sanitizeStateValues(state->Values));
}

struct StreamSanitizer::Impl {
  sanitizer s;
};

StreamSanitizer::StreamSanitizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These are defined here, where Impl is complete, because destroying or replacing a unique_ptr to
// it needs the full type.
StreamSanitizer::~StreamSanitizer() = default;
StreamSanitizer::StreamSanitizer(StreamSanitizer&&) noexcept = default;
StreamSanitizer& StreamSanitizer::operator=(StreamSanitizer&&) noexcept = default;

// The options are checked and a random salt is drawn once, here, so later Plan and State calls on
// the same object share that salt.
Result<StreamSanitizer> StreamSanitizer::New(const SanitizationOptions& opts) {
  auto s = sanitizer::New(opts);
  if (!s) return Fail(s.error());
  return StreamSanitizer(std::make_unique<Impl>(Impl{std::move(*s)}));
}

// With `digests` false each digest is replaced by 128 zeros and no hashing is done, so the output
// has the length of the real one at less cost. The walk writes as it goes, so what `e` has
// received by the time of a failure is incomplete.
Result<void> StreamSanitizer::Plan(const std::shared_ptr<const json::Document>& doc,
                                   zvjson::Encoder& e, bool digests) const {
  const sanitizer s = digests ? impl_->s : impl_->s.Measuring();
  // The visitor keeps a reference, so the chosen sanitizer is a named local that lasts until the
  // walk returns.
  sanitizingVisitor v(s);
  return zvjson::WalkPlan(doc, e, v);
}

// Works as Plan does, with the walk for state documents.
Result<void> StreamSanitizer::State(const std::shared_ptr<const json::Document>& doc,
                                    zvjson::Encoder& e, bool digests) const {
  const sanitizer s = digests ? impl_->s : impl_->s.Measuring();
  sanitizingVisitor v(s);
  return zvjson::WalkState(doc, e, v);
}

}  // namespace zvk::zvsanitization
