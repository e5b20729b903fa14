#include "lib/base/spare_memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace zvk {
namespace {

// A fixed table: registering allocates nothing, and nothing in it needs destroying at exit.
constexpr int kMaxParts = 8;
constinit std::mutex parts_lock;
using giveBackFn = void (*)();
constinit giveBackFn parts[kMaxParts] = {};
constinit int part_count = 0;

}  // namespace

void KeepsSpareMemory(void (*give_back)()) {
  const std::lock_guard<std::mutex> lock(parts_lock);
  if (std::find(parts, parts + part_count, give_back) != parts + part_count) return;
  // A part more than the table holds is a program error, found by any test that registers it.
  if (part_count == kMaxParts) std::abort();
  parts[part_count++] = give_back;
}

void GiveBackSpareMemory() {
  giveBackFn todo[kMaxParts];
  int count;
  {
    const std::lock_guard<std::mutex> lock(parts_lock);
    count = part_count;
    std::copy_n(parts, count, todo);
  }
  for (int i = 0; i < count; ++i) todo[i]();
  malloc_trim(0);
}

}  // namespace zvk
