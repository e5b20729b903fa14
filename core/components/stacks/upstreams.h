// The upstream stacks of a plan or apply job: where their output summaries are, and the download
// of those summaries into the values that a deployment's inputs may read.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/telemetry/telemetry.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/dynval/value.h"
#include "lib/json/value.h"
#include "lib/url/url.h"

namespace zvk::stacks {

struct stackDependency {
  std::optional<url::URL> OutputSummaryURL;
};
// Upstream name -> where its output summary is.
using stackDependencies = std::map<std::string, stackDependency>;

// The job data's "upstreams" object; the first bad member ends the decoding.
[[nodiscard]] Result<stackDependencies> decodeUpstreams(const nlohmann::json& value);

// Reads one JSON document with every number as a double-precision number, as the service's
// documents mean their numbers.
[[nodiscard]] Result<nlohmann::json> parseJSONAsDoubles(std::string_view text);

// Upstream name -> output name -> value.
using upstreamValues = std::map<std::string, std::map<std::string, dynval::Value>>;

// Where the job token may go: https URLs on the agent's service host (host and port as the
// service address names them), or http ones there when that host is a loopback host. The token
// never goes anywhere else, pre-signed storage URLs included.
bool jobTokenAllowedFor(const url::URL& target, const std::optional<url::URL>& service);

// How one JSON document of a job is downloaded: the trace span, the trace message logged with
// the response size, the prefix of decode errors, and, when set, the warning logged for a
// response stating content length 0, which then gives no document.
struct jobDocumentFetch {
  const char* spanName = "";
  const char* successMessage = "";
  std::string_view decodeError;
  const char* emptyWarning = nullptr;
};

// GETs the URL with the job token where jobTokenAllowedFor allows it: the body's text.
// Failures: "invalid HTTP request: ...", "request failed: ..." (exchange or status 400 and above)
// and the decode error for a body that could not be read.
[[nodiscard]] Result<std::optional<std::string>> fetchJobDocumentText(
    const Context& ctx, const telemetry::Telemetry& tel, const url::URL& target,
    std::string_view job_token, const std::optional<url::URL>& service,
    const jobDocumentFetch& how);

// A document that carries output values `outer_levels` deep (its arrays and objects around each
// value), read with the exact reader: the JSON rules' depth bound holds for each value, not
// counting the levels around it, and numbers keep every digit for readOutputValues to judge. The
// document views `text`, which must outlive it; a text that is no JSON fails with the error of
// parseJSONAsDoubles.
[[nodiscard]] Result<json::Document> parseOutputsDocument(std::string_view text,
                                                          size_t outer_levels);

// The members of an object of outputs, each value read as parseJSONAsDoubles reads it. An output
// whose value that reader refuses (a number beyond a double, too deep a nesting) is left out and
// named in `unreadable` with the reason; the others are kept.
struct outputValues {
  std::shared_ptr<nlohmann::json> values;  // an object
  std::vector<std::pair<std::string, Error>> unreadable;
};
outputValues readOutputValues(json::Value outputs);

// GETs the URL as JSON (numbers as doubles) with the job token where jobTokenAllowedFor allows
// it. Failures: "invalid HTTP request: ...", "request failed: ..." (exchange or status 400 and
// above) and the decode error.
[[nodiscard]] Result<std::optional<nlohmann::json>> fetchJobJSONDocument(
    const Context& ctx, const telemetry::Telemetry& tel, const url::URL& target,
    std::string_view job_token, const std::optional<url::URL>& service,
    const jobDocumentFetch& how);

// The stack output summary: published output name -> the output's "value" (any JSON value), or
// none when the document is JSON null. Numbers are held as double-precision numbers.
struct stackOutputSummary {
  // An object: output name -> its record's "value"; never null.
  std::shared_ptr<const nlohmann::json> publishedOutputs;
};

// Downloads one summary; an absent URL gives none without a request. The token is sent as a
// bearer only where jobTokenAllowedFor allows it.
[[nodiscard]] Result<std::optional<stackOutputSummary>> fetchStackOutputSummary(
    const Context& ctx, const telemetry::Telemetry& tel, const std::optional<url::URL>& target,
    std::string_view job_token, const std::optional<url::URL>& service);

// Every upstream's published outputs as dynamic values; the first failure ends it all. An
// upstream whose summary is JSON null gets an empty value map.
[[nodiscard]] Result<upstreamValues> fetchAndPrepUpstreamValues(
    const Context& ctx, const telemetry::Telemetry& tel, const stackDependencies& upstreams,
    std::string_view job_token, const std::optional<url::URL>& service);

}  // namespace zvk::stacks
