#include "lib/vsk/vsksyntax/node_range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/vsk/vsksyntax/expr_test_util.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::vsk::vsksyntax {
namespace {

using testing::Rg;
namespace dv = zvk::dynval;

// A source of any length whose bytes all stand on line 1 of the given file, so that ranges at
// offsets of 32 bits and more can be made and read in full.
class lineOrigin final : public vsk::rangeOrigin {
 public:
  explicit lineOrigin(std::string file) : rangeOrigin(true), file_(std::move(file)) {}
  vsk::Range At(size_t from, size_t to) const override {
    const auto f = static_cast<int64_t>(from);
    const auto t = static_cast<int64_t>(to);
    return vsk::Range{file_, {1, f + 1, f}, {1, t + 1, t}};
  }

 private:
  std::string file_;
};

// Drops the reference a new origin starts with.
struct unref {
  void operator()(const vsk::rangeOrigin* o) const { o->Unref(); }
};
using originPtr = std::unique_ptr<lineOrigin, unref>;

// Expects the node's range to read back as r in every form, the origin included.
void ExpectReadsBack(const LiteralValueExpr& n, const nodeRange& r) {
  EXPECT_EQ(n.SrcRange.Full(), r.Full());
  EXPECT_EQ(static_cast<vsk::Range>(n.SrcRange), r.Full());
  EXPECT_EQ(n.SrcRange.String(), r.String());
  EXPECT_EQ(n.SrcRange.From(), r.From());
  EXPECT_EQ(n.SrcRange.To(), r.To());
  const nodeRange back = n.Span();
  EXPECT_EQ(back.Full(), r.Full());
  EXPECT_EQ(back.SourceOrigin(), r.SourceOrigin());
  EXPECT_EQ(back.From(), r.From());
  EXPECT_EQ(back.To(), r.To());
}

// Ranges of every kind read back exactly from nodes placed in an arena whose range origin is
// `source`, from nodes made outside any arena scope (an arena without origin), after the arena is
// sealed, when replaced from other threads, and when extended.
TEST(PlacedRange, ReadsBackExactlyWhatWasStored) {
  const originPtr source(new lineOrigin("t.vsk"));
  const originPtr other(new lineOrigin("other.vsk"));
  constexpr uint64_t kBig = uint64_t{1} << 32;
  struct Case {
    std::string name;
    nodeRange r;
  };
  const std::vector<Case> cases = {
      {"offsets", nodeRange(source.get(), 3, 9)},
      {"empty at start", nodeRange(source.get(), 0, 0)},
      {"end at the 32-bit bound", nodeRange(source.get(), UINT32_MAX - 1, UINT32_MAX)},
      {"start at the 32-bit bound", nodeRange(source.get(), UINT32_MAX, UINT32_MAX)},
      {"beyond 32 bits", nodeRange(source.get(), kBig + 1, kBig + 4)},
      {"by hand", nodeRange(Rg(2, 5))},
      {"zero", nodeRange()},
      {"another source", nodeRange(other.get(), 3, 9)},
  };
  const nodeRange extension(source.get(), 20, 30);

  for (bool in_parse_arena : {true, false}) {
    SCOPED_TRACE(in_parse_arena ? "in an arena with an origin" : "outside any arena scope");
    std::vector<std::shared_ptr<LiteralValueExpr>> nodes;
    {
      std::optional<nodeArenaScope> scope;
      if (in_parse_arena) scope.emplace().Arena()->setRangeOrigin(source.get());
      for (const Case& c : cases) nodes.push_back(newNode<LiteralValueExpr>(dv::True(), c.r));
      for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name + " before sealing");
        ExpectReadsBack(*nodes[i], cases[i].r);
      }
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name + " once sealed");
      ExpectReadsBack(*nodes[i], cases[i].r);
    }

    // Each node is given the next case's range on a thread of its own, then extended.
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i) {
      threads.emplace_back([&, i] { nodes[i]->SrcRange = cases[(i + 1) % cases.size()].r; });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[(i + 1) % cases.size()];
      SCOPED_TRACE(c.name + " replacing " + cases[i].name);
      ExpectReadsBack(*nodes[i], c.r);
      nodeRange extended = c.r;
      extended.ExtendTo(extension);
      nodes[i]->SrcRange.ExtendTo(extension);
      ExpectReadsBack(*nodes[i], extended);
    }
  }
}

// A parse's nodes hold their ranges as offsets into the parse's source, and a node kept after its
// tree is gone still reads them.
TEST(PlacedRange, ParsedRangesAreOffsetsAndOutliveTheirTree) {
  auto [file, diags] =
      ParseConfig("# é\nres \"a\" {\n  v = f(1, x.y)\n}\n", "t.vsk", vsk::InitialPos);
  ASSERT_TRUE(diags.empty());
  const auto& block = *dynamic_cast<const Body&>(*file->Body).Blocks.at(0);
  std::shared_ptr<const Attribute> attr = ownedNode(block.Body->Attributes.at("v"));
  const auto* call = dynamic_cast<const FunctionCallExpr*>(attr->Expr.get());
  ASSERT_NE(call, nullptr);
  const vsk::rangeOrigin* origin = nodeArena::Of(attr.get())->RangeOrigin();
  ASSERT_NE(origin, nullptr);

  auto at = [](int64_t line, int64_t col, int64_t byte) { return vsk::Pos{line, col, byte}; };
  struct Case {
    const char* name;
    const placedRange& r;
    vsk::Range want;
  };
  const std::vector<Case> cases = {
      {"block type", block.TypeRange, {"t.vsk", at(2, 1, 5), at(2, 4, 8)}},
      {"open brace", block.OpenBraceRange, {"t.vsk", at(2, 9, 13), at(2, 10, 14)}},
      {"close brace", block.CloseBraceRange, {"t.vsk", at(4, 1, 31), at(4, 2, 32)}},
      {"attribute", attr->SrcRange, {"t.vsk", at(3, 3, 17), at(3, 16, 30)}},
      {"attribute name", attr->NameRange, {"t.vsk", at(3, 3, 17), at(3, 4, 18)}},
      {"call name", call->NameRange, {"t.vsk", at(3, 7, 21), at(3, 8, 22)}},
      {"call open", call->OpenParenRange, {"t.vsk", at(3, 8, 22), at(3, 9, 23)}},
      {"call close", call->CloseParenRange, {"t.vsk", at(3, 15, 29), at(3, 16, 30)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.Full(), c.want);
    EXPECT_EQ(c.r.Compact().SourceOrigin(), origin);
    EXPECT_EQ(c.r.From(), static_cast<uint32_t>(c.want.Start.Byte));
    EXPECT_EQ(c.r.To(), static_cast<uint32_t>(c.want.End.Byte));
  }

  // The attribute outlives the file and its tree.
  std::weak_ptr<const Body> root = std::dynamic_pointer_cast<const Body>(file->Body);
  file.reset();
  EXPECT_FALSE(root.expired());  // the attribute keeps the whole arena
  EXPECT_EQ(attr->SrcRange.Full(), cases[3].want);
  EXPECT_EQ(attr->Expr->Range(), (vsk::Range{"t.vsk", at(3, 7, 21), at(3, 16, 30)}));
}

// A block's labels and their ranges read back exactly, as many as one arena object holds (about
// 30 of these) and more.
TEST(PlacedRange, LabelRangesOfAnyCount) {
  for (size_t count : {0, 1, 30, 40, 300}) {
    SCOPED_TRACE(count);
    std::string src = "b";
    std::vector<std::string> want;
    std::vector<std::string> labels;
    for (size_t i = 0; i < count; ++i) {
      const int64_t from = static_cast<int64_t>(src.size()) + 1;
      labels.push_back("l" + std::to_string(i));
      src += " " + labels.back();
      want.push_back(
          vsk::Range{"t.vsk",
                     {1, from + 1, from},
                     {1, static_cast<int64_t>(src.size()) + 1, static_cast<int64_t>(src.size())}}
              .String());
    }
    src += " {}\n";
    auto [file, diags] = ParseConfig(src, "t.vsk", vsk::InitialPos);
    ASSERT_TRUE(diags.empty());
    const Block& block = *dynamic_cast<const Body&>(*file->Body).Blocks.at(0);
    ASSERT_EQ(block.LabelRanges.size(), count);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(block.LabelRanges[i].String(), want[i]);
    EXPECT_THROW(block.LabelRanges.at(count), std::out_of_range);
    EXPECT_EQ(block.Labels, labels);
    EXPECT_THROW(block.Labels.at(count), std::out_of_range);
    const vsk::Range def = block.DefRange();
    EXPECT_EQ(def.End.Byte, count == 0 ? 1 : static_cast<int64_t>(src.size()) - 4);
    EXPECT_EQ(block.AsVSKBlock()->LabelRanges.size(), count);
    EXPECT_EQ(block.AsVSKBlock()->Labels, labels);
  }
}

}  // namespace
}  // namespace zvk::vsk::vsksyntax
