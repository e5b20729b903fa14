// The run's customer-held-key steps over real step data: the manager they publish and the proxy
// they start only for an enabled manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/components/zorvane/operation.h"
#include "core/components/zorvane/pellamproxy/pellamproxy.h"
#include "internal/config/config.h"
#include "internal/hyok/manager.h"

namespace zvk::zorvane {
namespace {

TEST(HyokSteps, FeatureOnWithoutIdentityTokenGivesADisabledManagerAndNoProxy) {
  config::Config cfg;
  cfg.Address = "http://127.0.0.1:1";
  operation op;
  op.config = &cfg;
  op.run.operation = "plan";
  op.run.token = "t";
  op.features.Set("hyok-state-encryption", true);
  op.run.hyok_config.emplace();
  op.run.hyok_config->EncryptedDataKey.Id = "dek-1";

  auto data = step::NewProcessData();
  auto prep = op.prepSteps();
  ASSERT_TRUE(prep.at(0)->Execute(*data));
  ASSERT_TRUE(prep.at(1)->Execute(*data));
  auto* m = data->Get<std::shared_ptr<hyok::Manager>>("hyok-manager");
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE((*m)->Enabled());
  EXPECT_EQ(data->Get<std::shared_ptr<pellamproxy::PellamProxy>>("pellam-proxy"), nullptr);

  // The stop step has nothing to stop.
  auto teardown = op.teardownSteps();
  EXPECT_TRUE(teardown.back()->Execute(*data));

  // An address that does not parse fails the initialisation.
  cfg.Address = "://nope";
  auto bad = op.prepSteps().at(0)->Execute(*step::NewProcessData());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("invalid URL: "));
}

}  // namespace
}  // namespace zvk::zorvane
