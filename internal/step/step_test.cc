/*
 * Drives the step runner with two kinds of step: one that declares options and logs its calls in
 * the shared record, and one that wraps a function and has no options. The tests read those logs
 * from the returned record to see which steps were asked, which ran and in what order, and then
 * compare the combined error.
 */
#include "internal/step/step.h"

#include <gtest/gtest.h>

#include <functional>

#include "lib/errlist/errlist.h"

namespace zvk::step {
namespace {

// A step that records its name in the shared list under "ran" and returns `err`.
class Fake : public StepWithOptions {
 public:
  // By default the step succeeds and is skipped once an earlier one has failed.
  Fake(std::string name, std::optional<Error> err = std::nullopt, bool always = false)
      : name_(std::move(name)), err_(std::move(err)), always_(always) {}

  Result<void> Execute(ProcessData& data) override {
    // Logged before the result is decided, so a failing step also counts as having run.
    Ran(data).push_back(name_);
    if (err_) return Fail(*err_);
    return {};
  }
  step::Options Options(ProcessData& data) override {
    // Kept apart from "ran", because a skipped step is asked for its options too.
    Asked(data).push_back(name_);
    return {.AlwaysExecute = always_};
  }

  static std::vector<std::string>& Ran(ProcessData& d) { return List(d, "ran"); }
  static std::vector<std::string>& Asked(ProcessData& d) { return List(d, "asked"); }

 private:
  static std::vector<std::string>& List(ProcessData& d, const char* key) {
    // Creates the list on first use. The reference returned below stays valid when other keys are
    // added, since a std::map does not move its elements.
    if (!d.Get<std::vector<std::string>>(key)) d.WithData(key, std::vector<std::string>{});
    return *d.Get<std::vector<std::string>>(key);
  }
  std::string name_;
  std::optional<Error> err_;
  bool always_;
};

// A step without options.
class Plain : public Step {
 public:
  explicit Plain(std::function<Result<void>(ProcessData&)> fn) : fn_(std::move(fn)) {}
  Result<void> Execute(ProcessData& data) override { return fn_(data); }

 private:
  std::function<Result<void>(ProcessData&)> fn_;
};

TEST(Execute, EmptyListSucceeds) {
  // The record is returned even when there is nothing to run, so callers need not check it for
  // null.
  auto [data, err] = Execute({});
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->Data.empty());
  EXPECT_FALSE(err.has_value());
}

TEST(Execute, AfterAFailureOnlyAlwaysExecuteStepsRunAndASingleErrorIsItself) {
  const Error a("A failed");
  bool b_ran = false;
  auto [data, err] = Execute({
      std::make_shared<Fake>("A", a),
      std::make_shared<Plain>([&](ProcessData&) -> Result<void> {
        // Stays false only if the step is skipped; having no options, it cannot ask to run after A
        // fails.
        b_ran = true;
        return {};
      }),
      std::make_shared<Fake>("C", std::nullopt, /*always=*/true),
  });
  EXPECT_FALSE(b_ran);
  EXPECT_EQ(Fake::Ran(*data), (std::vector<std::string>{"A", "C"}));
  ASSERT_TRUE(err.has_value());
  // Compares identity and not just text: a single failure must not come back inside a list.
  EXPECT_TRUE(err->SameAs(a));
}

TEST(Execute, SeveralFailuresGiveAListInOrder) {
  const Error a("A failed"), c("C failed");
  auto [data, err] = Execute({
      std::make_shared<Fake>("A", a),
      std::make_shared<Fake>("B"),
      std::make_shared<Fake>("C", c, /*always=*/true),
  });
  // Options are asked of every step, run or not.
  EXPECT_EQ(Fake::Asked(*data), (std::vector<std::string>{"A", "B", "C"}));
  // B was asked but not run; C ran despite the failure of A, and its own error is added after A's.
  EXPECT_EQ(Fake::Ran(*data), (std::vector<std::string>{"A", "C"}));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "2 errors occurred:\n\t* A failed\n\t* C failed\n\n");
  // Both originals can still be found through the combined error.
  EXPECT_TRUE(err->Is(a));
  EXPECT_TRUE(err->Is(c));
}

TEST(Execute, AStepReturningAListContributesItsMembers) {
  errlist::List three;
  three.Append(Error("x"), Error("y"), Error("z"));
  const Error list = *three.ErrorOrNil();
  // One step fails, yet it contributes three errors.
  auto [data, err] = Execute({std::make_shared<Fake>("A", list)});
  ASSERT_TRUE(err.has_value());
  const errlist::List* got = errlist::AsList(*err);
  ASSERT_NE(got, nullptr);
  // The members are flattened: a nested list would count as one error here.
  EXPECT_EQ(got->Errors.size(), 3u);
  EXPECT_EQ(err->Message(), "3 errors occurred:\n\t* x\n\t* y\n\t* z\n\n");
}

TEST(ProcessData, WithDataReplacesAndChains) {
  auto data = NewProcessData();
  // The second call changes the type under "k" from int to string, and chaining works because each
  // call returns the record itself.
  ProcessData& same = data->WithData("k", 1).WithData("k", std::string("two"));
  EXPECT_EQ(&same, data.get());
  ASSERT_NE(data->Get<std::string>("k"), nullptr);
  EXPECT_EQ(*data->Get<std::string>("k"), "two");
  // A value of another type reads as null, just like a missing key.
  EXPECT_EQ(data->Get<int>("k"), nullptr);

  // Steps see what earlier steps and the caller left.
  auto err = data->Execute({std::make_shared<Plain>([](ProcessData& d) -> Result<void> {
    // The dereference relies on "k" having been stored above, before the run.
    if (*d.Get<std::string>("k") != "two") return Fail("unexpected");
    d.WithData("out", 3);
    return {};
  })});
  EXPECT_FALSE(err.has_value());
  // What the step stored stays in the caller's record after the run.
  EXPECT_EQ(*data->Get<int>("out"), 3);
}

}  // namespace
}  // namespace zvk::step
