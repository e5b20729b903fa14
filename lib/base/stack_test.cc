#include "lib/base/stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace zvk {
namespace {

std::size_t currentStackSize() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(RunWithStack, RunsOnAThreadWithTheAskedStack) {
  std::size_t size = 0;
  std::thread::id id;
  RunWithStack(kJobStackSize, [&] {
    size = currentStackSize();
    id = std::this_thread::get_id();
  });
  EXPECT_GE(size, kJobStackSize);
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(RunWithStack, RunsOnTheCallerWhenNoThreadCanBeMade) {
  // No address space holds a stack this large: the function still runs, on this thread.
  std::thread::id id;
  RunWithStack(~std::size_t{0} - (std::size_t{1} << 20), [&] { id = std::this_thread::get_id(); });
  EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace zvk
