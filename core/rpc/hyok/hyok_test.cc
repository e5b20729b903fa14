/*
 * Runs the four data-key operations against fake key services and checks the replies, down to the
 * exact failure texts. Successful paths go over HTTP-style fakes for AWS and Cellarix, whose
 * request log also shows when no service was contacted. Failures of the service itself come from a
 * scripted client put in through RegisterMockKMS, which the default provider branch reaches. That
 * registration outlives a single operation, so the tests that depend on it set or clear it
 * themselves.
 */
#include "core/rpc/hyok/hyok.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/fakes/hyok/key_services.h"
#include "test/fakes/scoped_env.h"

namespace zvk::rpc::hyok {
namespace {

using agent::v1::KmsConfig;
using ::testing::HasSubstr;

// Stores the value as text, the one kind the option reader accepts; any other kind would read as
// missing.
void SetOption(google::protobuf::Map<std::string, google::protobuf::Value>* m, const std::string& k,
               const std::string& v) {
  (*m)[k].set_string_value(v);
}

// A configuration the fake accepts, tied to one server through the address option. Tests spoil
// single fields of it, such as the jwt, to provoke a particular failure.
KmsConfig CellarixConfig(const fakes::CellarixServer& srv) {
  KmsConfig c;
  c.set_kms(agent::v1::KMS_PROVIDER_CELLARIX);
  c.set_jwt("header.payload.signature");
  c.set_key_name("state");
  SetOption(c.mutable_oidc_options(), "address", srv.URL());
  SetOption(c.mutable_oidc_options(), "role", "agent-role");
  return c;
}

// A key service whose answers a test scripts.
struct Scripted final : zvk::hyok::KMS {
  // Both functions must be set before the matching call is made, because calling an empty
  // std::function throws.
  std::function<Result<zvk::hyok::Encrypted>(std::string_view)> enc;
  std::function<Result<std::string>(std::string_view)> dec;
  Result<void> Close() override { return {}; }
  Result<zvk::hyok::Encrypted> Encrypt(const Context&, std::string_view p) override {
    return enc(p);
  }
  Result<std::string> Decrypt(const Context&, std::string_view c) override { return dec(c); }
};

TEST(DataKeyOperations, BadInputIsAFailedReply) {
  fakes::CellarixServer srv;
  fakes::InstallTransit(srv, {});
  // With no mock registered, the default provider branch gives an error, which the unspecified and
  // unknown provider checks below rely on.
  zvk::hyok::RegisterMockKMS(nullptr);

  agent::v1::GenerateDekRequest gen;
  auto g = GenerateDEK(Background(), &gen);
  EXPECT_FALSE(g.success());
  EXPECT_EQ(g.message(), "KMS config is required");
  EXPECT_EQ(g.ciphertext(), "");
  EXPECT_EQ(GenerateDEK(Background(), nullptr).message(), "KMS config is required");

  // Setting the provider also creates the kms_config message, so the request now passes the
  // presence check and fails one step later.
  gen.mutable_kms_config()->set_kms(agent::v1::KMS_PROVIDER_UNSPECIFIED);
  EXPECT_EQ(GenerateDEK(Background(), &gen).message(),
            "error creating kms client: no key management service provider is configured");
  // A number cast into the enum stands for a provider this build has no case for; it has to end
  // like the unspecified one.
  gen.mutable_kms_config()->set_kms(static_cast<agent::v1::KmsProvider>(17));
  EXPECT_EQ(GenerateDEK(Background(), &gen).message(),
            "error creating kms client: no key management service provider is configured");

  agent::v1::DecryptDekRequest dec;
  *dec.mutable_kms_config() = CellarixConfig(srv);
  auto d = DecryptDEK(Background(), &dec);
  EXPECT_FALSE(d.success());
  EXPECT_EQ(d.message(), "no data encryption key provided so there is nothing to decrypt");
  EXPECT_TRUE(srv.Log().empty());  // no key service contacted

  // Counting from 0, the "$" in "ab$d" is byte 2, the position the expected message names.
  dec.set_data_encryption_key("ab$d");
  EXPECT_EQ(DecryptDEK(Background(), &dec).message(),
            "error converting encrypted DEK from base64: illegal base64 data at input byte 2");

  agent::v1::ReEncryptDekRequest re;
  *re.mutable_kms_config() = CellarixConfig(srv);
  // The DecryptDEK call above got past the empty-key check and built a client, so the log is
  // emptied to make the next check speak for ReEncryptDEK alone.
  srv.ClearLog();
  EXPECT_EQ(ReEncryptDEK(Background(), &re).message(), "Replacement KMS config is required");
  EXPECT_TRUE(srv.Log().empty());  // no client built
  *re.mutable_replacement_kms_config() = CellarixConfig(srv);
  re.set_data_encryption_key("ab$d");
  auto r = ReEncryptDEK(Background(), &re);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.message(),
            "error converting encrypted DEK from base64: illegal base64 data at input byte 2");
  // The key is still the undecodable "ab$d", yet the error names the replacement client: both
  // clients are built before the key is decoded.
  re.mutable_replacement_kms_config()->set_jwt("wrong");
  EXPECT_THAT(ReEncryptDEK(Background(), &re).message(),
              HasSubstr("error creating replacement kms client: "));
}

TEST(DataKeyOperations, GenerateThenDecryptGivesTheSameKey) {
  fakes::CellarixServer srv;
  fakes::InstallTransit(srv, {});
  agent::v1::GenerateDekRequest gen;
  *gen.mutable_kms_config() = CellarixConfig(srv);
  auto g = GenerateDEK(Background(), &gen);
  ASSERT_TRUE(g.success()) << g.message();
  EXPECT_EQ(g.message(), "");
  // The version is the one the fake reports with its ciphertext; the request never asked for one.
  EXPECT_EQ(g.key_version(), "2");

  agent::v1::DecryptDekRequest dec;
  *dec.mutable_kms_config() = CellarixConfig(srv);
  // The ciphertext goes back exactly as it came, which checks that both operations agree on the
  // base64 form.
  dec.set_data_encryption_key(g.ciphertext());
  auto d = DecryptDEK(Background(), &dec);
  ASSERT_TRUE(d.success()) << d.message();
  auto key = zvk::hyok::DecodeBase64(d.plaintext());
  ASSERT_TRUE(key);
  // The reply carries base64, so the length is checked after decoding: 32 bytes, the size
  // GenerateDEK draws.
  EXPECT_EQ(key->size(), 32u);

  agent::v1::TestHyokConfigurationRequest test;
  *test.mutable_kms_config() = CellarixConfig(srv);
  auto t = TestHyokConfiguration(Background(), &test);
  EXPECT_TRUE(t.success()) << t.message();
  EXPECT_EQ(t.message(), "");
}

TEST(DataKeyOperations, ReEncryptMovesAKeyFromAWSToCellarix) {
  fakes::KeyServices aws;
  // Points the AWS client at the fake for the length of this test. It is declared after the server
  // whose URL it uses, so it is undone first.
  fakes::ScopedEnv endpoint("AWS_ENDPOINT_URL", aws.URL());
  fakes::CellarixServer srv;
  fakes::InstallTransit(srv, {});
  KmsConfig from;
  from.set_kms(agent::v1::KMS_PROVIDER_AWS);
  from.set_jwt(aws.Expect().JWT);
  from.set_key_name(aws.Expect().KeyArn);
  SetOption(from.mutable_oidc_options(), "role_arn", aws.Expect().RoleArn);
  SetOption(from.mutable_kms_options(), "key_region", aws.Expect().Region);

  agent::v1::GenerateDekRequest gen;
  *gen.mutable_kms_config() = from;
  auto g = GenerateDEK(Background(), &gen);
  ASSERT_TRUE(g.success()) << g.message();
  // The AWS path reports no key version, in contrast to the "2" expected from Cellarix after the
  // move.
  EXPECT_EQ(g.key_version(), "");
  agent::v1::DecryptDekRequest dec;
  *dec.mutable_kms_config() = from;
  dec.set_data_encryption_key(g.ciphertext());
  // Unwrapped through AWS before the move, to have the key to compare with at the end.
  auto original = DecryptDEK(Background(), &dec);
  ASSERT_TRUE(original.success()) << original.message();

  agent::v1::ReEncryptDekRequest re;
  *re.mutable_kms_config() = from;
  *re.mutable_replacement_kms_config() = CellarixConfig(srv);
  re.set_data_encryption_key(g.ciphertext());
  auto r = ReEncryptDEK(Background(), &re);
  ASSERT_TRUE(r.success()) << r.message();
  EXPECT_EQ(r.key_version(), "2");

  *dec.mutable_kms_config() = CellarixConfig(srv);
  // The rewrapped key is now opened with the Cellarix configuration alone, so a match shows that
  // the key itself moved and AWS is no longer needed to read it.
  dec.set_data_encryption_key(r.ciphertext());
  auto moved = DecryptDEK(Background(), &dec);
  ASSERT_TRUE(moved.success()) << moved.message();
  EXPECT_EQ(moved.plaintext(), original.plaintext());
}

TEST(DataKeyOperations, KeyServiceFailuresPassThrough) {
  auto svc = std::make_shared<Scripted>();
  // Each operation owns and closes its client, so the factory makes a new one each time and copies
  // the functions svc holds at that moment. Assigning svc->enc or svc->dec therefore affects the
  // next operation.
  zvk::hyok::RegisterMockKMS([svc]() -> Result<zvk::hyok::KMSPtr> {
    auto k = std::make_unique<Scripted>();
    k->enc = svc->enc;
    k->dec = svc->dec;
    return k;
  });
  agent::v1::GenerateDekRequest gen;
  // Called for its side effect: it creates an empty configuration, which counts as present and
  // leads to the default provider branch and so to the mock.
  gen.mutable_kms_config();
  agent::v1::TestHyokConfigurationRequest test;
  test.mutable_kms_config();

  svc->enc = [](std::string_view) -> Result<zvk::hyok::Encrypted> {
    return Fail("kms Encrypt: status 400: AccessDenied");
  };
  // GenerateDEK passes the service's message on unchanged, whereas TestHyokConfiguration puts the
  // failing step in front of it.
  EXPECT_EQ(GenerateDEK(Background(), &gen).message(), "kms Encrypt: status 400: AccessDenied");
  EXPECT_EQ(TestHyokConfiguration(Background(), &test).message(),
            "error encrypting data: kms Encrypt: status 400: AccessDenied");

  // Encrypting now succeeds by echoing its input, so the failures that follow can come only from
  // the decrypt half.
  svc->enc = [](std::string_view p) -> Result<zvk::hyok::Encrypted> {
    return zvk::hyok::Encrypted{std::string(p), ""};
  };
  svc->dec = [](std::string_view) -> Result<std::string> { return std::string("otherplaintext"); };
  auto t = TestHyokConfiguration(Background(), &test);
  EXPECT_FALSE(t.success());
  EXPECT_EQ(t.message(), "decrypted text does not match plaintext");
  svc->dec = [](std::string_view) -> Result<std::string> { return Fail("gone"); };
  EXPECT_EQ(TestHyokConfiguration(Background(), &test).message(), "error decrypting data: gone");
  // Clears the process-wide registration so that the scripted client does not leak into tests run
  // later.
  zvk::hyok::RegisterMockKMS(nullptr);
}

}  // namespace
}  // namespace zvk::rpc::hyok
