#include "lib/vsk/compact_range.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace zvk::vsk {
namespace {

// A source origin that records when it goes.
class trackedOrigin final : public rangeOrigin {
 public:
  explicit trackedOrigin(bool* gone) : rangeOrigin(true), gone_(gone) {}
  Range At(size_t from, size_t to) const override {
    return Range{"t", Pos{1, 1 + static_cast<int64_t>(from), static_cast<int64_t>(from)},
                 Pos{1, 1 + static_cast<int64_t>(to), static_cast<int64_t>(to)}};
  }

 private:
  ~trackedOrigin() override { *gone_ = true; }
  bool* gone_;
};

// Each case takes and drops references in and around windows; the origin must stay exactly as
// long as a range refers to it (ASan reports a use after an early release, `gone` a leak).
TEST(LocalRangeRefs, OriginStaysExactlyWhileReferenced) {
  struct Case {
    const char* name;
    // Runs with the made origin (holding the one reference it was made with, which the case
    // drops) and gives the ranges it keeps.
    std::vector<CompactRange> (*run)(const rangeOrigin* o);
  };
  const Case cases[] = {
      {"ranges made in a window outlive it",
       [](const rangeOrigin* o) {
         std::vector<CompactRange> kept;
         {
           localRangeRefs local(o);
           for (size_t i = 0; i < 5; ++i) kept.emplace_back(o, i, i + 1);
           std::vector<CompactRange> copies = kept;  // dropped inside the window
           o->Unref();
         }
         return kept;
       }},
      {"every reference dropped inside the window",
       [](const rangeOrigin* o) {
         std::vector<CompactRange> before{CompactRange(o, 0, 1), CompactRange(o, 1, 2)};
         localRangeRefs local(o);
         before.clear();
         o->Unref();
         return std::vector<CompactRange>{};
       }},
      {"nested windows on another origin and on the same one",
       [](const rangeOrigin* o) {
         std::vector<CompactRange> kept;
         bool other_gone = false;
         const rangeOrigin* other = new trackedOrigin(&other_gone);
         {
           localRangeRefs outer(o);
           kept.emplace_back(o, 0, 1);
           {
             localRangeRefs inner(other);
             CompactRange x(other, 0, 1);
             kept.emplace_back(o, 1, 2);
             {
               localRangeRefs same(o);
               kept.emplace_back(o, 2, 3);
               kept.erase(kept.begin());
             }
             other->Unref();
             EXPECT_FALSE(other_gone);
           }
           EXPECT_TRUE(other_gone);
           kept.emplace_back(o, 3, 4);
         }
         o->Unref();
         return kept;
       }},
      {"another thread copies and drops ranges during the window",
       [](const rangeOrigin* o) {
         const CompactRange shared(o, 0, 2);
         o->Unref();
         std::vector<CompactRange> kept;
         {
           localRangeRefs local(o);
           std::thread t([&shared] {
             for (int i = 0; i < 1000; ++i) {
               CompactRange copy = shared;
               EXPECT_EQ(copy.String(), "t:1,1-3");
             }
           });
           for (size_t i = 0; i < 1000; ++i) kept.emplace_back(o, i, i);
           t.join();
           kept.resize(1);
         }
         return kept;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool gone = false;
    {
      const std::vector<CompactRange> kept = c.run(new trackedOrigin(&gone));
      EXPECT_EQ(gone, kept.empty());
      for (const CompactRange& r : kept) EXPECT_EQ(r.String().substr(0, 4), "t:1,");
    }
    EXPECT_TRUE(gone);
  }
}

// Closing a window before one opened after it would settle the wrong balance: it stops the
// program instead.
TEST(LocalRangeRefsDeathTest, ClosingOutOfOrderStops) {
  EXPECT_DEATH(
      {
        bool gone_a = false;
        bool gone_b = false;
        const rangeOrigin* a = new trackedOrigin(&gone_a);
        const rangeOrigin* b = new trackedOrigin(&gone_b);
        auto first = std::make_unique<localRangeRefs>(a);
        auto second = std::make_unique<localRangeRefs>(b);
        first.reset();
      },
      "closed before one opened after it");
}

}  // namespace
}  // namespace zvk::vsk
