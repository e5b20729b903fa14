/*
 * Tests the streaming walk and LazyList. With a visitor that does nothing, the walk must give the
 * same fixture text that the record tests compare against; with a counting one, it must show each
 * element, null ones included, and write the changes made to it. The LazyList test decodes a
 * record that only keeps a view of its list and reads the elements later.
 */
#include "lib/zvjson/walk.h"

#include <gtest/gtest.h>

#include <memory>

#include "lib/zvjson/testing.h"

namespace zvk::zvjson {
namespace {

std::shared_ptr<const json::Document> ParseFixture(const std::string& name) {
  auto doc =
      json::Document::Parse(testing::ReadSourceFile("lib/zvjson/testdata/" + name), kReadLimits);
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(doc) << doc.error().Message();
  return std::make_shared<const json::Document>(std::move(*doc));
}

// The walk writes the reviewed fixtures that reading into the records and writing them gives.
TEST(Walk, WritesWhatTheRecordsWrite) {
  // The base class accepts each part and changes nothing.
  WalkVisitor none;
  for (const auto& [in, out, plan] : {std::tuple{"plan.json", "plan.out.json", true},
                                      std::tuple{"state.json", "state.out.json", false}}) {
    SCOPED_TRACE(in);
    std::string text;
    Encoder e(text);
    auto doc = ParseFixture(in);
    auto r = plan ? WalkPlan(doc, e, none) : WalkState(doc, e, none);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(e.Finish());
    EXPECT_EQ(text + "\n", testing::ReadSourceFile(std::string("lib/zvjson/testdata/") + out));
  }
}

// A visitor that counts what it sees and changes the resource changes' addresses.
struct countingVisitor : WalkVisitor {
  int resources = 0, modules = 0, drift = 0, changes = 0;
  Result<void> Resource(Nullable<StateResource>&) override {
    ++resources;
    return {};
  }
  Result<void> ChildModule(bool) override {
    ++modules;
    return {};
  }
  Result<void> ResourceChange(Nullable<zvjson::ResourceChange>& rc, bool is_drift) override {
    // Both operands are ints of this object, so the conditional names one of them and the
    // increment reaches that counter.
    ++(is_drift ? drift : changes);
    // A null element is counted but has no address to change.
    if (rc) rc->Address = "seen";
    return {};
  }
};

TEST(Walk, VisitorSeesAndChangesEachElement) {
  countingVisitor v;
  std::string text;
  Encoder e(text);
  auto doc = json::Document::Parse(R"({"format_version":"1.0",
      "planned_values":{"root_module":{"resources":[{"address":"a"},null],
        "child_modules":[{"resources":[{"address":"b"}],"child_modules":[null]}]}},
      "resource_drift":[{"address":"d"}],"resource_changes":[{"address":"c"},null]})");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(WalkPlan(std::make_shared<const json::Document>(std::move(*doc)), e, v));
  // Three resources: a, the null beside it, and b inside the child module. Two modules: that child
  // and the null one nested in it.
  EXPECT_EQ(v.resources, 3);
  EXPECT_EQ(v.modules, 2);
  EXPECT_EQ(v.drift, 1);
  EXPECT_EQ(v.changes, 2);
  EXPECT_NE(text.find(R"("resource_changes":[{"address":"seen"},null])"), std::string::npos)
      << text;
}

TEST(LazyList, DecodesOneElementAtATime) {
  struct holder {
    LazyList<Nullable<CheckResultProblem>> List;
    static constexpr auto Fields() {
      return std::make_tuple(record::Field("List", &holder::List, R"(json:"list")"));
    }
  };
  auto doc = std::make_shared<const json::Document>(
      *json::Document::Parse(R"({"list":[{"message":"a"},null,{"message":"b"}]})"));
  holder h;
  {
    // The list takes hold of the document while this scope is open. ForEach opens a scope of its
    // own, so it works after this one has ended.
    internal::DocumentScope scope(doc);
    ASSERT_TRUE(record::Decode(doc->root(), h, kDecodeOptions));
  }
  std::string seen;
  ASSERT_TRUE(h.List.ForEach([&](Nullable<CheckResultProblem>& p) -> Result<void> {
    // The dash stands for the null element, so "a-b" shows both that it is visited and that the
    // order is kept.
    seen += p ? p->Message : "-";
    return {};
  }));
  EXPECT_EQ(seen, "a-b");
  EXPECT_FALSE(h.List.empty());
  // A list that was never decoded has no document and counts as empty.
  EXPECT_TRUE(LazyList<int>().empty());
}

}  // namespace
}  // namespace zvk::zvjson
