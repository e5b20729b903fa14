#include "test/core/time_limit_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "test/fakes/scoped_env.h"

namespace zvk::coretest {
namespace {

using namespace std::chrono_literals;

TEST(TimeLimitEndedByFile, EndsOneLimitAsAPassedDeadlineOnceTheFileAppears) {
  fakes::TempDir dir;
  const std::string file = dir.path() + "/end";
  const stacks::jobTimeLimit limit = TimeLimitEndedByFile(file);

  auto [ctx, cancel] = limit(Background(), 1h);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_FALSE(ctx.Done());
  dir.Write("end", "");
  ASSERT_TRUE(ctx.WaitFor(60s));
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_FALSE(std::filesystem::exists(file));  // taken by the limit it ended
  cancel();

  // The next limit runs on until cancelled (the file is gone), and its job's end ends it.
  auto [job, end_job] = WithCancel(Background());
  auto [next, cancel_next] = limit(job, 1h);
  EXPECT_FALSE(next.WaitFor(50ms));
  end_job();
  ASSERT_TRUE(next.Err());
  EXPECT_EQ(next.Err()->Message(), "context canceled");
  cancel_next();
}

}  // namespace
}  // namespace zvk::coretest
