// Generated addresses of every kind parse, print and parse again to an equal value.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/slug/sourceaddrs/sourceaddrs.h"

namespace zvk::sourceaddrs {
namespace {

// Each choice draws from the one generator, so the seed fixes the whole series of texts. Adding or
// removing a draw anywhere changes the texts that come after it.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must not be 0, because n - 1 would wrap round to the largest size_t.
  size_t N(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Coin() { return N(2) == 0; }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    // The reference points into v, which is often a temporary in the calls below, so the caller
    // must copy or use it within the same expression.
    return v[N(v.size())];
  }

  std::string Chars(std::string_view alphabet, size_t min, size_t max) {
    std::string out;
    // Both bounds are included: with min 0 and max 6, N(7) gives a length from 0 to 6.
    for (size_t n = min + N(max - min + 1); n > 0; --n) out += alphabet[N(alphabet.size())];
    return out;
  }

  // A registry name: letters and digits, with "-" and "_" inside.
  std::string Name() {
    static constexpr std::string_view kEdge = "abcXYZ019";
    std::string out = Chars(kEdge, 1, 1);
    // The name has either one character or two to eight, and "-" and "_" never stand at either
    // end.
    if (Coin()) out += Chars("abcXYZ019-_", 0, 6) + Chars(kEdge, 1, 1);
    return out;
  }

  // A host under .test, written in any case, with non-ASCII labels and an optional port.
  std::string Host(bool ascii_only, bool port) {
    static const std::vector<std::string> kLabels = {"reg", "a1", "my-reg", "x"};
    static const std::vector<std::string> kUnicode = {"bücher", "straße", "日本",
                                                      "ελλάδα", "BÜCHER", "Reg"};
    std::string out;
    for (size_t n = 1 + N(2); n > 0; --n) {
      out += (ascii_only || Coin() ? Pick(kLabels) : Pick(kUnicode)) + ".";
    }
    out += Coin() ? "test" : "TEST";
    if (port && Coin())
      out += ":" + std::to_string(Pick(std::vector<int>{1, 80, 8443, 65535, 443}));
    return out;
  }

  std::string SubPath() {
    std::vector<std::string> elems;
    for (size_t n = 1 + N(3); n > 0; --n) {
      std::string e = Chars("abzAZ09_-.", 1, 6);
      // Both are replaced because normalizeSubpath refuses them as elements; the minimum length of
      // 1 above rules out empty ones.
      if (e == "." || e == "..") e = "e";
      if (Coin()) e += Pick(std::vector<std::string>{"ü", "%20", "~", "+"});
      elems.push_back(e);
    }
    std::string out;
    for (const std::string& e : elems) out += (out.empty() ? "" : "/") + e;
    return out;
  }

  std::string Sub() { return Coin() ? "" : "//" + SubPath(); }

  std::string Version() {
    std::string v = std::to_string(N(20));
    // Two separate coins give one to three numbers, so shortened versions such as "7" and "7.12"
    // are covered too.
    if (Coin()) v += "." + std::to_string(N(20));
    if (Coin()) v += "." + std::to_string(N(20));
    if (Coin()) v += "-" + Pick(std::vector<std::string>{"rc.1", "beta-2.x", "0", "alpha.10.b"});
    if (Coin()) v += "+" + Pick(std::vector<std::string>{"b.05", "sha-1a2b", "x"});
    return v;
  }

  std::string Module(bool host) {
    std::string out = host ? Host(false, true) + "/" : "";
    return out + Name() + "/" + Name() + "/" + Chars("abcxyz019", 1, 8);
  }
  std::string Component(bool host, bool ascii_only) {
    // The one flag rules out both non-ASCII labels and ports, since the final component pattern
    // accepts neither.
    std::string out = host ? Host(ascii_only, !ascii_only) + "/" : "";
    return out + Name() + "/" + Name();
  }

  std::string Remote() {
    std::string host = Pick(std::vector<std::string>{"host.test", "Host.Test:8080", "[::1]:9"});
    std::string path = "/" + Name() + "/" + Name();
    std::string query;
    std::string out;
    switch (N(4)) {
      case 0:
        out = "git::" + std::string(Coin() ? "https" : "ssh") + "://" + host + path + ".git";
        if (Coin()) query = "?ref=" + Pick(std::vector<std::string>{"main", "v1.0", "a%2Fb", ""});
        break;
      case 1:
        out = "https://" + host + path + Pick(std::vector<std::string>{".tgz", ".tar.gz"});
        if (Coin()) query = "?x=1&y=%C3%BC";
        break;
      case 2:
        out = "https://" + host + path;
        // This path has no archive suffix, so the "archive" argument must be present for the
        // address to parse.
        query = Pick(std::vector<std::string>{"?archive=tgz", "?archive=tar.gz&z=1"});
        break;
      default:
        out = "http::https://" + host + path + ".tgz";
        break;
    }
    return out + Sub() + query;
  }

  std::string Local() {
    std::string prefix = Coin() ? "./" : "../";
    while (prefix.starts_with("../") && Coin()) prefix += "../";
    if (Coin()) return prefix + SubPath();
    // Longer prefixes must lose their last slash, since ParseLocalSource accepts only canonical
    // text: "../../" has to be written "../..".
    if (prefix.size() <= 3) return prefix;  // "./" and "../" are canonical
    prefix.pop_back();                      // "../.." has no trailing slash
    return prefix;
  }

 private:
  std::mt19937 rng_;
};

// Parses generated texts of every kind, prints each result and parses the print again.
template <class T>
void CheckRoundTrips(uint32_t seed, Result<T> (*parse)(std::string_view), bool final) {
  Gen g(seed);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    switch (g.N(4)) {
      case 0:
        text = g.Local();
        break;
      case 1:
        text = g.Remote();
        break;
      case 2:
        text = g.Module(g.Coin()) + (final ? "@" + g.Version() : "") + g.Sub();
        break;
      default:
        // The final component form allows only ASCII hosts without a port.
        text = g.Component(g.Coin(), final) + (final ? "@" + g.Version() : "") + g.Sub();
        break;
    }
    SCOPED_TRACE(text);
    Result<T> got = parse(text);
    // A failed ASSERT leaves the function and so ends the run at that text, while the EXPECT
    // checks below let it go on.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::string printed = String(*got);
    Result<T> again = parse(printed);
    ASSERT_TRUE(again.has_value()) << printed << ": " << again.error().Message();
    // The result is compared with the first parse and not with the generated text, because
    // printing may differ from the input: "archive=tar.gz" prints as "archive=tgz".
    EXPECT_EQ(*again, *got) << printed;
    // The printed form must be stable, so that printing once more changes nothing.
    EXPECT_EQ(String(*again), printed);
  }
}

// The seeds are fixed, so a failing text turns up again on the next run of the same build.
TEST(RoundTrip, GeneratedSources) { CheckRoundTrips(20261214, &ParseSource, false); }

TEST(RoundTrip, GeneratedFinalSources) { CheckRoundTrips(1214, &ParseFinalSource, true); }

}  // namespace
}  // namespace zvk::sourceaddrs
