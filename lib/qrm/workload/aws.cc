#include "lib/qrm/workload/workload.h"

namespace zvk::qrm::workload {

Result<CallerIdentityRequest> AWSCredentialSource::GetCallerIdentityReq(
    const std::string& /*resource_name*/) const {
  return Fail("the AWS credential source is not available in this build");
}

}  // namespace zvk::qrm::workload
