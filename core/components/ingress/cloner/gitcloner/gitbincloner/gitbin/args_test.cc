/*
 * Pins down which URLs, refs, local paths and hashes are accepted as arguments for git, and the
 * exact refusal for the rest. Inputs run through an argument's Validate, which yields either a
 * value whose String is the text handed on or an Error checked by base error, by message, or by
 * both. The path tests share a fixture that builds a small directory tree with symlinks, since
 * those verdicts depend on what is on disk. Cmd in cmd.cc builds its command lines from the same
 * validators, so a changed expectation here changes what reaches git.
 */
#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/args.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zvk::gitbin {
namespace {

// Outer whitespace is dropped, but nothing else is normalised: an upper-case scheme or host keeps
// its case. Dots inside a segment, as in "a..b", are not traversal.
TEST(UrlArg, AcceptsAndTrims) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  https://example.com/org/repo.git \n", "https://example.com/org/repo.git"},
      {"HTTPS://Example.com/Org/Repo", "HTTPS://Example.com/Org/Repo"},
      {"ssh://git@example.com:2222/org/repo.git", "ssh://git@example.com:2222/org/repo.git"},
      {"http://user:pw@127.0.0.1:8080/a..b/repo", "http://user:pw@127.0.0.1:8080/a..b/repo"},
  };
  for (const auto& c : cases) {
    auto got = UrlArg(c.in)->Validate();
    // ASSERT, not EXPECT: a failed result holds no value, so the String call below must not run.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->String(), c.want);
  }
}

TEST(UrlArg, RefusesWithBaseErrorAndDetail) {
  struct Case {
    std::string in;
    const Error* base;
    std::string message;
  };
  // Escapes count as what they decode to in a path: "%2E%2E" is "..", and "..%5C" is ".." before a
  // backslash, which separates like a slash. An escaped ";" in the host is a format error instead
  // of shell_metachar. Schemes are reported in lower case.
  const Case cases[] = {
      {"git@example.com:org/repo.git", &ErrInvalidUrlFormat,
       "failed to validate argument: invalid url format"},
      {"example.com:org/repo.git", &ErrUnsupportedProtocol,
       "unsupported or dangerous protocol: example.com"},
      {"file:///etc/passwd", &ErrUnsupportedProtocol, "unsupported or dangerous protocol: file"},
      {"FILE:///tmp/x", &ErrUnsupportedProtocol, "unsupported or dangerous protocol: file"},
      {"gopher://example.com/x", &ErrUnsupportedProtocol,
       "unsupported or dangerous protocol: gopher"},
      {"/srv/repo.git", &ErrUnsupportedProtocol, "unsupported or dangerous protocol: "},
      {"https://example.com/repo;rm -rf", &ErrSuspiciousURLPattern,
       "URL contains suspicious patterns: shell_metachar"},
      {"https://example.com/$(id)", &ErrSuspiciousURLPattern,
       "URL contains suspicious patterns: shell_metachar"},
      {"ssh://-oProxyCommand=touch%20pwned@example.com/repo.git", &ErrSuspiciousURLPattern,
       "URL contains suspicious patterns: leading_dash"},
      {"ssh://-oProxyCommand=x/repo.git", &ErrSuspiciousURLPattern,
       "URL contains suspicious patterns: leading_dash"},
      {"https://ex%3Bample.com/repo", &ErrInvalidUrlFormat,
       "failed to validate argument: invalid url format"},
      {"https://example.com/re\tpo", &ErrSuspiciousURLPattern,
       "URL contains suspicious patterns: control_chars"},
      {"https://example.com/a\nb", &ErrSuspiciousURLPattern,
       "URL contains suspicious patterns: control_chars"},
      {"https://example.com/org/../etc", &ErrSuspiciousURLPattern,
       "URL contains suspicious patterns: path_traversal"},
      {"https://example.com/org/%2E%2E/etc", &ErrSuspiciousURLPattern,
       "URL contains suspicious patterns: path_traversal"},
      {"https://example.com/org/..%5Cetc", &ErrSuspiciousURLPattern,
       "URL contains suspicious patterns: path_traversal"},
  };
  for (const auto& c : cases) {
    auto got = UrlArg(c.in)->Validate();
    ASSERT_FALSE(got) << c.in;
    // The base error and the text are separate promises: callers can branch on the first, and the
    // second carries the detail, such as which pattern matched.
    EXPECT_TRUE(got.error().Is(*c.base)) << c.in;
    EXPECT_EQ(got.error().Message(), c.message) << c.in;
  }
}

TEST(ValidateReference, ClassifiesRefs) {
  struct Case {
    std::string in;
    ReferenceType want;
  };
  // Hex-looking names win over branch names: "cafe" is a partial hash, and so is "abcde" despite
  // its odd length. "v1.0^{}" stays symbolic although "main^" is relative.
  const Case cases[] = {
      {"main", ReferenceType::SymbolicRef},
      {"HEAD", ReferenceType::SymbolicRef},
      {"refs/heads/feature/x", ReferenceType::SymbolicRef},
      {"v1.0^{}", ReferenceType::SymbolicRef},
      {"HEAD~2", ReferenceType::RelativeReference},
      {"main^", ReferenceType::RelativeReference},
      {"main@{1}", ReferenceType::RelativeReference},
      {"main..dev", ReferenceType::RelativeReference},
      {"cafe", ReferenceType::PartialHash},
      {"abcde", ReferenceType::PartialHash},
      {std::string(40, 'a'), ReferenceType::FullHash},
      {std::string(64, 'F'), ReferenceType::FullHash},
      {".", ReferenceType::PathSpec},
      {"..", ReferenceType::PathSpec},
  };
  for (const auto& c : cases) {
    auto got = ValidateReference(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The \x01 ends its literal on purpose: a hex escape swallows any hex digits that follow it.
  for (const std::string bad : {"", "a b", "a:b", "a*", "a[b", "@", "bad\\name", "x\x01"}) {
    auto got = ValidateReference(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Is(ErrInvalidRefFormat)) << bad;
  }
}

// The rules apply per path component, so "refs/x.lock/y" fails as "refs/heads/x.lock" does. "@" is
// refused alone or before "{", yet allowed inside a name, as in "a@b".
TEST(IsSymbolicRef, Rules) {
  for (const std::string yes : {"HEAD", "main", "refs/tags/v1.2", "feature-x", "a@b"}) {
    EXPECT_TRUE(IsSymbolicRef(yes)) << yes;
  }
  for (const std::string no :
       {"", "/main", "main/", "a//b", "main.", "a..b", "a@{1}", "@", "refs/.hidden",
        "refs/x.lock/y", "refs/heads/x.lock", "a~1", "a^", "a?"}) {
    EXPECT_FALSE(IsSymbolicRef(no)) << no;
  }
}

// Cmd::Checkout passes a ref with no "--" before it, so it relies on this refusal to keep git from
// reading a ref as an option.
TEST(RefArg, RefusesLeadingDashAndInvalid) {
  for (const std::string bad : {"-main", "--upload-pack=touch /tmp/x", "-", "a b"}) {
    auto got = RefArg(bad)->Validate();
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Is(ErrInvalidRefFormat)) << bad;
    EXPECT_EQ(got.error().Message(), "failed to validate argument: invalid reference format");
  }
  auto ok = RefArg("HEAD~1")->Validate();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->String(), "HEAD~1");
}

class PathArgTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/gitbin-args-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ / "parent");
    std::filesystem::create_directory(dir_ / "parent" / "inside");
    // "out" leads from parent back up to dir_, outside the directory that holds the link.
    std::filesystem::create_directory_symlink(dir_, dir_ / "parent" / "out");
    // A relative target resolves from the link's own directory, so "in" means parent/inside.
    std::filesystem::create_directory_symlink("inside", dir_ / "parent" / "in");
    std::filesystem::create_symlink("/nonexistent-target", dir_ / "parent" / "dangling-out");
  }
  // remove_all deletes symlinks without following them, so "out" pointing back at dir_ causes no
  // loop.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Joining does not normalise, so "parent//inside/." reaches the validator as written. A rel with
  // a leading slash would replace dir_ altogether.
  std::string P(std::string_view rel) const { return (dir_ / rel).string(); }
  std::filesystem::path dir_;
};

TEST_F(PathArgTest, AcceptsAndReturnsTextUnchanged) {
  // The last component need not exist, and a link that stays within its parent is fine. The two
  // bare names resolve against the test's working directory.
  for (const std::string& ok : {P("parent/inside"), P("parent/not-yet"), P("parent/in"),
                                P("parent//inside/."), std::string("."), std::string("new-dir")}) {
    auto got = PathArg(ok)->Validate();
    ASSERT_TRUE(got) << ok << ": " << got.error().Message();
    EXPECT_EQ(got->String(), ok);
  }
}

TEST_F(PathArgTest, Refuses) {
  struct Case {
    std::string in, message;
  };
  // A link is judged by where it points even if the target does not exist, hence the refusal of
  // "dangling-out".
  const Case cases[] = {
      {"-o/x", "invalid path format: leading_dash"},
      {P("parent/*"), "invalid path format: shell_metachar"},
      {P("parent/~x"), "invalid path format: shell_metachar"},
      {P("parent/a;b"), "invalid path format: shell_metachar"},
      {P("parent/out"), "invalid path format: traversal"},
      {P("parent/dangling-out"), "invalid path format: traversal"},
      {"/", "invalid path format: traversal"},
  };
  for (const auto& c : cases) {
    auto got = PathArg(c.in)->Validate();
    ASSERT_FALSE(got) << c.in;
    EXPECT_TRUE(got.error().Is(ErrInvalidPathFormat)) << c.in;
    EXPECT_EQ(got.error().Message(), c.message) << c.in;
  }
  auto missing = PathArg(P("no-such-parent/x"))->Validate();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrInvalidPathFormat));
  // Only the prefix is compared, because what follows depends on the random directory name and the
  // system's error text.
  EXPECT_TRUE(missing.error().Message().starts_with(
      "invalid path format: failed to open parent directory: open "))
      << missing.error().Message();
}

TEST(ValidateArguments, FirstFailureWinsElseOrderKept) {
  // Both arguments are invalid, so the message shows which one was reported: the first in the
  // list.
  auto bad = ValidateArguments({UrlArg("file:///x"), RefArg("-bad")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported or dangerous protocol: file");
  auto ok = ValidateArguments({UrlArg(" https://h/r "), RefArg("main")});
  ASSERT_TRUE(ok);
  // Order matters to callers: Fetch and Clone append these texts as positional arguments, URL
  // first.
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].String(), "https://h/r");
  EXPECT_EQ((*ok)[1].String(), "main");
}

// The length picks the format: 40 digits give SHA1 and 64 give SHA256. Upper-case input comes back
// in lower case.
TEST(NewHash, DecodesHex) {
  auto upper = NewHash("ABCDEF0123456789ABCDEF0123456789ABCDEF01");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->String(), "abcdef0123456789abcdef0123456789abcdef01");
  EXPECT_EQ(upper->Format(), ObjectFormat::SHA1);
  auto sha256 = NewHash(std::string(64, 'A'));
  ASSERT_TRUE(sha256);
  EXPECT_EQ(sha256->Format(), ObjectFormat::SHA256);
  // An empty string is a valid empty hash, not an error.
  auto empty = NewHash("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->String(), "");
  // "xyz0" has an even length but non-hex digits; "abc" is all hex but has an odd length, so its
  // last digit fills no byte. ParseRemoteReferences skips listing lines whose hash fails like
  // this.
  EXPECT_FALSE(NewHash("xyz0"));
  EXPECT_FALSE(NewHash("abc"));
}

}  // namespace
}  // namespace zvk::gitbin
