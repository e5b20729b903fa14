// A table check shared by the stack job signal decoders' tests: each case is a signal's job type
// and data, and either the decoding error or (empty) a cancel of operation "op".
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/structs/structs.h"

namespace zvk::stacks::testutil {

struct SignalCase {
  std::string type;
  nlohmann::json data;
  std::string error;  // empty: a cancel of operation "op"
};

template <typename Decode>
void ExpectSignalCases(Decode decode, const std::vector<SignalCase>& cases) {
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.type + " " + c.data.dump());
    structs::JobSignal sig;
    sig.JobType = c.type;
    sig.Data = *structs::JSONMap::FromJSON(c.data);
    auto got = decode(sig);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->operationID, "op");
      EXPECT_EQ(got->type, signalType::cancel);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace zvk::stacks::testutil
