#include "lib/url/url.h"

#include <gtest/gtest.h>

#include "lib/base/gofmt.h"

namespace zvk::url {

// Readable failures for URL comparisons.
void PrintTo(const URL& u, std::ostream* os) {
  *os << "{Scheme:" << Quote(u.Scheme) << " Opaque:" << Quote(u.Opaque) << " User:"
      << (u.User
              ? Quote(u.User->Username) + (u.User->PasswordSet ? ":" + Quote(u.User->Password) : "")
              : "nil")
      << " Host:" << Quote(u.Host) << " Path:" << Quote(u.Path) << " RawPath:" << Quote(u.RawPath)
      << " OmitHost:" << u.OmitHost << " ForceQuery:" << u.ForceQuery
      << " RawQuery:" << Quote(u.RawQuery) << " Fragment:" << Quote(u.Fragment)
      << " RawFragment:" << Quote(u.RawFragment) << "}";
}

namespace {

struct ParseCase {
  std::string_view in;
  URL want;
  std::string_view round_trip;  // String() of the result; empty means `in` itself
};

TEST(Parse, FieldsAndCanonicalText) {
  for (const ParseCase& c : std::initializer_list<ParseCase>{
           {"http://www.example.com", {.Scheme = "http", .Host = "www.example.com"}, ""},
           {"http://www.example.com/",
            {.Scheme = "http", .Host = "www.example.com", .Path = "/"},
            ""},
           {"http://www.example.com/file%20one%26two",
            {.Scheme = "http",
            .Host = "www.example.com",
            .Path = "/file one&two",
            .RawPath = "/file%20one%26two"},
            ""},
           {"http://www.example.com/#",
            {.Scheme = "http", .Host = "www.example.com", .Path = "/"},
            "http://www.example.com/"},
           {"ftp://webmaster@www.example.com/",
            {.Scheme = "ftp", .User = User("webmaster"), .Host = "www.example.com", .Path = "/"},
            ""},
           {"ftp://john%20doe@www.example.com/",
            {.Scheme = "ftp", .User = User("john doe"), .Host = "www.example.com", .Path = "/"},
            ""},
           {"http://www.example.com/?",
            {.Scheme = "http", .Host = "www.example.com", .Path = "/", .ForceQuery = true},
            ""},
           {"http://www.example.com/?foo=bar?",
            {.Scheme = "http", .Host = "www.example.com", .Path = "/", .RawQuery = "foo=bar?"},
            ""},
           {"http://www.example.com/a%20b?q=c+d",
            {.Scheme = "http", .Host = "www.example.com", .Path = "/a b", .RawQuery = "q=c+d"},
            ""},
           {"http:www.example.com/?q=go+language",
            {.Scheme = "http", .Opaque = "www.example.com/", .RawQuery = "q=go+language"},
            ""},
           {"mailto:/webmaster@example.org",
            {.Scheme = "mailto", .Path = "/webmaster@example.org", .OmitHost = true},
            ""},
           {"mailto:webmaster@example.org",
            {.Scheme = "mailto", .Opaque = "webmaster@example.org"},
            ""},
           {"MaIlTo:webmaster@example.org",
            {.Scheme = "mailto", .Opaque = "webmaster@example.org"},
            "mailto:webmaster@example.org"},
           {"magnet:?xt=urn:btih:c12f&dn",
            {.Scheme = "magnet", .RawQuery = "xt=urn:btih:c12f&dn"},
            ""},
           {"/foo?query=http://bad", {.Path = "/foo", .RawQuery = "query=http://bad"}, ""},
           {"//foo", {.Host = "foo"}, ""},
           {"//user@foo/path?a=b",
            {.User = User("user"), .Host = "foo", .Path = "/path", .RawQuery = "a=b"},
            ""},
           {"///threeslashes", {.Path = "///threeslashes"}, ""},
           {"http://user:password@example.com",
            {.Scheme = "http", .User = UserPassword("user", "password"), .Host = "example.com"},
            ""},
           {"http://j@ne:password@example.com/p@th?q=@go",
            {.Scheme = "http",
            .User = UserPassword("j@ne", "password"),
            .Host = "example.com",
            .Path = "/p@th",
            .RawQuery = "q=@go"},
            "http://j%40ne:password@example.com/p@th?q=@go"},
           {"http://jane:p@ssword@example.com",
            {.Scheme = "http", .User = UserPassword("jane", "p@ssword"), .Host = "example.com"},
            "http://jane:p%40ssword@example.com"},
           {"http://%3Fam:pa%3Fsword@example.com",
            {.Scheme = "http", .User = UserPassword("?am", "pa?sword"), .Host = "example.com"},
            ""},
           {"http://www.example.com/?q=go+language#foo%26bar",
            {.Scheme = "http",
            .Host = "www.example.com",
            .Path = "/",
            .RawQuery = "q=go+language",
            .Fragment = "foo&bar",
            .RawFragment = "foo%26bar"},
            ""},
           {"http://x/#a%20b!",
            {.Scheme = "http", .Host = "x", .Path = "/", .Fragment = "a b!"},
            ""},
           {"file:///home/adg/rabbits", {.Scheme = "file", .Path = "/home/adg/rabbits"}, ""},
           {"a/b/c", {.Path = "a/b/c"}, ""},
           {"example.com/x", {.Path = "example.com/x"}, ""},
           {"localhost:8080", {.Scheme = "localhost", .Opaque = "8080"}, ""},
           {"*", {.Path = "*"}, ""},
           {"http://[fe80::1]:8080/",
            {.Scheme = "http", .Host = "[fe80::1]:8080", .Path = "/"},
            ""},
           {"http://[fe80::1%25en0]/",
            {.Scheme = "http", .Host = "[fe80::1%en0]", .Path = "/"},
            ""},
           {"http://[fe80::1%25%65%6e%301-._~]/",
            {.Scheme = "http", .Host = "[fe80::1%en01-._~]", .Path = "/"},
            "http://[fe80::1%25en01-._~]/"},
           {"tcp://[2020::2020%25Windows%20Loves%20Spaces]:2020",
            {.Scheme = "tcp", .Host = "[2020::2020%Windows Loves Spaces]:2020"},
            ""},
           {"http://rest.example/foo%2fbar/baz%2Fquux?alt=media",
            {.Scheme = "http",
            .Host = "rest.example",
            .Path = "/foo/bar/baz/quux",
            .RawPath = "/foo%2fbar/baz%2Fquux",
            .RawQuery = "alt=media"},
            ""},
           {"mysql://a,b,c/bar", {.Scheme = "mysql", .Host = "a,b,c", .Path = "/bar"}, ""},
           {"scheme://!$&'()*+,;=hello!:1/path",
            {.Scheme = "scheme", .Host = "!$&'()*+,;=hello!:1", .Path = "/path"},
            ""},
           {"http://host/!$&'()*+,;=:@[hello]",
            {.Scheme = "http",
            .Host = "host",
            .Path = "/!$&'()*+,;=:@[hello]",
            .RawPath = "/!$&'()*+,;=:@[hello]"},
            ""},
           {"http://hello.\xe4\xb8\x96\xe7\x95\x8c.com/foo",
            {.Scheme = "http", .Host = "hello.\xe4\xb8\x96\xe7\x95\x8c.com", .Path = "/foo"},
            "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
           {"http://hello.%e4%b8%96%e7%95%8c.com/foo",
            {.Scheme = "http", .Host = "hello.\xe4\xb8\x96\xe7\x95\x8c.com", .Path = "/foo"},
            "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
           {"http://example.com//foo",
            {.Scheme = "http", .Host = "example.com", .Path = "//foo"},
            ""},
           {"myscheme://authority<\"hi\">/foo",
            {.Scheme = "myscheme", .Host = "authority<\"hi\">", .Path = "/foo"},
            ""},
       }) {
    SCOPED_TRACE(c.in);
    auto got = Parse(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->String(), c.round_trip.empty() ? c.in : c.round_trip);
  }
}

TEST(Parse, ErrorsCarryGoTexts) {
  struct Case {
    std::string_view in, error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {":", R"(parse ":": missing protocol scheme)"},
           {"127.0.0.1:8080",
            R"(parse "127.0.0.1:8080": first path segment in URL cannot contain colon)"},
           {"cache_object:foo/bar",
            R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
           {"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
           {"http://a\nb", R"(parse "http://a\nb": net/url: invalid control character in URL)"},
           {"http://x/\x7f", R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
           {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
           {"http://[::1]a", R"(parse "http://[::1]a": invalid port "a" after host)"},
           {"http://foo:bar/", R"(parse "http://foo:bar/": invalid port ":bar" after host)"},
           {"http://[fe80::1%en0]/", R"(parse "http://[fe80::1%en0]/": invalid URL escape "%en")"},
           {"http://[fe80::1%25%0A]/",
            R"(parse "http://[fe80::1%25%0A]/": invalid URL escape "%0A")"},
           {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")"},
           {"http://us er@x/", R"(parse "http://us er@x/": net/url: invalid userinfo)"},
           {"http://u%zz@x/", R"(parse "http://u%zz@x/": invalid URL escape "%zz")"},
           {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
           {"http://x/%", R"(parse "http://x/%": invalid URL escape "%")"},
           {"http://x/%1", R"(parse "http://x/%1": invalid URL escape "%1")"},
           // Errors before the fragment name only the part before it; fragment errors the whole.
           {"http://x/%zz#f", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
           {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
       }) {
    SCOPED_TRACE(c.in);
    auto got = Parse(c.in);
    ASSERT_FALSE(got.has_value()) << got->String();
    EXPECT_EQ(got.error().Message(), c.error);
  }
  auto err = Parse("http://a b").error();
  const Error* payload = err.As<Error>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->Op, "parse");
  EXPECT_EQ(payload->URL, "http://a b");
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_EQ(err.Cause()->Message(), R"(invalid character " " in host name)");
}

TEST(ParseRequestURI, RequiresAbsoluteURLOrPath) {
  auto u = ParseRequestURI("//x/y?a#b");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, (URL{.Path = "//x/y", .RawQuery = "a#b"}));
  u = ParseRequestURI("http://h/p");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Host, "h");
  EXPECT_EQ(ParseRequestURI("*")->Path, "*");
  EXPECT_EQ(ParseRequestURI("").error().Message(), R"(parse "": empty url)");
  EXPECT_EQ(ParseRequestURI("a/b").error().Message(), R"(parse "a/b": invalid URI for request)");
}

TEST(URL, StringOfBuiltURLs) {
  struct Case {
    URL u;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{.Path = "this:that"}, "./this:that"},
           {{.Path = "a/b:c"}, "a/b:c"},
           {{.Scheme = "http", .Host = "h", .Path = "p"}, "http://h/p"},
           {{.Scheme = "http", .Host = "h", .Path = "/a b?c"}, "http://h/a%20b%3Fc"},
           // RawPath is used only while it still encodes Path.
           {{.Scheme = "http", .Host = "h", .Path = "/a/b", .RawPath = "/a%2Fb"}, "http://h/a%2Fb"},
           {{.Scheme = "http", .Host = "h", .Path = "/a/b", .RawPath = "/a%2Fc"}, "http://h/a/b"},
           {{.Scheme = "file", .Path = "/x"}, "file:///x"},
           {{.Scheme = "http", .User = UserPassword("a:b", "c@d/e"), .Host = "h"},
            "http://a%3Ab:c%40d%2Fe@h"},
       }) {
    EXPECT_EQ(c.u.String(), c.want);
  }
}

TEST(URL, RedactedHidesOnlyThePassword) {
  struct Pair {
    std::string_view in, want;
  };
  for (const Pair& c : std::initializer_list<Pair>{
           {"http://user:password@host.tld/p?q=1", "http://user:xxxxx@host.tld/p?q=1"},
           {"http://user@host.tld", "http://user@host.tld"},
           {"http://host.tld", "http://host.tld"},
           {"http://:password@host.tld", "http://:xxxxx@host.tld"},
           {"http://user:@host.tld", "http://user:xxxxx@host.tld"},
       }) {
    EXPECT_EQ(Parse(c.in)->Redacted(), c.want) << c.in;
  }
  URL u{.Scheme = "http",
        .User = UserPassword("user", "password"),
        .Host = "host.tld",
        .Path = "this:that"};
  EXPECT_EQ(u.Redacted(), "http://user:xxxxx@host.tld/this:that");
  EXPECT_EQ(u.User->Password, "password");  // the original is untouched
}

TEST(StripForLog, DropsUserInfoQueryAndFragment) {
  struct Pair {
    std::string_view in, want;
  };
  for (const Pair& c : std::initializer_list<Pair>{
           {"https://user:pass@example.com/p/a?X-Sig=abc#frag", "https://example.com/p/a"},
           {"https://example.com:8443/a%20b?sig=1", "https://example.com:8443/a%20b"},
           {"example.com/x?sig=1", "example.com/x"},
           {"localhost:8080", "localhost:8080"},
           {"user:secret@example.com/path", "example.com/path"},
           // A forced protocol stays before the address it forces.
           {"git::https://u:p@h.test/r.git//sub?ref=main&X-Sig=s",
            "git::https://h.test/r.git//sub"},
           {"s3::https://u:p@b.test/k.zip?sig=s", "s3::https://b.test/k.zip"},
           {"git::ssh://git:p@h.test/r.git", "git::ssh://h.test/r.git"},
           {"user::secret@example.com/path", "example.com/path"},
           // Texts that do not parse are cut by hand.
           {"http://u:p@a b/x?token=t", "http://a b/x"},
           {"https://u:p@[::1/x?y", "https://[::1/x"},
           {"u:p@1.2.3.4:80:x/y#t", "1.2.3.4:80:x/y"},
       }) {
    EXPECT_EQ(StripForLog(c.in), c.want) << c.in;
  }
}

// Every URL form of a text loses its user information and query: plain, forced protocol,
// "//subdir" before or after the query, several in one text, quoted, and in a log line.
TEST(RedactText, RemovesUserInfoAndQueryOfEveryForm) {
  struct Pair {
    std::string_view in, want;
  };
  for (const Pair& c : std::initializer_list<Pair>{
           {"no url here", "no url here"},
           {"fetch https://user:SECRET@host.test/r.git failed",
            "fetch https://host.test/r.git failed"},
           {"git::https://user:SECRET@host.test/r.git//sub?ref=main&X-Sig=SECRET",
            "git::https://host.test/r.git//sub"},
           {"Error installing https://host.test/stack.tar.gz?X-Sig=SECRET//stack: no.",
            "Error installing https://host.test/stack.tar.gz//stack: no."},
           {"Error installing https://host.test/s.tar.gz?X-Sig=SECRET//stack?x=SECRET.",
            "Error installing https://host.test/s.tar.gz//stack."},
           {R"(source "git::ssh://git:SECRET@host.test/r.git?ref=v1" and )"
            R"("s3::https://u:SECRET@b.test/k.zip?sig=SECRET#SECRET")",
            R"(source "git::ssh://host.test/r.git" and "s3::https://b.test/k.zip")"},
           {"url=http://[::1]:8080/p?token=SECRET msg=x", "url=http://[::1]:8080/p msg=x"},
           {"(see https://host.test/a?b=SECRET), then", "(see https://host.test/a), then"},
           {R"({"msg":"GET \"https://h.test/a?ref=main\u0026X-Sig=SECRET\": no"})",
            R"({"msg":"GET \"https://h.test/a\": no"})"},
           {"a://", "a://"},
           {"://x?y=1", "://x?y=1"},
       }) {
    EXPECT_EQ(RedactText(c.in), c.want) << c.in;
  }
}

// A stream's lines are redacted once they end, so that an address split between writes is whole
// when redacted; a line past the hold goes out as it is, and Rest gives what waits.
TEST(LineRedactor, RedactsWholeLines) {
  LineRedactor r(/*hold=*/64);
  EXPECT_EQ(r.Take("fetch git::https://u:SEC"), "");
  EXPECT_EQ(r.Take("RET@h.test/r.git?X-Sig=SECRET//d failed\nnext "),
            "fetch git::https://h.test/r.git//d failed\n");
  EXPECT_EQ(r.Take("https://h.test/a?t=SECRET\r"), "next https://h.test/a\r");
  EXPECT_EQ(r.Take("no address\n"), "no address\n");
  const std::string long_line(70, 'x');
  EXPECT_EQ(r.Take(long_line), long_line);
  EXPECT_EQ(r.Take("last https://h.test/b?t=SECRET"), "");
  EXPECT_EQ(r.Rest(), "last https://h.test/b");
  EXPECT_EQ(r.Rest(), "");
}

TEST(URL, RequestURIIsPathAndQuery) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"http://h", "/"},
           {"http://u:p@h:8/a%2Fb/c?x=1&y=%20#frag", "/a%2Fb/c?x=1&y=%20"},
           {"http://h/c d", "/c%20d"},
           {"http://h/p?", "/p?"},
           {"/rel/p?q", "/rel/p?q"},
           {"mailto:user@host?subject=x", "user@host?subject=x"},
           {"*", "*"},
       }) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->RequestURI(), c.want) << c.in;
  }
  // An opaque part that looks like an authority keeps its scheme, so it is not read as a host.
  URL opaque{.Scheme = "http", .Opaque = "//h/p", .RawQuery = "a=b"};
  EXPECT_EQ(opaque.RequestURI(), "http://h/p?a=b");
}

TEST(URL, HostnameAndPort) {
  struct Case {
    std::string_view host, hostname, port;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"localhost", "localhost", ""},
           {"localhost:http", "localhost:http", ""},
           {"localhost:80", "localhost", "80"},
           {"localhost:", "localhost", ""},
           {"[1:2::3]:80", "1:2::3", "80"},
           {"[1:2::3]", "1:2::3", ""},
           {"[::1]:", "::1", ""},
           {"[fe80::1%lo0]:8080", "fe80::1%lo0", "8080"},
           {"", "", ""},
       }) {
    URL u{.Host = std::string(c.host)};
    EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.Port(), c.port) << c.host;
  }
  EXPECT_TRUE(Parse("http://x")->IsAbs());
  EXPECT_FALSE(Parse("/x")->IsAbs());
}

TEST(Values, EncodeSortsKeysAndEscapes) {
  EXPECT_EQ(Values{}.Encode(), "");
  EXPECT_EQ((Values{{"q", {"puppies"}}, {"oe", {"utf8"}}}).Encode(), "oe=utf8&q=puppies");
  EXPECT_EQ((Values{{"q", {"dogs", "&", "7"}}}).Encode(), "q=dogs&q=%26&q=7");
  EXPECT_EQ((Values{{"b", {"b1", "b2"}}, {"a", {"a1", "a2"}}, {"a b", {"c d"}}}).Encode(),
            "a=a1&a=a2&a+b=c+d&b=b1&b=b2");
  Values v;
  v.Add("k", "1");
  v.Add("k", "2");
  EXPECT_EQ(v.Get("k"), "1");
  v.Set("k", "3");
  EXPECT_EQ(v.Encode(), "k=3");
  EXPECT_TRUE(v.Has("k"));
  v.Del("k");
  EXPECT_FALSE(v.Has("k"));
  EXPECT_EQ(v.Get("k"), "");
}

TEST(ParseQuery, KeepsGoodPairsAndReportsFirstError) {
  struct Case {
    std::string_view in;
    Values want;
    std::string_view error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, ""},
           {"a=1&a=2&a=banana", {{"a", {"1", "2", "banana"}}}, ""},
           {"ascii=%3Ckey%3A+0x90%3E", {{"ascii", {"<key: 0x90>"}}}, ""},
           {"a=%3B&a%3Bb=1&&x", {{"a", {";"}}, {"a;b", {"1"}}, {"x", {""}}}, ""},
           {"a=1;b=2", {}, "invalid semicolon separator in query"},
           {"a=1&a=2;a=banana", {{"a", {"1"}}}, "invalid semicolon separator in query"},
           {"a=1&%zz=2&b=%x&c=3", {{"a", {"1"}}, {"c", {"3"}}}, R"(invalid URL escape "%zz")"},
       }) {
    SCOPED_TRACE(c.in);
    ParsedQuery got = ParseQuery(c.in);
    EXPECT_EQ(got.values, c.want);
    EXPECT_EQ(got.error ? got.error->Message() : "", c.error);
  }
  EXPECT_EQ(Parse("http://h/?a=1&b=x+y")->Query().Get("b"), "x y");
}

TEST(Escaping, QueryAndPath) {
  const std::string_view specials = " ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;";
  EXPECT_EQ(QueryEscape(specials),
            "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24"
            "%27%28%29%2A%2C%3B");
  EXPECT_EQ(PathEscape(specials),
            "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A"
            "%2C%3B");
  EXPECT_EQ(QueryEscape("one two-_.~"), "one+two-_.~");
  EXPECT_EQ(PathEscape("one two"), "one%20two");
  EXPECT_EQ(*QueryUnescape(QueryEscape(specials)), specials);
  EXPECT_EQ(*PathUnescape(PathEscape(specials)), specials);

  struct Case {
    std::string_view in, query, path, error;  // error set: both fail with it
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "", "", ""},
           {"1%41%42%43", "1ABC", "1ABC", ""},
           {"%4a%6F", "Jo", "Jo", ""},
           {"a+b%20c", "a b c", "a+b c", ""},
           {"%", "", "", R"(invalid URL escape "%")"},
           {"%a", "", "", R"(invalid URL escape "%a")"},
           {"123%45%6", "", "", R"(invalid URL escape "%6")"},
           {"%zzzzz", "", "", R"(invalid URL escape "%zz")"},
       }) {
    SCOPED_TRACE(c.in);
    auto q = QueryUnescape(c.in);
    auto p = PathUnescape(c.in);
    if (c.error.empty()) {
      EXPECT_EQ(q.value_or("<error>"), c.query);
      EXPECT_EQ(p.value_or("<error>"), c.path);
    } else {
      ASSERT_FALSE(q.has_value());
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(q.error().Message(), c.error);
      EXPECT_EQ(p.error().Message(), c.error);
    }
  }
}

// RFC 3986 section 5.4, normal and abnormal examples, plus escaped paths and opaque bases.
TEST(ResolveReference, FollowsRFC3986) {
  struct Case {
    std::string_view base, ref, want;
  };
  std::vector<Case> cases;
  for (auto [ref, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"g:h", "g:h"},
           {"g", "http://a/b/c/g"},
           {"./g", "http://a/b/c/g"},
           {"g/", "http://a/b/c/g/"},
           {"/g", "http://a/g"},
           {"//g", "http://g"},
           {"?y", "http://a/b/c/d;p?y"},
           {"g?y", "http://a/b/c/g?y"},
           {"#s", "http://a/b/c/d;p?q#s"},
           {"g#s", "http://a/b/c/g#s"},
           {"g?y#s", "http://a/b/c/g?y#s"},
           {";x", "http://a/b/c/;x"},
           {"g;x", "http://a/b/c/g;x"},
           {"g;x?y#s", "http://a/b/c/g;x?y#s"},
           {"", "http://a/b/c/d;p?q"},
           {".", "http://a/b/c/"},
           {"./", "http://a/b/c/"},
           {"..", "http://a/b/"},
           {"../", "http://a/b/"},
           {"../g", "http://a/b/g"},
           {"../..", "http://a/"},
           {"../../", "http://a/"},
           {"../../g", "http://a/g"},
           {"../../../g", "http://a/g"},
           {"../../../../g", "http://a/g"},
           {"/./g", "http://a/g"},
           {"/../g", "http://a/g"},
           {"g.", "http://a/b/c/g."},
           {".g", "http://a/b/c/.g"},
           {"g..", "http://a/b/c/g.."},
           {"..g", "http://a/b/c/..g"},
           {"./../g", "http://a/b/g"},
           {"./g/.", "http://a/b/c/g/"},
           {"g/./h", "http://a/b/c/g/h"},
           {"g/../h", "http://a/b/c/h"},
           {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
           {"g;x=1/../y", "http://a/b/c/y"},
           {"g?y/./x", "http://a/b/c/g?y/./x"},
           {"g?y/../x", "http://a/b/c/g?y/../x"},
           {"g#s/./x", "http://a/b/c/g#s/./x"},
           {"g#s/../x", "http://a/b/c/g#s/../x"},
           {"http:g", "http:g"},
       }) {
    cases.push_back({"http://a/b/c/d;p?q", ref, want});
  }
  cases.insert(cases.end(),
               {
                   {"http://foo.com?a=b", "https://bar.com/", "https://bar.com/"},
                   {"http://foo.com/bar?a=b#f", "", "http://foo.com/bar?a=b#f"},
                   {"http://foo.com/bar?a=b", "?", "http://foo.com/bar?"},
                   {"http://foo.com/bar", "mailto:foo@example.com", "mailto:foo@example.com"},
                   {"http://foo.com/bar/baz/", "../../../../../quux", "http://foo.com/quux"},
                   {"http://foo.com", ".", "http://foo.com/"},
                   {"http://foo.com/a/b", "//bar.com/../x", "http://bar.com/x"},
                   {"http://u:p@foo.com/a", "b", "http://u:p@foo.com/b"},
                   {"http://foo.com/foo%2fbar/", "../baz", "http://foo.com/baz"},
                   {"http://foo.com/1/2%2f/3%2f4/5", "../../a/b/c", "http://foo.com/1/a/b/c"},
                   {"http://foo.com/1/2/3", "./a%2f../../b/..%2fc", "http://foo.com/1/2/b/..%2fc"},
                   {"http:opaque", "?a=b", "http:opaque?a=b"},
                   {"http:opaque#f", "", "http:opaque#f"},
               });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.ref));
    auto base = Parse(c.base);
    auto ref = Parse(c.ref);
    ASSERT_TRUE(base.has_value() && ref.has_value());
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want);
  }
}

TEST(JoinPath, CleansAndKeepsTrailingSlash) {
  struct Case {
    std::string_view base;
    std::initializer_list<std::string_view> elems;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://example.org", {"go"}, "https://example.org/go"},
           {"https://example.org/a/b/c", {"../../../x"}, "https://example.org/x"},
           {"https://example.org/", {"./go"}, "https://example.org/go"},
           {"https://example.org//", {"/go"}, "https://example.org/go"},
           {"https://example.org", {"../go", "../../go", "../../../go"}, "https://example.org/go"},
           {"https://example.org/../go", {}, "https://example.org/go"},
           {"https://example.org", {}, "https://example.org/"},
           {"https://example.org/", {"go/"}, "https://example.org/go/"},
           {"https://example.org", {"go//"}, "https://example.org/go/"},
           {"https://example.org/a%2fb", {"c"}, "https://example.org/a%2fb/c"},
           {"https://example.org/a%2fb", {"c%2fd"}, "https://example.org/a%2fb/c%2fd"},
           {"https://example.org/a/b", {"/go"}, "https://example.org/a/b/go"},
           {"https://example.org/a?x=1#f", {"b"}, "https://example.org/a/b?x=1#f"},
           {"/", {}, "/"},
           {"a", {}, "a"},
           {"a", {"b"}, "a/b"},
           {"a", {"../b"}, "b"},
           {"a", {"../../b"}, "b"},
           {"", {"a"}, "a"},
           {"", {"../a"}, "a"},
       }) {
    SCOPED_TRACE(c.base);
    auto got = JoinPath(c.base, c.elems);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // A bad escape in an element is an error, not a silently unchanged path.
  EXPECT_EQ(JoinPath("http://h/a", {"%zz"}).error().Message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(JoinPath("http://a b", {"x"}).error().Message(),
            R"(parse "http://a b": invalid character " " in host name)");
  auto u = Parse("http://h/a")->JoinPath(std::vector<std::string>{"b", "c d"});
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Path, "/a/b/c d");
}

}  // namespace
}  // namespace zvk::url
