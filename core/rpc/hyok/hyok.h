// The data-key operations the service asks of the agent over the broker link: generate, unwrap,
// rewrap and test a customer-held data key. Each call builds its key service client from the
// request's configuration, uses it once and closes it; every outcome is a reply (success false
// with a message on failure), never an error of the call.
#pragma once

#include "agent/v1/service.pb.h"
#include "internal/hyok/kms.h"
#include "lib/base/context.h"

namespace zvk::rpc::hyok {

agent::v1::GenerateDekResponse GenerateDEK(const Context& ctx,
                                           const agent::v1::GenerateDekRequest* req);
agent::v1::DecryptDekResponse DecryptDEK(const Context& ctx,
                                         const agent::v1::DecryptDekRequest* req);
agent::v1::ReEncryptDekResponse ReEncryptDEK(const Context& ctx,
                                             const agent::v1::ReEncryptDekRequest* req);
agent::v1::TestHyokConfigurationResponse TestHyokConfiguration(
    const Context& ctx, const agent::v1::TestHyokConfigurationRequest* req);

// The client a broker configuration names; an unknown or unspecified provider gives the mock.
[[nodiscard]] Result<zvk::hyok::KMSPtr> NewKmsFromAgentConfig(const Context& ctx,
                                                              const agent::v1::KmsConfig* cfg);

}  // namespace zvk::rpc::hyok
