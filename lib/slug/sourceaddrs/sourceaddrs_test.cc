/*
 * Exercises source addresses from text to value and back: tables of addresses go through
 * ParseSource or ParseFinalSource, and each row fixes the kind, the printed form or the exact
 * error text. Printed forms are parsed again and compared as values, so parser, String and
 * operator== are held to agree with each other. Further tests cover the sub-path helpers in the
 * internal namespace, joining relative addresses, hashing, and inputs of about a megabyte.
 * Expected hosts are read from the build settings, so the tables hold for whichever hosts are
 * configured. Error messages are compared whole, so changing a parser's wording means changing the
 * rows here too.
 */
#include "lib/slug/sourceaddrs/sourceaddrs.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "buildsettings/buildsettings.h"
#include "lib/base/gofmt.h"
#include "lib/slug/sourceaddrs/internal.h"

namespace zvk::sourceaddrs {
namespace {

// The configured hosts are read through these helpers instead of being spelled out in the tables.
// Returning std::string lets a row join a host to a path with +, which a string_view would not
// allow.
std::string Def() { return std::string(buildsettings::kDefaultRegistryHost); }
std::string C1() { return std::string(buildsettings::kCodeHost1); }
std::string C2() { return std::string(buildsettings::kCodeHost2); }

// The innermost message for a bad sub-path. normalizeSubpath returns it bare, while the address
// parsers put "invalid sub-path: " and their own prefix in front, so expected texts below are
// built around this one constant.
constexpr std::string_view kSubPathRule =
    "must be slash-separated relative path without any .. or . segments";

// Indexes the names by the variant's position, so the array must keep the order of the
// alternatives in Source: local, remote, registry, component. Reordering the variant without the
// array would still compile and give wrong kinds.
std::string KindOf(const Source& s) {
  static const char* kNames[] = {"local", "remote", "registry", "component"};
  return kNames[s.index()];
}
// The same lookup for FinalSource, whose order must match too. The "@" marks the versioned kinds,
// so a row cannot mistake a final registry address for an unversioned one.
std::string KindOf(const FinalSource& s) {
  static const char* kNames[] = {"local", "remote", "registry@", "component@"};
  return kNames[s.index()];
}

// The messages along an error's chain of first causes, outermost first.
std::vector<std::string> Chain(const Error& e) {
  // Message texts are collected by value while the walk follows borrowed Cause pointers, which end
  // in null at the root cause. An error without a cause gives a single element.
  std::vector<std::string> out;
  for (const Error* p = &e; p != nullptr; p = p->Cause()) out.push_back(p->Message());
  return out;
}

// Each row is parsed, printed, parsed again and compared, which holds the header's promise that a
// printed address reads back as an equal value.
TEST(ParseSource, KindsAndTextForms) {
  struct Case {
    std::string given, kind, printed;  // printed empty: the same as given
  };
  // The rows show what printing settles. The default registry host is written out, and a host is
  // lower-cased and loses port 443 but keeps 8443. Source type and scheme are lower-cased. An
  // archive argument of "tar.gz" becomes "tgz", and query arguments come out sorted by name, so
  // "z=1&archive=tgz" prints as "archive=tgz&z=1". Without a leading "./", "modules/x" is a
  // two-part component address, not a local path.
  for (const Case& c : std::vector<Case>{
           {"./", "local", ""},
           {"../", "local", ""},
           {"./a/b", "local", ""},
           {"../../a", "local", ""},
           {"ns/name/system", "registry", Def() + "/ns/name/system"},
           {"ns/name/system//a/b", "registry", Def() + "/ns/name/system//a/b"},
           {"Reg.Test:443/ns/name/sys", "registry", "reg.test/ns/name/sys"},
           {"bücher.test:8443/ns/name/sys", "registry", ""},
           {"ns/name", "component", Def() + "/ns/name"},
           {"modules/x", "component", Def() + "/modules/x"},
           {"app.test/ns/name//sub", "component", ""},
           {C1() + "/org/repo", "remote", "git::https://" + C1() + "/org/repo.git"},
           {C1() + "/org/repo.git/sub/dir?ref=main", "remote",
            "git::https://" + C1() + "/org/repo.git//sub/dir?ref=main"},
           {C1() + "/org/legit?", "remote", "git::https://" + C1() + "/org/legit"},
           {C2() + "/org/repo", "remote", "git::https://" + C2() + "/org/repo.git"},
           {C2() + "/org/repo/sub", "registry", ""},  // a module address is tried first
           {"git::https://host.test/repo.git//sub?ref=stable", "remote", ""},
           {"git::ssh://host.test/repo.git", "remote", ""},
           {"GIT::HTTPS://host.test/repo.git", "remote", "git::https://host.test/repo.git"},
           {"https://host.test/pkg.tar.gz//x", "remote", ""},
           {"https://host.test/pkg.tgz", "remote", ""},
           {"http::https://host.test/pkg.tgz", "remote", ""},
           {"https://host.test/download?archive=tar.gz", "remote",
            "https://host.test/download?archive=tgz"},
           {"https://host.test/download?z=1&archive=tgz", "remote",
            "https://host.test/download?archive=tgz&z=1"},
           {"https://host.test/a%2Fb.tgz//sub dir/ü", "remote", ""},
           {"git::https:////sub", "remote", ""},  // no host: the sub-path stays a sub-path
           {"https:pkg//sub?archive=tgz", "remote", ""},
       }) {
    // Adds the row's address to any failure message in this pass, since the line number alone
    // would not tell which row failed.
    SCOPED_TRACE(c.given);
    Result<Source> got = ParseSource(c.given);
    // A fatal check, because the lines below dereference the result. It leaves the whole test, so
    // later rows do not run after such a failure. The streamed error() is evaluated only when the
    // check fails, that is, when there is an error to read.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(KindOf(*got), c.kind);
    std::string printed = String(*got);
    EXPECT_EQ(printed, c.printed.empty() ? c.given : c.printed);
    Result<Source> again = ParseSource(printed);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(*again, *got);
    // Only the two registry kinds leave a version to be chosen. A remote address pins its content
    // in its own URL, for example with "ref", and a local one follows its package.
    EXPECT_EQ(SupportsVersionConstraints(*got), c.kind == "registry" || c.kind == "component");
  }
  // Shows how the text is split up. The sub-path is taken out from between the URL's path and its
  // query, so the package URL keeps "?ref=stable" directly after "repo.git" and "sub" is held
  // apart from it.
  Result<Source> git = ParseSource("git::https://host.test/repo.git//sub?ref=stable");
  const RemoteSource& r = std::get<RemoteSource>(*git);
  EXPECT_EQ(r.Package().SourceType(), "git");
  EXPECT_EQ(r.Package().URL().String(), "https://host.test/repo.git?ref=stable");
  EXPECT_EQ(r.SubPath(), "sub");
}

// Fixes the exact message for addresses that must not parse. Since the kind is decided before the
// error is worded, the prefix of a message also shows which parser had the last word.
TEST(ParseSource, Refusals) {
  // Builds the wrapper put around a remote parser's error. The address goes through Quote, so a
  // backslash or an invalid byte such as \xff appears escaped in the expected text.
  auto remote = [](std::string_view given, std::string_view cause) {
    return "invalid remote source address " + Quote(given) + ": " + std::string(cause);
  };
  // This message names the code host and its address from the build settings, so it has to be put
  // together at run time like the hosts above.
  const std::string shorthand = std::string(buildsettings::kCodeHost1Name) +
                                " shorthand addresses must start with " + C1() +
                                "/organization/repository";
  struct Case {
    std::string given, error;
  };
  // Spaces at either end are refused before any kind is tried, including the non-breaking U+00A0
  // and the wide U+3000. Local paths are not tidied up: "./a/../b" is refused and the message
  // offers "./b". The archive suffix is compared with case, so "PKG.TGZ" fails. An "archive"
  // argument that is present but empty fails like a wrong one, and giving it twice fails even when
  // both values are "tgz".
  for (
      const Case& c : std::vector<Case>{
          {" ./x", "source address must not have leading or trailing spaces"},
          {"./x ", "source address must not have leading or trailing spaces"},
          {"./x\u00a0", "source address must not have leading or trailing spaces"},
          {"\u3000./x", "source address must not have leading or trailing spaces"},
          {"", "a valid source address is required"},
          {".",
           R"(invalid local source address ".": relative path must be written in canonical form "./")"},
          {"./a/",
           R"(invalid local source address "./a/": relative path must be written in canonical form "./a")"},
          {"./a/../b",
           R"(invalid local source address "./a/../b": relative path must be written in canonical form "./b")"},
          {"./../a",
           R"(invalid local source address "./../a": relative path must be written in canonical form "../a")"},
          {"./a:b",
           R"(invalid local source address "./a:b": must be a relative path using forward-slash separators between segments, like in a relative URL)"},
          {".\\a", remote(".\\a", "must contain an absolute URL with a scheme")},
          {"host.test/x.tgz",
           remote("host.test/x.tgz", "must contain an absolute URL with a scheme")},
          {C1() + "/org", remote(C1() + "/org", shorthand)},
          {"ssh://user@repohost.test/repo.git",
           remote("ssh://user@repohost.test/repo.git",
                  "must not use username or password in URL portion")},
          {"ftp://host.test/x", remote("ftp://host.test/x", R"(unsupported URL scheme "ftp")")},
          {"foo::https://host.test/x",
           remote("foo::https://host.test/x", R"(unsupported package source type "foo")")},
          {"https::https://host.test/pkg.tgz",
           remote("https::https://host.test/pkg.tgz",
                  R"(don't specify redundant "https" source type for "https" URL)")},
          {"git::https://host.test/repo.git//a/../b",
           remote("git::https://host.test/repo.git//a/../b",
                  "invalid sub-path: " + std::string(kSubPathRule))},
          {"git::https://host.test/repo.git?ref=a&ref=b",
           remote("git::https://host.test/repo.git?ref=a&ref=b",
                  "a Git repository URL's query string may include only one 'ref' argument")},
          {"git::https://host.test/repo.git?depth=1",
           remote("git::https://host.test/repo.git?depth=1",
                  "a Git repository URL's query string may include only the argument 'ref'")},
          {"git::http://host.test/repo.git",
           remote("git::http://host.test/repo.git",
                  "a Git repository URL must use either the https or ssh scheme")},
          {"git::https://host.test/repo.git?ref=%zz",
           remote(
               "git::https://host.test/repo.git?ref=%zz",
               R"(invalid URL query string syntax in "https://host.test/repo.git?ref=%zz": invalid URL escape "%zz")")},
          {"git::https://host.test/r.git?a=1;b=2",
           remote(
               "git::https://host.test/r.git?a=1;b=2",
               R"(invalid URL query string syntax in "https://host.test/r.git?a=1;b=2": invalid semicolon separator in query)")},
          {"https://host.test/pkg.zip",
           remote("https://host.test/pkg.zip",
                  "a HTTPS URL's path must end with either .tar.gz or .tgz")},
          {"https://host.test/PKG.TGZ",
           remote("https://host.test/PKG.TGZ",
                  "a HTTPS URL's path must end with either .tar.gz or .tgz")},
          {"https://host.test/d?archive=zip",
           remote("https://host.test/d?archive=zip",
                  "the special 'archive' query string argument must be set to 'tgz' if present")},
          {"https://host.test/d?archive=",
           remote("https://host.test/d?archive=",
                  "the special 'archive' query string argument must be set to 'tgz' if present")},
          {"https://host.test/d?archive=tgz&archive=tgz",
           remote("https://host.test/d?archive=tgz&archive=tgz",
                  "a HTTPS URL's query string may include only one 'archive' argument")},
          {"https://host.test/pkg.tgz?checksum=x",
           remote("https://host.test/pkg.tgz?checksum=x",
                  "a HTTPS URL's query string must not include 'checksum' argument")},
          {"http://host.test/pkg.tgz",
           remote("http://host.test/pkg.tgz",
                  "source package addresses may not use unencrypted HTTP")},
          {"git::https://host.test/r.git//\xff",
           remote("git::https://host.test/r.git//\xff",
                  "invalid sub-path: " + std::string(kSubPathRule))},
          // Refused by both registry parsers, so taken for a remote address.
          {"ns/name/system//../x",
           remote("ns/name/system//../x", "invalid sub-path: " + std::string(kSubPathRule))},
          {"ns/name/system//a/..",
           "invalid module registry source address \"ns/name/system//a/..\": invalid sub-path: " +
               std::string(kSubPathRule)},
          {"ns/name//.",
           "invalid component registry source address \"ns/name//.\": invalid sub-path: " +
               std::string(kSubPathRule)},
      }) {
    SCOPED_TRACE(c.given);
    Result<Source> got = ParseSource(c.given);
    // The streamed String(*got) runs only if parsing unexpectedly succeeded, so dereferencing the
    // result there is valid and shows what the text was taken for.
    ASSERT_FALSE(got.has_value()) << String(*got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // The kind parser's error stays reachable as the cause.
  Result<Source> bad = ParseSource("git::https://host.test/repo.git//a/../b");
  // Three levels are expected: the message naming the address, the "invalid sub-path" step, and
  // the bare rule. Callers can therefore reach the root reason through Cause without cutting up
  // the outer text.
  EXPECT_EQ(Chain(bad.error()),
            (std::vector<std::string>{bad.error().Message(),
                                      "invalid sub-path: " + std::string(kSubPathRule),
                                      std::string(kSubPathRule)}));
}

// The package parsers accept the same text as the source parsers but refuse a sub-path, because a
// package value has no place to keep one.
TEST(Parsers, PackagesRefuseSubPaths) {
  EXPECT_EQ(ParseRemotePackage("https://host.test/x.tgz//a").error().Message(),
            "remote package address may not have a sub-path");
  EXPECT_EQ(ParseRegistryPackage("ns/name/sys//a").error().Message(),
            "registry module package address may not have a sub-path");
  EXPECT_EQ(ParseComponentPackage("ns/name//a").error().Message(),
            "registry component package address may not have a sub-path");
  EXPECT_EQ(ParseRemotePackage("https://host.test/x.tgz")->String(), "https://host.test/x.tgz");
  // ForDisplay differs from String in leaving out the default registry host: "ns/name" stays as it
  // was given, while another host such as "reg.test" is shown.
  EXPECT_EQ(ParseRegistryPackage("reg.test/ns/name/sys")->ForDisplay(), "reg.test/ns/name/sys");
  EXPECT_EQ(ParseComponentPackage("ns/name")->ForDisplay(), "ns/name");
  // Called directly, ParseLocalSource returns the bare reason without the "invalid local source
  // address" prefix that ParseSource adds. ParseSource does not treat ".\a" as local at all, since
  // it lacks "./", and reports it as a remote address instead.
  EXPECT_EQ(ParseLocalSource(".\\a").error().Message(),
            "must be a relative path using forward-slash separators between segments, like in a "
            "relative URL");
  EXPECT_EQ(ParseLocalSource("a").error().Message(),
            "must start with either ./ or ../ to indicate a local path");
}

// Checks the string helpers behind sub-paths on their own, where the cases are easier to see than
// through whole addresses.
TEST(SubPaths, NormaliseJoinTrimAndSplit) {
  struct Norm {
    std::string_view given;
    bool ok;
  };
  // normalizeSubpath hands back a valid path unchanged or refuses it; it does not repair one, so
  // "a/./b" is an error and not "a/b". The empty path is valid and stands for the package root.
  // Spaces and non-ASCII letters pass, but a cut-off UTF-8 sequence such as "a/\xc3" does not.
  for (const Norm& c : std::initializer_list<Norm>{{"", true},
                                                   {"a/b", true},
                                                   {"a b/ü", true},
                                                   {".", false},
                                                   {"./a", false},
                                                   {"a/./b", false},
                                                   {"a//b", false},
                                                   {"/a", false},
                                                   {"a/", false},
                                                   {"../a", false},
                                                   {"a/\xc3", false}}) {
    SCOPED_TRACE(c.given);
    Result<std::string> got = internal::normalizeSubpath(c.given);
    if (c.ok) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.given);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), kSubPathRule);
    }
  }
  // An empty `error` marks success. `want` cannot serve for that, because an empty sub-path is a
  // correct result: "a" joined with "../" is the package root.
  struct Join {
    std::string_view sub, rel, want, error;
  };
  // The base counts as a directory, so "a/b" with "../c" drops "b" and gives "a/c". From "a",
  // "../.." first reaches the root and then steps above it, which is refused. Unlike
  // normalizeSubpath, the join accepts a trailing slash and drops it: "./b/" under "a" gives
  // "a/b".
  for (const Join& c : std::initializer_list<Join>{
           {"a/b", "../c", "a/c", ""},
           {"a", "../", "", ""},
           {"", "./", "", ""},
           {"a", "./b/", "a/b", ""},
           {"a", "../..", "",
            "relative path ../.. traverses up too many levels from source path a"},
           {"", "../x", "", "relative path ../x traverses up too many levels from source path "},
       }) {
    SCOPED_TRACE(fmt::format("{} + {}", c.sub, c.rel));
    Result<std::string> got = internal::joinSubPath(c.sub, c.rel);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // Joins the parts with "/" and drops an empty part in front. Empty parts in the middle or at the
  // end are kept, giving "a//b" and "a/", both of which normalizeSubpath refuses. A doubled slash
  // inside a sub-path is thus reported and not silently merged.
  EXPECT_EQ(internal::trimSubpath({"", "a", "b"}), "a/b");
  EXPECT_EQ(internal::trimSubpath({"a", "", "b"}), "a//b");
  EXPECT_EQ(internal::trimSubpath({"a", ""}), "a/");
  EXPECT_EQ(internal::trimSubpath({}), "");
  // A shorthand written with "//" before its sub-path and one written with "/" agree.
  EXPECT_EQ(*ParseSource(C1() + "/org/repo//sub"), *ParseSource(C1() + "/org/repo/sub"));
  // Only the separator straight after the repository may be doubled; a later "//" leaves an empty
  // segment, which is not allowed.
  EXPECT_FALSE(ParseSource(C1() + "/org/repo/a//b").has_value());
}

// The same round trip for addresses with a settled version. The version stands after the package
// and before "//", so the sub-path follows it in both the given and the printed form.
TEST(ParseFinalSource, KindsAndTextForms) {
  struct Case {
    std::string given, kind, printed, version, sub;
  };
  // A short version is filled up, so "1.2" prints as "1.2.0", while a pre-release and build part
  // such as "-beta.1+b5" is kept as written. The `version` and `sub` columns are compared only for
  // the two versioned kinds.
  for (const Case& c : std::vector<Case>{
           {"ns/name/sys@1.2.3", "registry@", Def() + "/ns/name/sys@1.2.3", "1.2.3", ""},
           {"ns/name/sys@1.2", "registry@", Def() + "/ns/name/sys@1.2.0", "1.2.0", ""},
           {"ns/name/sys@1.2.3//modules/x", "registry@", Def() + "/ns/name/sys@1.2.3//modules/x",
            "1.2.3", "modules/x"},
           {"bücher.test:8443/ns/name/sys@2.0.0-beta.1+b5", "registry@", "", "2.0.0-beta.1+b5", ""},
           {"ns/name@1.0.0", "component@", Def() + "/ns/name@1.0.0", "1.0.0", ""},
           {"app.test/ns/name@2.0.0-beta.1//x", "component@", "", "2.0.0-beta.1", "x"},
           {"./a", "local", "", "", ""},
           {"git::https://host.test/r.git//x?ref=v1", "remote", "", "", "x"},
       }) {
    SCOPED_TRACE(c.given);
    Result<FinalSource> got = ParseFinalSource(c.given);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(KindOf(*got), c.kind);
    std::string printed = String(*got);
    EXPECT_EQ(printed, c.printed.empty() ? c.given : c.printed);
    Result<FinalSource> again = ParseFinalSource(printed);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(*again, *got);
    // The lambda is compiled once for each alternative. The branch must be `if constexpr`, because
    // LocalSource and RemoteSource have no SelectedVersion and an ordinary `if` would not compile
    // for them.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, RegistrySourceFinal> ||
                        std::is_same_v<T, ComponentSourceFinal>) {
            EXPECT_EQ(v.SelectedVersion().String(), c.version);
            EXPECT_EQ(v.SubPath(), c.sub);
          }
        },
        *got);
  }
}

// Checks the messages along the chain of causes and not just the outermost one, since a version
// error passes through several wrapping steps.
TEST(ParseFinalSource, Refusals) {
  // Starts with ": " so that it can be appended to the quoted address. Skipping those two
  // characters with substr(2) gives the text of the cause itself.
  const std::string remote_no_scheme = ": must contain an absolute URL with a scheme";
  struct Case {
    std::string given;
    std::vector<std::string> chain;  // the messages along the chain of causes
  };
  for (
      const Case& c : std::vector<Case>{
          {"", {"a valid source address is required"}},
          {"ns/name/sys@1 ", {"source address must not have leading or trailing spaces"}},
          {".",
           {R"(invalid local source address ".": relative path must be written in canonical form "./")",
            R"(relative path must be written in canonical form "./")"}},
          {"ns/name/sys//modules/x@1.2.3",
           {"invalid module registry source address \"ns/name/sys//modules/x@1.2.3\": invalid "
            "registry source: invalid sub-path: " +
                std::string(kSubPathRule),
            "invalid registry source: invalid sub-path: " + std::string(kSubPathRule),
            "invalid sub-path: " + std::string(kSubPathRule), std::string(kSubPathRule)}},
          {"ns/name/sys@>=1.2",
           {R"(invalid module registry source address "ns/name/sys@>=1.2": invalid version: malformed version ">=1.2": expected one to three dot-separated decimal numbers)",
            R"(invalid version: malformed version ">=1.2": expected one to three dot-separated decimal numbers)",
            R"(malformed version ">=1.2": expected one to three dot-separated decimal numbers)"}},
          {"ns/name/sys@v1.2.3",
           {R"(invalid module registry source address "ns/name/sys@v1.2.3": invalid version: malformed version "v1.2.3": a "v" prefix is not allowed)",
            R"(invalid version: malformed version "v1.2.3": a "v" prefix is not allowed)",
            R"(malformed version "v1.2.3": a "v" prefix is not allowed)"}},
          {"ns/name@1.0.0.0",
           {R"(invalid component registry source address "ns/name@1.0.0.0": invalid version: malformed version "1.0.0.0": more than three version numbers)",
            R"(invalid version: malformed version "1.0.0.0": more than three version numbers)",
            R"(malformed version "1.0.0.0": more than three version numbers)"}},
          {"ns/name/sys",
           {R"(invalid remote source address "ns/name/sys")" + remote_no_scheme,
            remote_no_scheme.substr(2)}},
          {"app.test:8443/ns/name@1.0.0",
           {R"(invalid remote source address "app.test:8443/ns/name@1.0.0": unsupported URL scheme "app.test")"}},
          {"bücher.test/ns/name@1.0.0",
           {R"(invalid remote source address "bücher.test/ns/name@1.0.0")" + remote_no_scheme}},
      }) {
    SCOPED_TRACE(c.given);
    Result<FinalSource> got = ParseFinalSource(c.given);
    ASSERT_FALSE(got.has_value()) << String(*got);
    std::vector<std::string> chain = Chain(got.error());
    // A row may list only the first messages of a chain, so the real chain is cut to that length.
    // Taking the smaller size keeps resize from adding empty strings; a real chain that is too
    // short stays short and fails the comparison.
    chain.resize(std::min(chain.size(), c.chain.size()));
    EXPECT_EQ(chain, c.chain);
  }
}

// Unwraps a parsed source as kind T; std::get throws if the address turned out to be another kind.
// ASSERT_TRUE is not possible here, because it returns without a value and this function has to
// return one.
template <class T>
T Get(const Result<Source>& s) {
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return std::get<T>(*s);
}

TEST(ResolveRelativeSource, JoinsLocalPaths) {
  // These shortcuts dereference the result directly, so the texts given to them must be valid
  // addresses. The refusals tested here come from resolving, not from parsing.
  auto src = [](std::string_view text) { return *ParseSource(text); };
  auto final_src = [](std::string_view text) { return *ParseFinalSource(text); };
  struct Case {
    Source a, b;
    std::string want, error;
  };
  const std::string repo = "git::https://host.test/repo.git";
  // Inside a package the join may not climb above the root, but between local paths it may: "../a"
  // with "../../b" drops "a", climbs once more and gives "../../b". The rest of the base address
  // is carried over, so "?ref=v1" stays behind the new sub-path. When the base has no sub-path,
  // the refusal's message ends in a space, because the empty path is printed last.
  for (const Case& c : std::vector<Case>{
           {src(repo + "//stacks/app"), src("../modules/x"), repo + "//stacks/modules/x", ""},
           {src(repo + "//stacks/app"), src("./"), repo + "//stacks/app", ""},
           {src(repo), src("./"), repo, ""},
           {src(repo + "?ref=v1"), src("./a"), repo + "//a?ref=v1", ""},
           {src(repo), src("../x"), "",
            "invalid traversal from " + repo +
                ": relative path ../x traverses up too many levels from source path "},
           {src(repo), src("ns/name/sys"), Def() + "/ns/name/sys", ""},
           {src("./a"), src("../b"), "./b", ""},
           {src("../a"), src("../../b"), "../../b", ""},
           {src("./a"), src("../"), "./", ""},
           {src("../a"), src("../"), "../", ""},
           {src("ns/name/sys//a"), src("../b"), Def() + "/ns/name/sys//b", ""},
           {src("ns/name"), src("./c"), Def() + "/ns/name//c", ""},
           {src("ns/name//x"), src("../.."), "",
            "invalid traversal from " + Def() +
                "/ns/name//x: relative path ../.. traverses up too many levels from source path x"},
       }) {
    SCOPED_TRACE(String(c.a) + " + " + String(c.b));
    Result<Source> got = ResolveRelativeSource(c.a, c.b);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(String(*got), c.want);
      // Parsing the expected text and comparing values shows that the joined address equals one
      // written by hand, which matching text alone would not prove.
      Result<Source> again = ParseSource(c.want);
      ASSERT_TRUE(again.has_value()) << again.error().Message();
      EXPECT_EQ(*again, *got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      // The text of the join error is already part of the message; this makes sure the error
      // itself also stays reachable as the cause.
      ASSERT_NE(got.error().Cause(), nullptr);
    }
  }

  // With final addresses the selected version belongs to the base and survives the join:
  // "@1.0.0//x" with "./y" gives "@1.0.0//x/y". The refusal likewise names the base with its
  // version.
  Result<FinalSource> f =
      ResolveRelativeFinalSource(final_src("ns/name/sys@1.0.0//x"), final_src("./y"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(String(*f), Def() + "/ns/name/sys@1.0.0//x/y");
  f = ResolveRelativeFinalSource(final_src("ns/name@1.0.0"), final_src("../y"));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(
      f.error().Message(),
      "invalid traversal from " + Def() +
          "/ns/name@1.0.0: relative path ../y traverses up too many levels from source path ");
  f = ResolveRelativeFinalSource(final_src("./a/b"), final_src("../c"));
  EXPECT_EQ(String(*f), "./a/c");
  // An address that is not local does not depend on where it was mentioned, so the base "./a" has
  // no effect on the result.
  f = ResolveRelativeFinalSource(final_src("./a"), final_src("ns/n/s@1.0.0"));
  EXPECT_EQ(String(*f), Def() + "/ns/n/s@1.0.0");
}

TEST(FinalSources, FilenamesAndRealAddresses) {
  struct Case {
    std::string given, want;
  };
  for (const Case& c : std::vector<Case>{{"./stacks/app.vsk", "app.vsk"},
                                         {"./", "."},
                                         {"../", ".."},
                                         {"https://host.test/x.tgz", "."},
                                         {"https://host.test/x.tgz//a/b.vsk", "b.vsk"},
                                         {"ns/name/sys@1.0.0//m/main.vsk", "main.vsk"},
                                         {"ns/name@1.0.0", "."}}) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(FinalSourceFilename(*ParseFinalSource(c.given)), c.want);
  }

  // FinalSourceAddr puts the sub-path of the real address in front of the one asked for, so "pkg"
  // and "x" give "pkg/x". If either is empty the other is used alone, without a stray slash; with
  // no sub-path asked for, the result equals the real address.
  RegistrySource reg = Get<RegistrySource>(ParseSource("ns/name/sys//x"));
  RegistrySource reg_root = Get<RegistrySource>(ParseSource("ns/name/sys"));
  RemoteSource real = Get<RemoteSource>(ParseSource("https://host.test/p.tgz//pkg"));
  RemoteSource real_root = Get<RemoteSource>(ParseSource("https://host.test/p.tgz"));
  EXPECT_EQ(reg.FinalSourceAddr(real).SubPath(), "pkg/x");
  EXPECT_EQ(reg_root.FinalSourceAddr(real), real);
  EXPECT_EQ(reg.FinalSourceAddr(real_root).SubPath(), "x");
  // The version does not enter into the location: the final source gives the same place as its
  // unversioned form, so the caller must pass the real address that belongs to the selected
  // version.
  RegistrySourceFinal fin = reg.Versioned(*semver::ParseVersion("1.0.0"));
  EXPECT_EQ(fin.FinalSourceAddr(real).String(), "https://host.test/p.tgz//pkg/x");
  ComponentSource comp = Get<ComponentSource>(ParseSource("ns/name//x"));
  EXPECT_EQ(comp.Versioned(*semver::ParseVersion("1.0")).FinalSourceAddr(real_root).SubPath(), "x");
  EXPECT_EQ(real_root.Package().SourceAddr("a/b").String(), "https://host.test/p.tgz//a/b");
}

// Using the variants as keys needs std::hash for each alternative, and equal values must hash
// alike for duplicates to merge.
TEST(Sources, AreMapKeys) {
  std::unordered_set<Source> sources;
  for (std::string_view text : {"ns/name/sys", "NS/name/sys", "ns/name/sys//a", "ns/name", "./a",
                                "git::https://host.test/r.git", "GIT::https://host.test/r.git"}) {
    sources.insert(*ParseSource(text));
  }
  // Writing the default host out gives the same value as leaving it out, so this insert adds
  // nothing. Of the seven texts before it, "git::" and "GIT::" merge, while "NS/name/sys" stays
  // apart from "ns/name/sys" because names keep their case. That leaves six.
  sources.insert(*ParseSource(Def() + "/ns/name/sys"));
  EXPECT_EQ(sources.size(), 6u);
  std::unordered_set<FinalSource> finals;
  for (std::string_view text :
       {"ns/name/sys@1.0.0", "ns/name/sys@1.0.0+b", "ns/name/sys@1.0", "ns/name@1.0.0"}) {
    finals.insert(*ParseFinalSource(text));
  }
  // "1.0" and "1.0.0" are one version, but "1.0.0+b" is a separate key because build metadata
  // counts in equality here. With the component address that makes three.
  EXPECT_EQ(finals.size(), 3u);
}

// Runs the parsers on very long input. The first address has a sub-path of 100,001 segments and
// must still round-trip unchanged.
TEST(ParseSource, MegabyteAddresses) {
  std::string long_sub = "git::https://host.test/r.git//";
  for (int i = 0; i < 100000; ++i) long_sub += "abcdefghi/";
  // Ends the path with a real segment; with the trailing slash left by the loop it would be
  // refused.
  long_sub += "x";
  Result<Source> got = ParseSource(long_sub);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(String(*got), long_sub);

  // Each text has a run of 1,048,576 equal characters at a different spot: the whole address, only
  // "@" signs, the version number, and slashes after the "@". Both parsers must return an error;
  // its wording is left open.
  for (std::string text :
       {std::string(1 << 20, 'a'), std::string(1 << 20, '@'),
        "ns/name/sys@" + std::string(1 << 20, '1'), "a/b@" + std::string(1 << 20, '/')}) {
    Result<FinalSource> f = ParseFinalSource(text);
    EXPECT_FALSE(f.has_value());
    EXPECT_FALSE(ParseSource(text).has_value());
  }
}

}  // namespace
}  // namespace zvk::sourceaddrs
