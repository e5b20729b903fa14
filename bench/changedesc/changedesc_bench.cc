// Serializing a change description of 10,000 resource instances, a tenth of them with a
// sensitive attribute and a tenth with an unknown one, beside nlohmann-json dumping the same
// finished document from its parsed tree. The description's lock is held for the whole of
// MarshalAsJSON, so its time per call is also how long the lock is held.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/components/stacks/descriptions/changedesc/changedesc.h"
#include "lib/dynval/msgpack.h"

namespace zvk::stacks::changedesc {
namespace {

using dynval::Type;
constexpr int kResources = 10000;

// The type the values are encoded against; its attributes must agree in name and type with those
// Schemas() declares.
const Type& ResourceType() {
  static const Type t = Type::Object({{"id", Type::String()},
                                      {"name", Type::String()},
                                      {"size", Type::Number()},
                                      {"secret", Type::String()},
                                      {"tags", Type::Map(Type::String())}});
  return t;
}

std::shared_ptr<const schemas::Schemas> Schemas() {
  schemas::ProviderSchema p;
  auto* block = (*p.mutable_managed_resource_types())["r"].mutable_block();
  // Each type is itself JSON text, hence the inner quotes. The first entry spells out std::pair to
  // fix the element type for the plain braces after it.
  for (auto [name, type] : {std::pair{"id", "\"string\""},
                            {"name", "\"string\""},
                            {"size", "\"number\""},
                            {"secret", "\"string\""},
                            {"tags", "[\"map\",\"string\"]"}}) {
    auto* a = block->add_attributes();
    a->set_name(name);
    a->set_type(type);
  }
  return std::make_shared<const schemas::Schemas>(
      std::map<std::string, schemas::ProviderSchema>{{"p", p}});
}

// Builds the same description on every run, since all values derive from i. For i = 21 the
// resource is r.b[21] in component.c[1], and its id is unknown because 21 % 10 is 1.
std::unique_ptr<Description> Build() {
  auto d = *NewDescription(pb::NORMAL, Schemas());
  for (int i = 0; i < kResources; ++i) {
    const std::string n = std::to_string(i);
    dynval::Value id =
        i % 10 == 1 ? dynval::UnknownVal(Type::String()) : dynval::StringVal("id-" + n);
    dynval::Value v =
        dynval::ObjectVal({{"id", id},
                           {"name", dynval::StringVal("bucket <" + n + ">")},
                           {"size", dynval::NumberIntVal(i)},
                           {"secret", dynval::StringVal("s3cr3t-" + n)},
                           {"tags", dynval::MapVal({{"env", dynval::StringVal("prod")},
                                                    {"owner", dynval::StringVal("team-" + n)}})}});
    pb::PlannedChange::ChangeDescription msg;
    auto* r = msg.mutable_resource_instance_planned();
    r->mutable_addr()->set_component_instance_addr("component.c[" + std::to_string(i % 20) + "]");
    r->mutable_addr()->set_resource_instance_addr("r.b[" + n + "]");
    r->add_actions(pb::CREATE);
    r->set_resource_mode(pb::MANAGED);
    // The resource type and the provider address below are the keys under which Schemas()
    // registers the block.
    r->set_resource_type("r");
    r->set_provider_addr("p");
    r->set_resource_name("b");
    auto* after = r->mutable_values()->mutable_new_();
    after->set_msgpack(*dynval::MarshalMsgpack(v, ResourceType()));
    // One path of one step marks just the "secret" attribute. Sensitive resources have i % 10 == 0
    // and unknown ids have i % 10 == 1, so no resource is both: 1,000 of each.
    if (i % 10 == 0) after->add_sensitive()->add_steps()->set_attribute_name("secret");
    // Stops the program rather than timing a document with fewer resources than kResources, which
    // the item rate assumes.
    if (!d->AddPlannedChangeDescription(msg)) std::abort();
  }
  return d;
}

// Built on first use and shared by both benchmarks, so they work on the same data. Both call it
// ahead of their timed loop, which keeps the building out of the figures.
Description& Fixture() {
  static std::unique_ptr<Description> d = Build();
  return *d;
}

void BM_ChangeDescriptionMarshalAsJSON(benchmark::State& state) {
  Description& d = Fixture();
  size_t bytes = 0;
  double held = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto doc = d.MarshalAsJSON(false);
    // Keeps the longest single call, which the framework's mean time per iteration would hide:
    // calls of 10, 10 and 40 ms average 20 but report 40.
    held = std::max(
        held, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
    bytes = doc->size();
    benchmark::DoNotOptimize(doc);
  }
  // The document has the same size in each iteration, so the last size times the iteration count
  // is the total.
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(kResources * state.iterations()));
  state.counters["max_lock_held_ms"] = held;
}
BENCHMARK(BM_ChangeDescriptionMarshalAsJSON)->Unit(benchmark::kMillisecond);

void BM_NlohmannDumpSameDocument(benchmark::State& state) {
  const std::string doc = *Fixture().MarshalAsJSON(false);
  // Serializing and parsing happen once, before the loop, so only dump() is timed.
  const nlohmann::json tree = nlohmann::json::parse(doc);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = tree.dump();
    // Taken from dump's own output, so the byte rate holds even if its text differs in length from
    // the parsed document.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(kResources * state.iterations()));
}
BENCHMARK(BM_NlohmannDumpSameDocument)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zvk::stacks::changedesc

BENCHMARK_MAIN();
