/*
 * Checks range arithmetic, grapheme counting and the range scanner against small inputs whose byte
 * offsets can be counted by hand. The range tests build most of their spans with R, which keeps
 * column and byte offset in step so that a wrong choice of endpoint shows in both. The scanner
 * tests either collect the pieces through ScanAll or call Scan step by step to look at the state
 * after the end or an error.
 */
#include "lib/vsk/pos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/vsk/grapheme.h"
#include "lib/vsk/range_scanner.h"

namespace zvk::vsk {
namespace {

// A range of file f over bytes [s, e) on line 1, columns 1+s to 1+e.
Range R(std::string f, int64_t s, int64_t e) {
  return Range{std::move(f), Pos{1, 1 + s, s}, Pos{1, 1 + e, e}};
}

TEST(Range, String) {
  EXPECT_EQ((Range{"net.vsk", {3, 5, 20}, {3, 9, 24}}).String(), "net.vsk:3,5-9");
  EXPECT_EQ((Range{"net.vsk", {3, 5, 20}, {4, 9, 40}}).String(), "net.vsk:3,5-4,9");
  // Both lines of a default Range are 0, so it takes the one-line form.
  EXPECT_EQ(Range{}.String(), ":0,0-0");
  EXPECT_EQ(fmt::format("at {}", R("a", 0, 2)), "at a:1,1-3");
}

TEST(Range, ContainsOffset) {
  EXPECT_TRUE(R("a", 2, 5).ContainsOffset(2));
  EXPECT_TRUE(R("a", 2, 5).ContainsPos(Pos{9, 9, 4}));
  EXPECT_FALSE(R("a", 2, 5).ContainsOffset(5));
  EXPECT_FALSE(R("a", 2, 2).ContainsOffset(2));
}

TEST(Range, OverlapsAndPartition) {
  struct Case {
    Range a, b;
    bool overlaps;
  };
  for (const Case& c : std::vector<Case>{
           {R("a", 0, 5), R("a", 5, 10), true},  // touching counts
           {R("a", 0, 5), R("a", 6, 10), false},
           {R("a", 0, 10), R("a", 3, 4), true},
           {R("a", 3, 4), R("a", 0, 10), true},
           {R("a", 0, 5), R("b", 0, 5), false},
           {R("a", 2, 2), R("a", 2, 2), false},
           {R("a", 2, 2), R("a", 0, 10), false},
       }) {
    SCOPED_TRACE(c.a.String() + " " + c.b.String());
    EXPECT_EQ(c.a.Overlaps(c.b), c.overlaps);
  }

  const Range a = R("a", 0, 5), b = R("a", 5, 10);
  // Touching ranges overlap by the predicate, yet share no bytes: the later start and the earlier
  // end are both 5.
  const Range at5{"a", b.Start, b.Start};
  EXPECT_EQ(a.Overlap(b), at5);
  const auto [before, mid, after] = a.PartitionAround(b);
  EXPECT_EQ(before, at5);
  EXPECT_EQ(mid, at5);
  EXPECT_EQ(after, at5);

  EXPECT_EQ(R("x", 0, 5).Overlap(R("y", 1, 2)), (Range{"x", {1, 1, 0}, {1, 1, 0}}));

  const auto [b2, m2, a2] = R("a", 0, 10).PartitionAround(R("a", 3, 6));
  EXPECT_EQ(b2, R("a", 0, 3));
  EXPECT_EQ(m2, R("a", 3, 6));
  EXPECT_EQ(a2, R("a", 6, 10));
  const auto [b3, m3, a3] = R("a", 3, 6).PartitionAround(R("a", 0, 10));
  // The overlap is the whole of [3,6), so before runs from 3 to 3 and after from 6 to 6.
  EXPECT_TRUE(b3.Empty());
  EXPECT_EQ(m3, R("a", 3, 6));
  EXPECT_TRUE(a3.Empty());
}

TEST(Range, RangeOverAndBetween) {
  // Byte 4 lies beyond [1,3), so if the empty range were counted, the union would end at 4 instead
  // of 3.
  const Range empty{"other", {1, 1, 4}, {1, 1, 4}};
  EXPECT_EQ(RangeOver(empty, R("a", 1, 3)), R("a", 1, 3));
  EXPECT_EQ(RangeOver(R("a", 1, 3), empty), R("a", 1, 3));
  // File names are not compared: the result keeps the name "a", takes its start 1 from b and its
  // end 6 from a.
  EXPECT_EQ(RangeOver(R("a", 4, 6), R("b", 1, 3)), (Range{"a", {1, 2, 1}, {1, 7, 6}}));
  // Equal offsets take b's position.
  Range b = R("b", 1, 6);
  b.Start.Line = 7;
  b.End.Line = 8;
  const Range over = RangeOver(R("a", 1, 6), b);
  EXPECT_EQ(over.Start.Line, 7);
  EXPECT_EQ(over.End.Line, 8);
  EXPECT_EQ(RangeBetween(R("a", 1, 2), R("b", 5, 9)), (Range{"a", {1, 2, 1}, {1, 10, 9}}));
}

TEST(Range, SliceBytes) {
  const std::string_view buf = "0123456789";
  struct Case {
    int64_t s, e;
    std::string_view want;
    bool can;
  };
  // CanSliceBytes judges the offsets as given, while SliceBytes clamps them first: -3 to 2 cannot
  // be sliced but still gives "01". An end equal to the buffer size, as in 2 to 10, is in bounds.
  for (const Case& c : std::vector<Case>{{-3, 2, "01", false},
                                         {12, 20, "", false},
                                         {7, 4, "", false},
                                         {2, 10, "23456789", true},
                                         {0, 0, "", true}}) {
    SCOPED_TRACE(fmt::format("{}-{}", c.s, c.e));
    const Range r{"", {1, 1, c.s}, {1, 1, c.e}};
    EXPECT_EQ(r.SliceBytes(buf), c.want);
    EXPECT_EQ(r.CanSliceBytes(buf), c.can);
  }
  // A reversed range yields an empty view at its start offset.
  const std::string_view rev = Range{"", {1, 1, 7}, {1, 1, 4}}.SliceBytes(buf);
  EXPECT_EQ(rev.data(), buf.data() + 7);
}

TEST(Grapheme, Clusters) {
  EXPECT_EQ(GraphemeCount("e\xcc\x81x"), 2u);  // e + combining acute, x
  EXPECT_EQ(GraphemeCount("\r\n\n\r"), 3u);    // CR LF is one cluster
  EXPECT_EQ(GraphemeCount("\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"),
            1u);                             // flag: two regional indicators
  EXPECT_EQ(GraphemeCount("\xff\xfe"), 2u);  // bad bytes count one each
  EXPECT_EQ(GraphemeCount(""), 0u);
}

struct Scanned {
  Range range;
  std::string tok;
};

std::vector<Scanned> ScanAll(RangeScanner& sc) {
  // The token is copied into a string, so a result does not depend on the scanned buffer.
  std::vector<Scanned> out;
  while (sc.Scan()) out.push_back({sc.Range(), std::string(sc.Bytes())});
  return out;
}

TEST(RangeScanner, Lines) {
  RangeScanner sc = NewRangeScanner("ab\r\ncd", "f", ScanLines);
  const auto got = ScanAll(sc);
  ASSERT_EQ(got.size(), 2u);
  // The range stops at byte 2, after the token, while the scanner itself moves on by 4 bytes past
  // the line ending. That is why the second line starts at byte 4.
  EXPECT_EQ(got[0].range, (Range{"f", {1, 1, 0}, {1, 3, 2}}));
  EXPECT_EQ(got[0].tok, "ab");
  EXPECT_EQ(got[1].range, (Range{"f", {2, 1, 4}, {2, 3, 6}}));
  EXPECT_FALSE(sc.Scan());
  EXPECT_FALSE(sc.Err().has_value());

  RangeScanner accent = NewRangeScanner("e\xcc\x81x\n", "f", ScanLines);
  ASSERT_TRUE(accent.Scan());
  EXPECT_EQ(accent.Range().End, (Pos{1, 3, 4}));  // two columns, four bytes

  RangeScanner empty = NewRangeScanner("", "f", ScanLines);
  // The position 0 already equals the buffer size, so Scan returns before it calls the split
  // function.
  EXPECT_FALSE(empty.Scan());

  // Empty lines still advance the line count.
  RangeScanner blank = NewRangeScanner("\n\nx", "f", ScanLines);
  const auto lines = ScanAll(blank);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].range, (Range{"f", {3, 1, 2}, {3, 2, 3}}));
}

TEST(RangeScanner, SplitErrorsAndStalls) {
  int calls = 0;
  // The first call consumes "a" and the second fails. The lambda holds calls by reference, so the
  // counter has to outlive the scanner.
  RangeScanner sc = NewRangeScanner("abc", "f", [&](std::string_view, bool) {
    return ++calls == 1 ? SplitResult{1, std::string_view("a"), std::nullopt}
                        : SplitResult{0, std::nullopt, Error("boom")};
  });
  EXPECT_TRUE(sc.Scan());
  EXPECT_FALSE(sc.Scan());
  ASSERT_TRUE(sc.Err().has_value());
  EXPECT_EQ(sc.Err()->Message(), "boom");
  // After the error the range is empty and sits where the scan stopped: past "a", at byte 1 and
  // column 2.
  EXPECT_EQ(sc.Range(), (Range{"f", {1, 2, 1}, {1, 2, 1}}));
  EXPECT_FALSE(sc.Scan());
  // The third Scan returned on the recorded error without calling the split function again.
  EXPECT_EQ(calls, 2);

  // A split function that gives a token without advancing ends the scan instead of repeating.
  RangeScanner stall = NewRangeScanner("abc", "f", [](std::string_view d, bool) {
    return SplitResult{0, d.substr(0, 1), std::nullopt};
  });
  EXPECT_FALSE(stall.Scan());
}

}  // namespace
}  // namespace zvk::vsk
