/*
 * Runs the loaders on real files, made by the openssl command line tool in a temporary directory,
 * so that program must be on the PATH. One test follows the CA sources from the choice of a source
 * to the TLS settings; the other covers key pairs and their mismatches.
 */
#include "lib/cellarix/certutil/certutil.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test/fakes/scoped_env.h"

namespace zvk::cellarix::certutil {
namespace {

// A self-signed certificate "<name>.pem" with its key "<name>.key" in `dir`.
void MakeCert(const std::string& dir, const std::string& name) {
  // With -nodes the key is written unencrypted and loads without a passphrase. The tool's output
  // is discarded, so a failure shows only as a non-zero exit status.
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-days 1 -subj /CN=" +
      name + " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name +
      ".pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(LoadCACerts, UsesTheFirstSourceGivenAndNamesBadFiles) {
  fakes::TempDir dir;
  MakeCert(dir.path(), "a");
  std::filesystem::create_directories(dir.path() + "/roots/sub");
  std::filesystem::copy_file(dir.path() + "/a.pem", dir.path() + "/roots/sub/a.pem");
  // In the walk "notes.txt" comes before "sub", and one file without a certificate fails the whole
  // directory although sub/a.pem is good.
  const std::string bad = dir.Write("roots/notes.txt", "no certificate here\n");

  // A file and a broken directory: only the file is read.
  CASource both{dir.path() + "/a.pem", "", dir.path() + "/roots"};
  auto pool = LoadCACerts(&both);
  ASSERT_TRUE(pool) << pool.error().Message();
  ASSERT_TRUE(pool->has_value());
  EXPECT_EQ((*pool)->Count, 1);

  CASource by_dir{"", "", dir.path() + "/roots"};
  auto failed = LoadCACerts(&by_dir);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Error loading CA Path: Couldn't parse PEM in: " + bad);

  EXPECT_EQ(AppendCertificate("junk").error().Message(), "Error appending CA: Couldn't parse PEM");
  EXPECT_EQ(LoadCAFile(bad).error().Message(),
            "Error loading CA File: Couldn't parse PEM in: " + bad);
  // Having no source is a success without a pool, not an error.
  auto none = LoadCACerts(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The pool replaces the roots of the settings.
  retryhttp::TLSSettings tls;
  tls.CAFile = "/old";
  ASSERT_TRUE(ConfigureTLS(&tls, CASource{dir.path() + "/a.pem", "", ""}));
  EXPECT_TRUE(tls.CAFile.empty());
  EXPECT_NE(tls.CABytes.find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST(LoadX509KeyPair, ChecksBothPartsAndThatTheyMatch) {
  fakes::TempDir dir;
  MakeCert(dir.path(), "a");
  MakeCert(dir.path(), "b");
  const std::string a = dir.path() + "/a";
  EXPECT_TRUE(LoadX509KeyPair(a + ".pem", a + ".key"));
  // Both files parse here, so this reaches the check that they match.
  EXPECT_EQ(LoadX509KeyPair(a + ".pem", dir.path() + "/b.key").error().Message(),
            "tls: private key does not match public key");
  // A key file does hold PEM, but no certificate block, which counts as finding nothing.
  EXPECT_EQ(LoadX509KeyPair(a + ".key", a + ".key").error().Message(),
            "tls: failed to find any PEM data in certificate input");
  EXPECT_FALSE(LoadX509KeyPair(a + ".missing", a + ".key"));
}

}  // namespace
}  // namespace zvk::cellarix::certutil
