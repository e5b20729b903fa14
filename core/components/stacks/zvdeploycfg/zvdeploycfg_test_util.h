// Helpers shared by the tests of this package.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "core/components/stacks/diagnostics/diagnostics.h"
#include "lib/slug/slug_test_util.h"
#include "lib/slug/sourcebundle/sourcebundle.h"
#include "lib/slug/sourcebundle/sourcebundle_test_util.h"
#include "lib/vsk/diagnostic.h"

namespace zvk::zvdeploycfg::testutil {

// One line per diagnostic: severity, origin, subject, summary and detail.
inline std::string Dump(const vsk::Diagnostics& diags) {
  std::ostringstream out;
  for (const auto& d : diags) {
    // Every severity other than DiagError prints as "W", and a diagnostic without a subject prints
    // "-", so the columns stay in place. An empty list gives an empty string.
    out << (d->Severity == vsk::DiagError ? "E " : "W ")
        << stacks::diagnostics::DiagnosticCausedByOrigin(*d) << " "
        << (d->Subject ? d->Subject->String() : "-") << " | " << d->Summary << " | " << d->Detail
        << "\n";
  }
  return out.str();
}

// Serves one directory as the package of every URL, links kept as links.
class DirFetcher final : public sourcebundle::PackageFetcher {
 public:
  explicit DirFetcher(std::string dir) : dir_(std::move(dir)) {}
  Result<sourcebundle::FetchSourcePackageResponse> FetchSourcePackage(
      const Context&, std::string_view, url::URL, const std::string& target) override {
    // The trailing "/." makes cp copy what the directory holds, hidden files included, straight
    // into the target instead of nesting the directory under it. -P is what keeps symbolic links
    // as links.
    auto cp = slug::slugtest::RunCmd("cp -RP " + slug::slugtest::ShellQuote(dir_ + "/.") + " " +
                                     slug::slugtest::ShellQuote(target));
    if (cp.status != 0) return Fail("cp: " + cp.out);
    return sourcebundle::FetchSourcePackageResponse{};
  }

 private:
  std::string dir_;
};

// A finder that reports no dependencies and leaves the output argument untouched, so a bundle gets
// just the package that was added explicitly. It has no state, hence all instances compare equal.
class NoDeps final : public sourcebundle::ComparableFinder<NoDeps> {
 public:
  bool operator==(const NoDeps&) const { return true; }
  sourcebundle::Diagnostics FindDependencies(const sourcebundle::FS&, std::string_view,
                                             sourcebundle::Dependencies&) const override {
    return {};
  }
};

inline constexpr std::string_view kPkg = "https://host.test/stack.tgz";

// Bundles the tree at `src` as the package kPkg.
inline sourcebundle::Bundle MakeBundle(const std::string& src, const std::string& out) {
  std::filesystem::create_directories(out);
  auto b = sourcebundle::NewBuilder(out, std::make_shared<DirFetcher>(src), nullptr);
  EXPECT_TRUE(b.has_value());
  auto diags = (*b)->AddRemoteSource(Background(), sourcebundle::bundletest::Remote(kPkg),
                                     std::make_shared<NoDeps>());
  // A diagnostic of any severity fails the test, warnings too. ADD_FAILURE does not return, so the
  // remaining ones are still reported and Close still runs.
  for (const auto& d : diags)
    ADD_FAILURE() << d->Description().Summary << ": " << d->Description().Detail;
  auto bundle = (*b)->Close();
  if (!bundle) {
    // The fatal gtest macros need a void function and this one must return a Bundle. With none to
    // return, the failure is recorded first and the process then stops.
    ADD_FAILURE() << bundle.error().Message();
    std::abort();
  }
  return std::move(*bundle);
}

}  // namespace zvk::zvdeploycfg::testutil
