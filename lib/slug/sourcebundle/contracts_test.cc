/*
 * Tests the diagnostics, the tracer and the FS view through their public functions. A fake
 * diagnostic with fixed values shows what DiagnosticInSourcePackage forwards and what it rewrites.
 * The tracer is put into a context and fetched again, and the FS is run on a real directory with
 * links that lead both inside and outside it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/slug/slug_test_util.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::sourcebundle {
namespace {

using slug::slugtest::TempDir;
using slug::slugtest::WriteFile;

// A diagnostic whose fixed text and extra value 42 can be recognised after wrapping, with the
// severity and ranges chosen by the test.
class RangeDiag : public Diagnostic {
 public:
  RangeDiag(DiagSeverity sev, std::shared_ptr<const SourceRange> subject,
            std::shared_ptr<const SourceRange> context)
      : sev_(sev), subject_(std::move(subject)), context_(std::move(context)) {}
  DiagDescription Description() const override { return {"S", "D."}; }
  std::any ExtraInfo() const override { return 42; }
  DiagSeverity Severity() const override { return sev_; }
  DiagSource Source() const override { return {subject_, context_}; }

 private:
  DiagSeverity sev_;
  std::shared_ptr<const SourceRange> subject_, context_;
};

// The positions are the same for any file name, so a test can check that rewriting the name leaves
// them alone.
std::shared_ptr<const SourceRange> Range(std::string file) {
  return std::make_shared<SourceRange>(SourceRange{std::move(file), {2, 3, 10}, {2, 5, 12}});
}

TEST(DiagnosticInSourcePackage, PlacesRelativeFileNamesInThePackage) {
  RemotePackage pkg = *sourceaddrs::ParseRemotePackage("git::https://host.test/repo.git?ref=v1");
  struct Case {
    std::string file, want;
  };
  // Only the first name is a valid sub-path and gets an address, with ?ref=v1 kept at the end. The
  // absolute name and those starting with "../" or "./" must come back untouched.
  for (const Case& c : std::initializer_list<Case>{
           {"sub/a.zv", "git::https://host.test/repo.git//sub/a.zv?ref=v1"},
           {"/abs/a.zv", "/abs/a.zv"},
           {"../a.zv", "../a.zv"},
           {"./a.zv", "./a.zv"},
       }) {
    SCOPED_TRACE(c.file);
    // The context range is null, to check that an absent range stays absent.
    auto inner = std::make_shared<RangeDiag>(DiagWarning, Range(c.file), nullptr);
    auto d = DiagnosticInSourcePackage(inner, pkg);
    DiagSource src = d->Source();
    ASSERT_NE(src.Subject, nullptr);
    EXPECT_EQ(src.Subject->Filename, c.want);
    EXPECT_EQ(src.Subject->Start, (SourcePos{2, 3, 10}));
    EXPECT_EQ(src.Context, nullptr);
    // The wrapped diagnostic keeps its own range.
    EXPECT_EQ(inner->Source().Subject->Filename, c.file);
    EXPECT_EQ(d->Severity(), DiagWarning);
    EXPECT_EQ(std::any_cast<int>(d->ExtraInfo()), 42);
    EXPECT_EQ(d->Description().Detail, "D.");
  }
}

TEST(Diagnostics, HasErrorsOnlyForErrorSeverity) {
  EXPECT_FALSE(Diagnostics{}.HasErrors());
  Diagnostics warnings{NewInternalDiagnostic(DiagWarning, "W", "w."),
                       NewInternalDiagnostic('X', "X", "x.")};
  EXPECT_FALSE(warnings.HasErrors());
  warnings.push_back(NewInternalDiagnostic(DiagError, "E", "e."));
  EXPECT_TRUE(warnings.HasErrors());
  EXPECT_FALSE(warnings[2]->ExtraInfo().has_value());
  EXPECT_EQ(warnings[2]->Source().Subject, nullptr);
}

const ContextKey<int> kOtherKey("other");

TEST(BuildTracer, TravelsInTheContext) {
  // Without a tracer in the context the result can still be dereferenced, but its callbacks are
  // empty.
  EXPECT_FALSE(buildTraceFromContext(Background())->RemotePackageDownloadStart);
  BuildTracer t;
  int calls = 0;
  t.RemotePackageDownloadAlready = [&](const Context&, const RemotePackage&) { ++calls; };
  Context ctx = t.OnContext(Background());
  // A second value under another key is laid over the context, and the tracer must still be found
  // beneath it.
  auto got = buildTraceFromContext(WithValue(ctx, kOtherKey, 1));
  ASSERT_TRUE(got->RemotePackageDownloadAlready);
  got->RemotePackageDownloadAlready(ctx, RemotePackage());
  EXPECT_EQ(calls, 1);
}

TEST(FS, ReadsOnlyBeneathThePackage) {
  // The outside directory is separate from the package, so the link "out" is a real way out and
  // must be refused, while "inside" resolves to a file of the package.
  TempDir outside, pkg;
  WriteFile(outside / "secret", "secret");
  WriteFile(pkg / "dir/a.zv", "a");
  ASSERT_EQ(symlink("dir/a.zv", (pkg / "inside").c_str()), 0);
  ASSERT_EQ(symlink((outside / "secret").c_str(), (pkg / "out").c_str()), 0);
  Result<FS> fsys = FS::Open(pkg.path());
  ASSERT_TRUE(fsys.has_value());
  EXPECT_EQ(*fsys->ReadFile("inside"), "a");
  EXPECT_EQ(*fsys->ReadFile("dir/a.zv"), "a");
  // "dir/../inside" would lead to a readable file, but names with ".." are refused whatever they
  // lead to. The empty name and the trailing slash are refused too.
  for (std::string_view bad : {"out", "../x", "/etc/hostname", "dir/../inside", "", "dir/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(fsys->ReadFile(bad).has_value());
  }
  Result<std::vector<FS::DirEntry>> entries = fsys->ReadDir(".");
  ASSERT_TRUE(entries.has_value());
  std::string names;
  // Marks directories with "/" and links with "@". The link "out" is listed although it cannot be
  // read, because listing does not follow links.
  for (const auto& e : *entries) names += e.Name + (e.IsDir ? "/ " : e.IsSymlink ? "@ " : " ");
  EXPECT_EQ(names, "dir/ inside@ out@ ");
  EXPECT_TRUE(fsys->Stat(".")->IsDir);
  // Size 1 is that of the file's content "a"; the link's own text, "dir/a.zv", would give 8.
  EXPECT_EQ(fsys->Stat("inside")->Size, 1);
}

}  // namespace
}  // namespace zvk::sourcebundle
