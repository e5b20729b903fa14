/*
 * Tests diagnostic lists through their public interface: the text of one diagnostic and of a list,
 * the way into error values and back, sharing through Extend, and what copies and moves leave
 * behind. The tests build diagnostics with Diag, whose fixed range gives the recurring prefix of
 * the expected strings, and then compare sizes, text and pointers.
 */
#include "lib/vsk/diagnostic.h"

#include <gtest/gtest.h>

#include <string>

namespace zvk::vsk {
namespace {

Diagnostic Diag(DiagnosticSeverity sev, std::string summary, std::string detail = "") {
  return MakeDiagnostic(sev, std::move(summary), std::move(detail),
                        Range{"net.vsk", {2, 3, 10}, {2, 8, 15}});
}

TEST(Diagnostics, ErrorText) {
  Diagnostics diags;
  EXPECT_EQ(diags.Error(), "no diagnostics");
  diags.Append(
      Diag(DiagError, "Unsupported attribute", "This value does not have any attributes."));
  EXPECT_EQ(diags.Error(),
            "net.vsk:2,3-8: Unsupported attribute; This value does not have any attributes.");
  diags.Append(MakeDiagnostic(DiagWarning, "W", ""));
  diags.Append(Diag(DiagError, "E"));
  EXPECT_EQ(diags.Error(),
            "net.vsk:2,3-8: Unsupported attribute; This value does not have any attributes., "
            "and 2 other diagnostic(s)");
  // An empty detail leaves the separator in place, so the text ends in a semicolon and a space.
  EXPECT_EQ(diags[1]->Error(), "<nil>: W; ");
  EXPECT_EQ(Diag(DiagError, "No detail").Error(), "net.vsk:2,3-8: No detail; ");

  const Error err = diags.AsError();
  EXPECT_EQ(err.Message(), diags.Error());
  // Wrapping adds a link to the error chain, and the list must still be found behind it.
  ASSERT_NE(AsDiagnostics(Wrap("loading", err)), nullptr);
  EXPECT_EQ(AsDiagnostics(err)->size(), 3u);
}

TEST(Diagnostics, ErrorsAndWarnings) {
  Diagnostics warnings{Diag(DiagWarning, "A"), Diag(DiagWarning, "B")};
  EXPECT_FALSE(warnings.HasErrors());
  EXPECT_TRUE(warnings.Errs().empty());
  EXPECT_EQ(warnings.Error(), "net.vsk:2,3-8: A; , and 1 other diagnostic(s)");
  EXPECT_FALSE(Diagnostics{}.HasErrors());

  warnings.Append(Diag(DiagError, "C"));
  EXPECT_TRUE(warnings.HasErrors());
  const auto errs = warnings.Errs();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Message(), "net.vsk:2,3-8: C; ");
  // Compares pointers: the error carries the very diagnostic the list holds, not an equal copy.
  EXPECT_EQ(AsDiagnostic(errs[0]), warnings[2]);
  EXPECT_EQ(AsDiagnostic(Error("plain")), nullptr);
}

TEST(Diagnostics, ExtendSharesDiagnostics) {
  Diagnostics a{Diag(DiagError, "A")};
  Diagnostics b;
  b.Extend(a).Append(Diag(DiagError, "B"));
  // Changed after Extend, so b sees the new text only because both lists point to one object.
  a[0]->Detail = "Changed.";
  a[0]->Extra = std::string("external");
  EXPECT_EQ(b[0]->Detail, "Changed.");
  ASSERT_NE(std::any_cast<std::string>(&b[0]->Extra), nullptr);
  EXPECT_EQ(*std::any_cast<std::string>(&b[0]->Extra), "external");
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 2u);
}

// Copies are lists of their own (sharing the diagnostics); a list moved from, or never added to,
// reads as empty everywhere.
TEST(Diagnostics, CopiesAndMovesAreIndependentLists) {
  Diagnostics a{Diag(DiagError, "A")};
  Diagnostics copy = a;
  copy.Append(Diag(DiagWarning, "C"));
  Diagnostics assigned;
  assigned = copy;
  // assigned has its own two entries, so adding the one from a gives 3 while copy stays at 2.
  assigned.Extend(a);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(assigned.size(), 3u);
  EXPECT_EQ(copy[0], a[0]);

  Diagnostics moved = std::move(copy);
  EXPECT_EQ(moved.size(), 2u);
  // Runs the same checks on two kinds of empty list: the moved-from copy and, for the null entry,
  // a fresh one.
  for (const Diagnostics* empty : std::initializer_list<const Diagnostics*>{&copy, nullptr}) {
    Diagnostics none;
    const Diagnostics& d = empty != nullptr ? *empty : none;
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(d.size(), 0u);
    EXPECT_EQ(d.begin(), d.end());
    EXPECT_FALSE(d.HasErrors());
    EXPECT_TRUE(d.Errs().empty());
    EXPECT_EQ(d.Error(), "no diagnostics");
    Diagnostics target{Diag(DiagError, "T")};
    target.Extend(d);
    EXPECT_EQ(target.size(), 1u);
    Diagnostics copied = d;
    copied.Append(Diag(DiagError, "X"));
    EXPECT_EQ(copied.size(), 1u);
    EXPECT_TRUE(d.empty());
  }
  copy = a;  // a moved-from list takes a new value
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_TRUE(copy.HasErrors());
}

}  // namespace
}  // namespace zvk::vsk
