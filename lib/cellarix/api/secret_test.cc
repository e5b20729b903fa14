/*
 * Checks the parsing of reply bodies into secrets, the token accessors and the text of
 * ResponseError. Most cases go through Parse, which expects a secret and hands it back by value,
 * while bodies that should give no secret or an error call ParseSecretText directly. Accessor
 * cases put a property in the auth block, the data or both to show which source is used.
 */
#include "lib/cellarix/api/secret.h"

#include <gtest/gtest.h>

#include "lib/cellarix/api/request.h"

namespace zvk::cellarix::api {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failure it returns a zero secret, so the calling test goes on.
Secret Parse(const std::string& body) {
  auto s = ParseSecretText(body);
  EXPECT_TRUE(s) << body << ": " << s.error().Message();
  EXPECT_TRUE(s && s->has_value()) << body;
  return s && *s ? **s : Secret{};
}

TEST(ParseSecret, BodiesAndErrorLists) {
  // True only for a successful parse without a secret; a parse error gives false.
  auto none = [](const std::string& body) {
    auto s = ParseSecretText(body);
    return s && !s->has_value();
  };
  EXPECT_TRUE(none(""));
  EXPECT_TRUE(none(R"({"errors":[]})"));
  // The extra member "x" is what turns the error list into a failure; alone, the list would mean
  // no secret.
  EXPECT_EQ(ParseSecretText(R"({"errors":["a","b"],"x":1})").error().Message(), "a b");
  // White space is an error with a typed payload, unlike the empty body above.
  EXPECT_NE(ParseSecretText(" \n ").error().As<EndOfInput>(), nullptr);
  EXPECT_FALSE(ParseSecretText(R"({"data":)"));

  Secret foo = Parse(R"({"foo":1})");
  ASSERT_TRUE(foo.Data);
  EXPECT_EQ(foo.Data->at("foo").NumberText(), "1");

  // An empty data object is already a non-zero secret, so the plain-object parse is skipped.
  // Otherwise Data would hold a member named "data".
  Secret empty_data = Parse(R"({"data":{}})");
  ASSERT_TRUE(empty_data.Data);
  EXPECT_TRUE(empty_data.Data->empty());
  EXPECT_FALSE(empty_data.IsZero());

  // null yields a present secret with nothing set; Parse would report a failure if there were
  // none.
  EXPECT_TRUE(Parse("null").IsZero());

  Secret full = Parse(
      R"({"request_id":"r","lease_id":"l","lease_duration":60,"renewable":true,
          "data":{"big":12345678901234567890.5},"warnings":["w"],
          "auth":{"client_token":"t","policies":["p"],"metadata":{"k":"v"},"lease_duration":5,
                  "mfa_requirement":{"mfa_request_id":"m"}},
          "wrap_info":{"token":"wt","ttl":30,"creation_time":"2026-01-01T00:00:00Z"},
          "mount_type":"kv"})");
  EXPECT_EQ(full.LeaseDuration, 60);
  // The number has more digits than a double can hold, so this passes only if its text is kept.
  EXPECT_EQ(full.Data->at("big").NumberText(), "12345678901234567890.5");
  EXPECT_EQ(full.Auth->MFARequirement->MFARequestID, "m");
  EXPECT_EQ(full.WrapInfo->TTL, 30);
  EXPECT_EQ(full.MountType, "kv");
}

TEST(Secret, TokenAccessors) {
  // The zero lease in the auth block must not hide the ttl in the data.
  Secret ttl_text = Parse(R"({"auth":{"lease_duration":0},"data":{"ttl":"1h"}})");
  EXPECT_EQ(*ttl_text.TokenTTL(), 1h);
  // A text without a unit counts as seconds, and the next case shows that a day suffix is
  // accepted: 2d is 48h.
  EXPECT_EQ(*Parse(R"({"data":{"ttl":"30"}})").TokenTTL(), 30s);
  EXPECT_EQ(*Parse(R"({"data":{"ttl":"2d"}})").TokenTTL(), 48h);
  EXPECT_EQ(*Parse(R"({"data":{"ttl":45}})").TokenTTL(), 45s);
  EXPECT_EQ(*Parse(R"({"auth":{"lease_duration":7}})").TokenTTL(), 7s);

  // The reply has no auth block. TokenPolicies creates it, so the call must precede the checks on
  // pol.Auth.
  Secret pol = Parse(R"({"data":{"policies":["a"],"identity_policies":["b"]}})");
  EXPECT_EQ(*pol.TokenPolicies(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pol.Auth->Policies, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pol.Auth->TokenPolicies, (std::vector<std::string>{"a"}));
  EXPECT_EQ(pol.Auth->IdentityPolicies, (std::vector<std::string>{"b"}));
  // The valid first element does not save the list; the message shows the number 1 as its JSON
  // text.
  EXPECT_EQ(Parse(R"({"data":{"policies":["a",1]}})").TokenPolicies().error().Message(),
            "unable to convert policy 1 to string");
  EXPECT_EQ(Parse(R"({"data":{"policies":"a"}})").TokenPolicies().error().Message(),
            "unable to convert token policies to expected format");
  EXPECT_TRUE(Parse(R"({"data":{"x":1}})").TokenPolicies()->empty());

  EXPECT_EQ(*Parse(R"({"data":{"id":"tok","accessor":"acc"}})").TokenID(), "tok");
  EXPECT_EQ(*Parse(R"({"data":{"id":"tok","accessor":"acc"}})").TokenAccessor(), "acc");
  EXPECT_EQ(Parse(R"({"data":{"id":5}})").TokenID().error().Message(),
            "token found but in the wrong format");
  // Both sources hold a token and the auth block wins.
  EXPECT_EQ(*Parse(R"({"auth":{"client_token":"a"},"data":{"id":"b"}})").TokenID(), "a");

  EXPECT_EQ(*Parse(R"({"data":{"num_uses":3}})").TokenRemainingUses(), 3);
  EXPECT_EQ(*Parse(R"({"data":{"x":1}})").TokenRemainingUses(), -1);

  // The text "true" is accepted as well as a JSON boolean.
  EXPECT_TRUE(*Parse(R"({"data":{"renewable":"true"}})").TokenIsRenewable());
  EXPECT_EQ(Parse(R"({"data":{"renewable":"maybe"}})").TokenIsRenewable().error().Message(),
            "could not convert renewable value to a boolean: cannot parse \"maybe\" as bool: "
            "parsing \"maybe\": invalid syntax");

  // The returned map owns its strings, so it can outlive the temporary secret it came from.
  auto meta = Parse(R"({"data":{"meta":{"a":"b"}}})").TokenMetadata();
  ASSERT_TRUE(meta && meta->has_value());
  EXPECT_EQ((*meta)->at("a"), "b");
  EXPECT_EQ(Parse(R"({"data":{"metadata":{"a":1}}})").TokenMetadata().error().Message(),
            "unable to convert metadata value 1 to string");
  EXPECT_EQ(Parse(R"({"data":{"metadata":"x"}})").TokenMetadata().error().Message(),
            "unable to convert metadata field to expected format");
}

TEST(Secret, AccessorsOfNoSecret) {
  // Cannot be const, because TokenPolicies takes a mutable reference.
  std::optional<Secret> none;
  EXPECT_EQ(*TokenID(none), "");
  EXPECT_EQ(*TokenAccessor(none), "");
  EXPECT_EQ(*TokenRemainingUses(none), -1);
  EXPECT_TRUE(TokenPolicies(none)->empty());
  // The result is a success holding no map, which differs from an empty map.
  EXPECT_FALSE(TokenMetadata(none)->has_value());
  EXPECT_FALSE(*TokenIsRenewable(none));
  EXPECT_EQ(*TokenTTL(none), 0s);
}

TEST(ResponseError, Texts) {
  struct Case {
    ResponseError e;
    std::string want;
  };
  // The namespace line appears for "team/" but not for an empty path or "root/". Errors follow one
  // another without a line break, hence "* first* second", and a raw error prints its text without
  // the "* " mark.
  for (const Case& c : std::initializer_list<Case>{
           {{"GET", "http://h/v1/x", 404, true, {""}, ""},
            "Error making API request.\n\nURL: GET http://h/v1/x\nCode: 404. Raw Message:\n\n"},
           {{"PUT", "http://h/v1/x", 403, false, {"permission denied"}, "root/"},
            "Error making API request.\n\nURL: PUT http://h/v1/x\nCode: 403. Errors:\n\n"
            "* permission denied"},
           {{"GET", "http://h/v1/x", 500, false, {"first", "second"}, "team/"},
            "Error making API request.\n\nNamespace: team/\nURL: GET http://h/v1/x\n"
            "Code: 500. Errors:\n\n* first* second"},
       }) {
    EXPECT_EQ(c.e.Error(), c.want);
  }
}

}  // namespace
}  // namespace zvk::cellarix::api
