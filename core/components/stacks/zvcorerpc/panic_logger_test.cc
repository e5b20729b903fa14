// The panic recorder as the standard-error relay feeds it: through Named wrappers' Debug.
#include "core/components/stacks/zvcorerpc/panic_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/components/stacks/zvcorerpc/panics.h"

namespace zvk::zvcorerpc {
namespace {

// The record kept under `name`, or none.
std::optional<std::string> Recorded(const std::string& name) {
  // Panics() leaves out names that have no lines, so a name that was registered but has recorded
  // nothing also reads as nullopt here.
  for (const Panic& p : Panics()) {
    if (p.Name == name) return p.StackTrace;
  }
  return std::nullopt;
}

mvlog::LoggerPtr Wrapper() {
  // The level is off, yet recording still works, because Debug hands the line to the recorder
  // before it forwards to the wrapped logger.
  return std::make_shared<logPanicWrapper>(mvlog::New({.Name = "rpc", .Level = mvlog::Level::kOff}),
                                           nullptr);
}

TEST(PanicRecorder, StartsAtThePanicLineOfANamedWrapper) {
  auto root = Wrapper();
  root->Debug("panic: on the unnamed wrapper");  // it has no recorder
  auto l = root->Named("zorvane-start");
  EXPECT_EQ(l->Name(), "rpc.zorvane-start");
  l->Debug("before");
  l->Debug("panic:without the blank");
  // Error and Log go straight to the wrapped logger, so neither can switch recording on, whatever
  // their text.
  l->Error("panic: at error level");
  l->Log(mvlog::Level::kDebug, "panic: through Log");
  EXPECT_EQ(Recorded("zorvane-start"), std::nullopt);
  l->Debug("panic: runtime error");
  l->Debug("goroutine 1 [running]:");
  l->Info("not at debug");
  l->Debug("main.main()");
  EXPECT_EQ(Recorded("zorvane-start"), "panic: runtime error\ngoroutine 1 [running]:\nmain.main()");

  auto fatal = root->Named("zorvane-fatal");
  fatal->Debug("fatal error: out of memory");
  EXPECT_EQ(Recorded("zorvane-fatal"), "fatal error: out of memory");
}

TEST(PanicRecorder, KeepsAtMost101LinesPerRegistration) {
  auto l = Wrapper()->Named("zorvane-limit");
  l->Debug("panic: 0");
  // Lines "0" to "100" fill the 101 places and "101" to "199" are dropped. Joining 101 lines takes
  // 100 newlines, and the last line is "100".
  for (int i = 1; i < 200; ++i) l->Debug(std::to_string(i));
  const std::string got = Recorded("zorvane-limit").value_or("");
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 100);
  EXPECT_TRUE(got.ends_with("\n100"));
}

TEST(PanicRecorder, RegisteringAgainEmptiesTheName) {
  auto root = Wrapper();
  auto first = root->Named("zorvane-again");
  first->Debug("panic: first");
  ASSERT_TRUE(Recorded("zorvane-again").has_value());
  auto second = root->Named("zorvane-again");
  // The second Named erased the stored lines, but `first` keeps its own panic flag and its counter
  // at 1, so its next line is recorded without a new prefix.
  EXPECT_EQ(Recorded("zorvane-again"), std::nullopt);
  // The earlier registration still appends to the same name.
  first->Debug("late line");
  EXPECT_EQ(Recorded("zorvane-again"), "late line");
}

}  // namespace
}  // namespace zvk::zvcorerpc
