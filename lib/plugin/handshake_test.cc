#include "lib/plugin/handshake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace zvk::plugin {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

HandshakeCheck Check() { return HandshakeCheck{.Versions = {1}, .AllowedProtocols = {"netrpc"}}; }

TEST(HandshakeLine, AcceptsLines) {
  struct Case {
    std::string line;
    std::string network, address, proto;
  };
  for (const Case& c : std::vector<Case>{
           {"1|1|unix|/tmp/plugin123|netrpc|", "unix", "/tmp/plugin123", "netrpc"},
           {"1|1|unix|/tmp/plugin123", "unix", "/tmp/plugin123", "netrpc"},
           {"  1|1|tcp|127.0.0.1:1234|netrpc|\n", "tcp", "127.0.0.1:1234", "netrpc"},
           {"1|1|unix|/tmp/p|netrpc|" + std::string(50, 'A'), "unix", "/tmp/p", "netrpc"},
       }) {
    SCOPED_TRACE(c.line);
    auto got = ParseHandshakeLine(c.line, Check());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Version, 1);
    EXPECT_EQ(got->Addr.network, c.network);
    EXPECT_EQ(got->Addr.address, c.address);
    EXPECT_EQ(got->Proto, c.proto);
    EXPECT_EQ(got->ServerCertDER, "");
  }
}

TEST(HandshakeLine, RejectsLines) {
  struct Case {
    std::string line, error;
  };
  for (const Case& c : std::vector<Case>{
           {"Welcome", "Unrecognized remote plugin message: Welcome"},
           {"1|1|unix", "Unrecognized remote plugin message: 1|1|unix"},
           {"x|1|unix|/tmp/x|netrpc|",
            "error parsing core protocol version: strconv.Atoi: parsing \"x\": invalid syntax"},
           {"2|1|unix|/tmp/x|netrpc|",
            "incompatible core API version with plugin. Plugin version: 2, Core version: 1\n\nTo "
            "fix this, the plugin usually only needs to be recompiled.\nPlease report this to the "
            "plugin author"},
           {"1|v|unix|/tmp/x|netrpc|",
            "Error parsing protocol version \"v\": strconv.Atoi: parsing \"v\": invalid syntax"},
           {"1|5|unix|/tmp/x|netrpc|",
            "incompatible API version with plugin. Plugin version: 5, Client versions: [1]"},
           {"1|1|udp|/tmp/x|netrpc|", "unknown address type: /tmp/x"},
           {"1|1|unix|/tmp/plugin123||", "unsupported plugin protocol \"\". Supported: [netrpc]"},
           {"1|1|unix|/tmp/x|grpc|", "unsupported plugin protocol \"grpc\". Supported: [netrpc]"},
           {"1|1|unix|/tmp/x|netrpc|" + std::string(50, 'A') + "!",
            "error parsing server cert: illegal base64 data at input byte 50"},
           {"1|1|unix|/tmp/x|netrpc|" + std::string(52, 'A'), "error parsing server cert: "},
       }) {
    SCOPED_TRACE(c.line);
    auto got = ParseHandshakeLine(c.line, Check());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith(c.error));
  }
}

TEST(HandshakeLine, UnrecognisedLineCarriesHints) {
  HandshakeCheck check = Check();
  check.NoLines = true;
  check.Diagnose = [] { return std::string("diagnosis"); };
  auto got = ParseHandshakeLine("", check);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "Unrecognized remote plugin message: \nFailed to read any lines from plugin's "
            "stdout\ndiagnosis");
}

TEST(HandshakeLine, BrokerMultiplexing) {
  HandshakeCheck check{.Versions = {1}, .AllowedProtocols = {"grpc"}, .GRPCBrokerMultiplex = true};
  EXPECT_TRUE(ParseHandshakeLine("1|1|unix|/tmp/x|grpc||true", check)->MuxSupported);
  EXPECT_TRUE(ParseHandshakeLine("1|1|unix|/tmp/x|grpc||false", check)
                  .error()
                  .Is(kErrGRPCBrokerMuxNotSupported));
  auto absent = ParseHandshakeLine("1|1|unix|/tmp/x|grpc|", check);
  EXPECT_TRUE(absent.error().Is(kErrGRPCBrokerMuxNotSupported));
  EXPECT_THAT(absent.error().Message(), HasSubstr("Corvix"));
  EXPECT_EQ(ParseHandshakeLine("1|1|unix|/tmp/x|grpc||maybe", check).error().Message(),
            "error parsing \"maybe\" as a boolean for gRPC broker multiplexing support");
}

TEST(HandshakeLine, CarriesTheServerCertificate) {
  auto cert = generateCert();
  ASSERT_TRUE(cert) << cert.error().Message();
  const std::string b64 = EncodeBase64Raw(cert->CertDER);
  EXPECT_EQ(b64.find('='), std::string::npos);
  const std::string line = FormatHandshakeLine(1, {"unix", "/tmp/p"}, "netrpc", b64, false);
  EXPECT_EQ(line, "1|1|unix|/tmp/p|netrpc|" + b64);
  auto got = ParseHandshakeLine(line, Check());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ServerCertDER, cert->CertDER);
  EXPECT_EQ(FormatHandshakeLine(3, {"unix", "/x"}, "grpc", "", true), "1|3|unix|/x|grpc||true");
}

TEST(Base64, RoundTripsWithoutPadding) {
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) {
    auto back = DecodeBase64Raw(EncodeBase64Raw(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(EncodeBase64Raw("ab"), "YWI");
  EXPECT_FALSE(DecodeBase64Raw("YWI="));
}

TEST(NegotiateVersion, PicksTheHighestOfferedVersion) {
  PluginSet three = {{"a", nullptr}};
  PluginSet one = {{"b", nullptr}};
  VersionedPluginSets served = {{3, three}, {1, one}};
  std::vector<std::string> notices;
  auto notice = [&](std::string_view n) { notices.emplace_back(n); };

  Negotiated n = NegotiateVersion("1,2", 0, {}, served, notice);
  EXPECT_EQ(n.Version, 1);
  EXPECT_TRUE(n.Plugins.contains("b"));
  EXPECT_EQ(n.Proto, "netrpc");
  EXPECT_EQ(NegotiateVersion("5", 0, {}, served, notice).Version, 1) << "lowest, then rejected";
  EXPECT_EQ(NegotiateVersion("1,3", 0, {}, served, notice).Version, 3);
  EXPECT_TRUE(notices.empty());

  // The plain set goes in under ProtocolVersion, replacing what was there.
  Negotiated plain = NegotiateVersion("1,x", 1, {{"c", nullptr}}, served, notice);
  EXPECT_EQ(plain.Version, 1);
  EXPECT_TRUE(plain.Plugins.contains("c"));
  EXPECT_EQ(notices, std::vector<std::string>{"server sent invalid plugin version \"x\""});
}

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(GenerateCert, IsWhatOpensslShows) {
  auto cert = generateCert();
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_THAT(cert->CertPEM, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(cert->KeyPEM, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(CertsFromPEM(cert->CertPEM), std::vector<std::string>{cert->CertDER});
  EXPECT_TRUE(CertsFromPEM("not a pem").empty());

  const auto path =
      (std::filesystem::temp_directory_path() / ("cert-" + std::to_string(getpid()) + ".pem"))
          .string();
  std::ofstream(path) << cert->CertPEM;
  const std::string text = RunCommand("openssl x509 -noout -text -in " + path);
  std::filesystem::remove(path);
  ASSERT_THAT(text, HasSubstr("Certificate:"));
  EXPECT_THAT(text, HasSubstr("NIST CURVE: P-521"));
  EXPECT_THAT(text, HasSubstr("Subject: O = Malvorn, CN = localhost"));
  EXPECT_THAT(text, HasSubstr("Issuer: O = Malvorn, CN = localhost"));
  EXPECT_THAT(text, HasSubstr("CA:TRUE"));
  EXPECT_THAT(text,
              HasSubstr("Digital Signature, Key Encipherment, Key Agreement, Certificate Sign"));
  EXPECT_THAT(text, HasSubstr("TLS Web Client Authentication, TLS Web Server Authentication"));
  EXPECT_THAT(text, HasSubstr("DNS:localhost"));

  // Valid from 30 s ago for 262,980 hours.
  const auto* p = reinterpret_cast<const unsigned char*>(cert->CertDER.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->CertDER.size()));
  ASSERT_NE(x, nullptr);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(int64_t{days} * 86400 + secs, 262980LL * 3600 + 30);
  time_t now = time(nullptr);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(x), &now), 0);
  const BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(const_cast<BIGNUM*>(serial));
  X509_free(x);

  EXPECT_NE(generateCert()->CertDER, cert->CertDER) << "fresh at every start";
}

TEST(Atoi, ParsesLikeTheStandardConversion) {
  EXPECT_EQ(*Atoi("42"), 42);
  EXPECT_EQ(*Atoi("-7"), -7);
  EXPECT_EQ(*Atoi("+7"), 7);
  EXPECT_EQ(Atoi("").error().Message(), "strconv.Atoi: parsing \"\": invalid syntax");
  EXPECT_EQ(Atoi("99999999999").error().Message(),
            "strconv.Atoi: parsing \"99999999999\": value out of range");
}

}  // namespace
}  // namespace zvk::plugin
