/*
 * Runs the key-value front ends through a client against a fake HTTP server, and checks both the
 * decoded answers and the exact requests the server logged. KVEngine keeps one versioned secret in
 * memory, so each write changes what later reads and check-and-set writes see, and the steps of a
 * test depend on their order. The metadata and version-1 tests use fixed replies instead. Checks
 * on the last log entry must directly follow the call they are about, since the next request
 * replaces it as the last.
 */
#include "lib/cellarix/api/kv.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/cellarix/api/testing.h"
#include "test/fakes/cellarix/cellarix_server.h"

namespace zvk::cellarix::api {
namespace {

using fakes::CellarixServer;
using NJson = nlohmann::json;

// The half second makes the tests cover fractions: 10:00:00 UTC on that day is 1797242400 seconds
// after the epoch, and the parsed time must be 500 ms later.
constexpr const char* kCreated = "2026-12-14T10:00:00.5Z";

// One version-2 secret at "kv/data/x" with check-and-set and merge patch (or 405 for it).
struct KVEngine {
  struct Version {
    NJson data;
    // Setting a flag leaves the data in place; the GET handler hides it when it answers.
    bool deleted = false, destroyed = false;
  };
  // Each handler takes this lock because the server runs them on its own threads. Metadata and
  // Write do not lock, so they rely on their caller holding it.
  std::mutex mu;
  // Version n sits at index n - 1 and entries are never removed, so the size is also the current
  // version number.
  std::vector<Version> versions;
  bool patch_allowed = true;

  // Here n counts from 1 and must not exceed the size; 0 would wrap around and index far outside
  // the vector.
  NJson Metadata(std::size_t n) {
    const Version& v = versions[n - 1];
    // A deleted version reports 11:00 at offset +01:00, the same instant as 10:00 UTC, so decoding
    // also meets a time with an offset.
    return {{"version", n},
            {"created_time", kCreated},
            {"deletion_time", v.deleted ? "2026-12-14T11:00:00+01:00" : ""},
            {"destroyed", v.destroyed}};
  }
  // Appends `data` when "cas" (if given) names the current version.
  void Write(const NJson& data, const NJson& options, httplib::Response& res) {
    // With no versions the size is 0, so "cas" 0 means "create only". Once version 1 exists, a
    // second write with "cas" 0 compares 0 with 1 and gets the 400.
    if (options.contains("cas") && options["cas"].get<std::size_t>() != versions.size()) {
      res.status = 400;
      res.set_content(R"({"errors":["check-and-set parameter did not match the current version"]})",
                      "application/json");
      return;
    }
    // Only the data is given, so both flags of the new version start as false.
    versions.push_back({data});
    // The answer carries metadata without the stored data, which is why a Put result has no Data.
    res.set_content(NJson{{"data", Metadata(versions.size())}}.dump(), "application/json");
  }

  void Serve(CellarixServer& srv) {
    srv.Handle("GET", "/v1/kv/data/x", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      // Without a "version" parameter the read is of the latest version.
      std::size_t n = versions.size();
      if (req.has_param("version")) n = std::stoul(req.get_param_value("version"));
      // Covers the empty engine too, where n is 0, and so protects the index below.
      if (n == 0 || n > versions.size()) {
        res.status = 404;
        res.set_content(R"({"errors":[]})", "application/json");
        return;
      }
      const Version& v = versions[n - 1];
      // A deleted or destroyed version still answers 200 with its metadata but with null data,
      // which Rollback reports as "no secret found".
      NJson data = v.deleted || v.destroyed ? NJson(nullptr) : v.data;
      res.set_content(NJson{{"data", {{"data", data}, {"metadata", Metadata(n)}}}}.dump(),
                      "application/json");
    });
    srv.Handle("PUT", "/v1/kv/data/x", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      const NJson body = NJson::parse(req.body);
      // A body without "options" is treated as having none, so the write is unconditional.
      Write(body["data"], body.value("options", NJson::object()), res);
    });
    srv.Handle("PATCH", "/v1/kv/data/x",
               [this](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lock(mu);
                 // The 405 is the answer that makes KVv2::Patch fall back to reading and writing.
                 if (!patch_allowed) {
                   res.status = 405;
                   res.set_content(R"({"errors":[]})", "application/json");
                   return;
                 }
                 const NJson body = NJson::parse(req.body);
                 // Needs at least one version, so a test must write before it patches.
                 NJson merged = versions.back().data;
                 // Merge patch keeps keys the patch does not name: {"a":"1"} patched with
                 // {"b":"2"} gives both. A null in the patch would remove its key.
                 merged.merge_patch(body["data"]);
                 Write(merged, NJson::object(), res);
               });
  }
};

// The secret must have Data, since dereferencing the empty optional is undefined.
std::string Str(const KVSecret& s, const std::string& key) {
  return std::string(s.Data->at(key).AsString());
}

TEST(KVv2, PutWithCheckAndSetAndPatch) {
  CellarixServer srv;
  KVEngine kv;
  kv.Serve(srv);
  auto c = testing::ClientOf(srv);
  auto v2 = c->KVv2("kv");

  auto put = v2.Put(Background(), "x", {{"a", JSONString("1")}}, {WithCheckAndSet(0)});
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(srv.Log().back().body, R"({"data":{"a":"1"},"options":{"cas":0}})");
  ASSERT_TRUE(put->VersionMetadata);
  EXPECT_EQ(put->VersionMetadata->Version, 1);
  EXPECT_TRUE(put->VersionMetadata->DeletionTime.IsZero());
  EXPECT_EQ(put->VersionMetadata->CreatedTime.Time.time_since_epoch(),
            std::chrono::seconds(1797242400) + std::chrono::milliseconds(500));
  EXPECT_FALSE(put->Data);

  auto stale = v2.Put(Background(), "x", {{"a", JSONString("2")}}, {WithCheckAndSet(0)});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Message().starts_with("error writing secret to kv/data/x: "));
  // The added text in front does not hide the server's own error, which callers can still get by
  // type.
  EXPECT_NE(stale.error().As<ResponseError>(), nullptr);

  auto patched = v2.Patch(Background(), "x", {{"b", JSONString("2")}});
  ASSERT_TRUE(patched) << patched.error().Message();
  EXPECT_EQ(srv.Log().back().method, "PATCH");
  EXPECT_EQ(srv.Log().back().Header("Content-Type"), "application/merge-patch+json");
  EXPECT_EQ(srv.Log().back().body, R"({"data":{"b":"2"},"options":{}})");

  // The server refuses merge patches: the patch reads the latest version and writes the merge
  // with check-and-set.
  kv.patch_allowed = false;
  // This one call makes three requests: the refused PATCH, the GET of the latest version and the
  // PUT of the merge.
  auto rw = v2.Patch(Background(), "x", {{"c", JSONString("3")}});
  ASSERT_TRUE(rw) << rw.error().Message();
  const auto log = srv.Log();
  // Stops the test before the index size - 3 could wrap around on a short log.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3].method, "PATCH");
  EXPECT_EQ(log[log.size() - 2].method, "GET");
  // The "cas" is 2 because the first Put made version 1 and the accepted patch version 2.
  EXPECT_EQ(log.back().body, R"({"data":{"a":"1","b":"2","c":"3"},"options":{"cas":2}})");

  auto got = v2.Get(Background(), "x");
  ASSERT_TRUE(got) << got.error().Message();
  // The stale Put and the refused PATCH stored nothing, so the fallback write is version 3.
  EXPECT_EQ(got->VersionMetadata->Version, 3);
  EXPECT_EQ(Str(*got, "c"), "3");
  auto first = v2.GetVersion(Background(), "x", 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(srv.Log().back().query, "version=1");
  EXPECT_EQ(Str(*first, "a"), "1");
  EXPECT_EQ(first->Data->count("b"), 0u);

  auto bad = v2.Patch(Background(), "x", {}, {WithOption("method", JSONString("put"))});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find(R"("rw" or "patch")"), std::string::npos);
}

TEST(KVv2, RollbackRefusesDeletedAndDestroyedVersions) {
  CellarixServer srv;
  KVEngine kv;
  // Version 1 is deleted, 2 destroyed, 3 and 4 live. The fourth makes 3 an older version, so
  // rolling back to it is a real change.
  kv.versions = {{NJson{{"a", "1"}}, true, false},
                 {NJson{{"a", "2"}}, false, true},
                 {NJson{{"a", "3"}}, false, false},
                 {NJson{{"a", "4"}}, false, false}};
  kv.Serve(srv);
  auto c = testing::ClientOf(srv);
  auto v2 = c->KVv2("kv");
  struct Case {
    std::int64_t version;
    std::string error;
  };
  for (const Case& k : std::initializer_list<Case>{
           {1, "invalid rollback version 1: no secret found"},
           {2, "invalid rollback version 2: no secret found"},
       }) {
    auto r = v2.Rollback(Background(), "x", k.version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), k.error);
  }
  // Deleted and destroyed versions that still carry data are refused by their metadata.
  srv.Handle("GET", "/v1/kv/data/y", [](const httplib::Request& req, httplib::Response& res) {
    // A read without a version answers as version 9, neither deleted nor destroyed, so that only
    // the rollback target can cause the refusal.
    const std::string v = req.has_param("version") ? req.get_param_value("version") : "9";
    NJson meta = {{"version", std::stoi(v)},
                  {"created_time", kCreated},
                  {"deletion_time", v == "1" ? kCreated : ""},
                  {"destroyed", v == "2"}};
    res.set_content(NJson{{"data", {{"data", {{"a", v}}}, {"metadata", meta}}}}.dump(),
                    "application/json");
  });
  for (const Case& k : std::initializer_list<Case>{
           {1, "invalid rollback version 1: cannot roll back to a version that has been deleted"},
           {2, "invalid rollback version 2: cannot roll back to a version that has been destroyed"},
       }) {
    auto r = v2.Rollback(Background(), "y", k.version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), k.error);
  }

  auto ok = v2.Rollback(Background(), "x", 3);
  ASSERT_TRUE(ok) << ok.error().Message();
  // The data comes from version 3 but "cas" names the current version 4, and the result is version
  // 5.
  EXPECT_EQ(srv.Log().back().body, R"({"data":{"a":"3"},"options":{"cas":4}})");
  EXPECT_EQ(ok->VersionMetadata->Version, 5);
}

TEST(KVv2, MetadataWritesAndReads) {
  CellarixServer srv;
  srv.Reply("PUT", "/v1/kv/metadata/x", 204, "");
  srv.Reply("PATCH", "/v1/kv/metadata/x", 204, "");
  // The reply lists version 2 before 1, so the ascending order checked below cannot come from the
  // order in the reply.
  srv.Reply("GET", "/v1/kv/metadata/x", 200, R"({"data":{"cas_required":true,
    "created_time":"2026-12-14T10:00:00.5Z","current_version":2,"max_versions":0,
    "delete_version_after":"1h0m0s","oldest_version":0,"updated_time":"2026-12-14T10:00:00Z",
    "custom_metadata":null,"versions":{
      "2":{"created_time":"2026-12-14T10:00:00Z","deletion_time":"","destroyed":false},
      "1":{"created_time":"2026-12-14T09:00:00Z","deletion_time":"2026-12-14T09:30:00Z","destroyed":false}}}})");
  auto c = testing::ClientOf(srv);
  auto v2 = c->KVv2("kv");
  ASSERT_TRUE(v2.PutMetadata(Background(), "x", {true, {}, std::chrono::hours(1), 5}));
  EXPECT_EQ(
      srv.Log().back().body,
      R"({"cas_required":true,"custom_metadata":{},"delete_version_after":"1h0m0s","max_versions":5})");
  KVMetadataPatchInput patch;
  // An engaged but empty map must go out as null, while the two settings left unset must not
  // appear in the body at all.
  patch.CustomMetadata = FreeMap{};
  patch.MaxVersions = 3;
  ASSERT_TRUE(v2.PatchMetadata(Background(), "x", patch));
  EXPECT_EQ(srv.Log().back().body, R"({"custom_metadata":null,"max_versions":3})");
  EXPECT_EQ(srv.Log().back().Header("Content-Type"), "application/merge-patch+json");

  auto list = v2.GetVersionsAsList(Background(), "x");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Version, 1);
  EXPECT_FALSE((*list)[0].DeletionTime.IsZero());
  EXPECT_EQ((*list)[1].Version, 2);
  EXPECT_TRUE((*list)[1].DeletionTime.IsZero());
}

TEST(KVv1, GetPutDelete) {
  CellarixServer srv;
  srv.Reply("GET", "/v1/secret/x", 200, R"({"data":{"a":"1"}})");
  srv.Reply("PUT", "/v1/secret/x", 204, "");
  srv.Reply("DELETE", "/v1/secret/x", 400, R"({"errors":["refused"]})");
  auto c = testing::ClientOf(srv);
  auto v1 = c->KVv1("secret");
  auto got = v1.Get(Background(), "x");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Str(*got, "a"), "1");
  // No reply is registered for this path, and the miss must come back as ErrSecretNotFound with
  // the place added.
  auto missing = v1.Get(Background(), "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "secret not found: at secret/nothing");
  EXPECT_TRUE(missing.error().Is(ErrSecretNotFound));
  EXPECT_TRUE(v1.Put(Background(), "x", {{"a", JSONString("2")}}));
  EXPECT_EQ(srv.Log().back().body, R"({"a":"2"})");
  auto del = v1.Delete(Background(), "x");
  ASSERT_FALSE(del);
  // Version 1 errors name "secret/x", without the "data" segment that version 2 puts in the path.
  EXPECT_TRUE(del.error().Message().starts_with("error deleting secret at secret/x: "));
}

}  // namespace
}  // namespace zvk::cellarix::api
