/*
 * Fetches the output summaries of upstream stacks and turns their published outputs into dynamic
 * values. decodeUpstreams reads where the summaries are, and fetchAndPrepUpstreamValues takes them
 * one by one: fetchJobDocumentText downloads the text, parseOutputsDocument reads it exactly,
 * decodeSummary picks out the values, and these are then converted. On the way, jobTokenAllowedFor
 * decides whether a request carries the job token. fetchJobJSONDocument uses the same download but
 * reads a whole document as doubles. Nothing is kept between calls, and failures travel up as
 * Result errors.
 */
#include "core/components/stacks/upstreams.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "core/api/api.h"
#include "core/components/stacks/transfer.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg.h"
#include "internal/http/http.h"
#include "lib/base/gofmt.h"
#include "lib/json/bounded.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/download.h"
#include "lib/retryhttp/io.h"

namespace zvk::stacks {
namespace {

// Host name in lower case and the port, the scheme's default when the URL names none.
std::pair<std::string, std::string> hostAndPort(const url::URL& u) {
  std::string host = u.Hostname();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port = u.Port();
  // Filling in the default makes a stated and an omitted port compare equal: under https,
  // APP.example.io:443 and app.example.io both give app.example.io and 443.
  if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
  return {std::move(host), std::move(port)};
}

// The summary's published outputs, each output's "value" read as parseJSONAsDoubles reads it; an
// output whose value that reader refuses is named. `text` is the whole summary.
Result<std::optional<stackOutputSummary>> decodeSummary(json::Value doc, std::string_view text) {
  // JSON null is a success without a summary, unlike an object without published_outputs, which
  // gives a summary whose outputs are empty.
  if (doc.IsNull()) return std::optional<stackOutputSummary>();
  if (!doc.IsObject()) return Fail("the summary must be a JSON object");
  auto outputs = std::make_shared<nlohmann::json>(nlohmann::json::object());
  if (auto published = doc.Find("published_outputs"); published && !published->IsNull()) {
    if (!published->IsObject()) return Fail("published_outputs must be a JSON object");
    for (const auto& [name, record] : published->members()) {
      if (record.IsNull()) {
        (*outputs)[std::string(name)] = nullptr;
        continue;
      }
      if (!record.IsObject()) {
        return Fail(fmt::format("published output {} must be a JSON object", Quote(name)));
      }
      auto v = record.Find("value");
      if (!v) {
        (*outputs)[std::string(name)] = nullptr;
        continue;
      }
      // Each value is read from its own slice of the text, so nesting is counted from the value
      // and not from the levels around it.
      auto value = parseJSONAsDoubles(v->Raw());
      if (!value) {
        // Named at its place in the whole text, which the whole reading finds first.
        Error err = value.error();
        const auto* pe = err.As<json::ParseError>();
        // An offset from the slice counts from the value's start: in {"published_outputs": {"m":
        // {"value": 1e400}}} the number is at 0 in the slice but at 38 in the whole text.
        if (auto whole = parseJSONAsDoubles(text); !whole && pe != nullptr) {
          const auto* wpe = whole.error().As<json::ParseError>();
          // The whole text is held to the depth bound with its outer levels counted, so this
          // reading can fail for another reason; the value's own error then stays.
          if (wpe != nullptr && wpe->kind == pe->kind) err = whole.error();
        }
        return Fail(Errorf("published output {}: {}", Quote(name), err));
      }
      (*outputs)[std::string(name)] = std::move(*value);
    }
  }
  return std::optional<stackOutputSummary>(stackOutputSummary{.publishedOutputs = outputs});
}

}  // namespace

// Parses first and then rewrites integers in place, so 9007199254740993 comes out as
// 9007199254740992, which a double can hold. The reader's error is passed on unwrapped, as
// decodeSummary looks for a json::ParseError in it.
Result<nlohmann::json> parseJSONAsDoubles(std::string_view text) {
  nlohmann::json out;
  if (auto r = json::ParseBounded(text, out); !r) return Fail(r.error());
  // Integers become doubles; containers are walked with a stack of their own, as the reader
  // bounds their depth but not their width.
  std::vector<nlohmann::json*> pending{&out};
  while (!pending.empty()) {
    nlohmann::json* v = pending.back();
    pending.pop_back();
    if (v->is_number_integer() || v->is_number_unsigned()) {
      *v = v->get<double>();
    } else if (v->is_structured()) {
      // The pointers stay valid because only scalars are replaced; no container gains or loses an
      // element during the walk.
      for (auto& e : *v) pending.push_back(&e);
    }
  }
  return out;
}

Result<stackDependencies> decodeUpstreams(const nlohmann::json& value) {
  if (!value.is_object()) return Fail("must be a JSON object");
  stackDependencies out;
  // nlohmann::json keeps object keys sorted by default, so with several bad members the one
  // reported is first by name, not by place in the text.
  for (const auto& [name, meta] : value.items()) {
    if (meta.is_null()) return Fail(fmt::format("missing metadata for upstream {}", name));
    if (!meta.is_object()) {
      return Fail(fmt::format("metadata for upstream {} must be a JSON object", name));
    }
    const nlohmann::json* u = nullptr;
    if (auto it = meta.find("output_summary_url"); it != meta.end()) u = &*it;
    auto parsed = decodeURLFromJSON(u);
    if (!parsed)
      return Fail(Errorf("invalid URL for upstream {}: {}", Quote(name), parsed.error()));
    out.emplace(name, stackDependency{.OutputSummaryURL = std::move(*parsed)});
  }
  return out;
}

bool jobTokenAllowedFor(const url::URL& target, const std::optional<url::URL>& service) {
  if (!service || service->Host.empty()) return false;
  if (target.Scheme != service->Scheme) return false;
  // The schemes are equal by now, so this limits plain http to a loopback target; the final
  // comparison then requires the service to be that same host.
  if (target.Scheme != "https" &&
      !(target.Scheme == "http" && api::IsLoopbackHost(target.Hostname()))) {
    return false;
  }
  return hostAndPort(target) == hostAndPort(*service);
}

Result<std::optional<std::string>> fetchJobDocumentText(const Context& ctx,
                                                       const telemetry::Telemetry& tel,
                                                       const url::URL& target,
                                                       std::string_view job_token,
                                                       const std::optional<url::URL>& service,
                                                       const jobDocumentFetch& how) {
  std::optional<std::string> doc;
  auto r = tel.TraceContext(ctx, how.spanName, [&](const Context& c) -> Result<void> {
    // A download: its requests (a redirect's included) share the progress rule's deadline.
    const auto download = retryhttp::Download::Start(c);
    auto get = [&](const url::URL& u, bool with_token) -> Result<retryhttp::ResponsePtr> {
      // Each request has its own client, so switching off redirects for the one with the token
      // leaves the later fetch without it unchanged.
      auto client = http::NewClient(tel.logger());
      auto req = retryhttp::NewRequestWithContext(download->ctx(), "GET", u.String());
      if (!req) return Fail(Errorf("invalid HTTP request: {}", req.error()));
      download->Bind(req->http());
      req->http().Header.Set("Accept", "application/json");
      if (with_token) {
        req->http().Header.Set("Authorization", "Bearer " + std::string(job_token));
        // A redirect is not followed with the token; see below.
        client->HttpClient->FollowRedirects = false;
      }
      auto resp = client->Do(*req);
      if (!resp) return Fail(Errorf("request failed: {}", download->Failure(resp.error())));
      return std::move(*resp);
    };
    // The token belongs to the agent's service; pre-signed storage URLs get none, and neither
    // does the target of a redirect, which is fetched afresh without it.
    const bool with_token = jobTokenAllowedFor(target, service);
    auto resp = get(target, with_token);
    if (!resp) return Fail(resp.error());
    if (const int st = (*resp)->StatusCode;
        with_token && (st == 301 || st == 302 || st == 303 || st == 307 || st == 308)) {
      const std::string location = (*resp)->Header.Get("Location");
      // The assignment below replaces this response, so its body is closed here; the close after
      // reading reaches only the last one.
      if ((*resp)->Body) (void)(*resp)->Body->Close();
      auto next = url::Parse(location);
      // An empty Location is refused separately because an empty reference resolves to the base
      // URL, which would ask the same target again.
      if (location.empty() || !next) {
        return Fail(
            Error(fmt::format("request failed: {} without a usable Location", (*resp)->Status)));
      }
      // A relative Location is resolved against the target: /blob/x after a request for /api/sum
      // keeps the scheme and host. The token stays off even when the redirect remains on the
      // service's host.
      resp = get(target.ResolveReference(*next), false);
      if (!resp) return Fail(resp.error());
    }
    retryhttp::HttpResponse& res = **resp;
    // The body is read whole and closed on every path before the answer is judged.
    Result<std::string> body = std::string();
    if (res.Body) {
      body = retryhttp::ReadAll(*res.Body);
      (void)res.Body->Close();
    }
    // The status comes before any read error, so a 500 whose body broke off is reported by its
    // status.
    if (res.StatusCode >= 400) {
      return Fail(Error(fmt::format("request failed: {}", res.Status)));
    }
    // Goes by the response's content length, not by the bytes read, and applies only when the
    // caller gave a warning; otherwise an empty body is returned as empty text.
    if (how.emptyWarning != nullptr && res.ContentLength == 0) {
      tel.LogWarn(how.emptyWarning);
      return {};
    }
    tel.LogTrace(how.successMessage, "size", res.ContentLength);
    if (!body) return Fail(Errorf("{}: {}", how.decodeError, body.error()));
    doc = std::move(*body);
    return {};
  });
  if (!r) return Fail(r.error());
  return doc;
}

Result<std::optional<nlohmann::json>> fetchJobJSONDocument(const Context& ctx,
                                                           const telemetry::Telemetry& tel,
                                                           const url::URL& target,
                                                           std::string_view job_token,
                                                           const std::optional<url::URL>& service,
                                                           const jobDocumentFetch& how) {
  auto text = fetchJobDocumentText(ctx, tel, target, job_token, service, how);
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<nlohmann::json>();
  auto parsed = parseJSONAsDoubles(**text);
  if (!parsed) return Fail(Errorf("{}: {}", how.decodeError, parsed.error()));
  return std::optional(std::move(*parsed));
}

// With outer_levels 3, a value of 512 nested arrays makes 515 levels in all. The bound is only
// raised here; parseJSONAsDoubles holds each value to the plain bound later, when its slice is
// read.
Result<json::Document> parseOutputsDocument(std::string_view text, size_t outer_levels) {
  auto doc =
      json::Document::ParseView(text, {.max_depth = json::kMaxNestingDepth + outer_levels});
  if (doc) return doc;
  // A text that is no JSON at all is named as every other document of a job is.
  if (auto whole = parseJSONAsDoubles(text); !whole) return Fail(whole.error());
  return Fail(doc.error());
}

// Unlike decodeSummary, which stops at the first refused value, this goes on, so one unreadable
// output does not cost the caller the others.
outputValues readOutputValues(json::Value outputs) {
  outputValues out;
  out.values = std::make_shared<nlohmann::json>(nlohmann::json::object());
  for (const auto& m : outputs.members()) {
    auto v = parseJSONAsDoubles(m.value.Raw());
    if (!v) {
      out.unreadable.emplace_back(std::string(m.key), v.error());
      continue;
    }
    (*out.values)[std::string(m.key)] = std::move(*v);
  }
  return out;
}

Result<std::optional<stackOutputSummary>> fetchStackOutputSummary(
    const Context& ctx, const telemetry::Telemetry& tel, const std::optional<url::URL>& target,
    std::string_view job_token, const std::optional<url::URL>& service) {
  if (!target) return std::optional<stackOutputSummary>();
  static constexpr std::string_view kDecodeError = "failed to decode upstream stack response";
  // No emptyWarning is given, so an empty body is not taken for a missing document; it goes on to
  // the parser, which needs a JSON value.
  auto text = fetchJobDocumentText(ctx, tel, *target, job_token, service,
                                   {.spanName = "Fetch outputs for upstream stack",
                                    .successMessage = "successful upstream stack output download",
                                    .decodeError = kDecodeError});
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<stackOutputSummary>();
  // The document, "published_outputs" and each output's record lie around the values.
  auto doc = parseOutputsDocument(**text, 3);
  if (!doc) return Fail(Errorf("{}: {}", kDecodeError, doc.error()));
  // doc only views the text, but the summary holds copies of names and values, so it may outlive
  // both.
  auto decoded = decodeSummary(doc->root(), **text);
  if (!decoded) return Fail(Errorf("{}: {}", kDecodeError, decoded.error()));
  return std::move(*decoded);
}

Result<upstreamValues> fetchAndPrepUpstreamValues(const Context& ctx,
                                                  const telemetry::Telemetry& tel,
                                                  const stackDependencies& upstreams,
                                                  std::string_view job_token,
                                                  const std::optional<url::URL>& service) {
  upstreamValues out;
  for (const auto& [name, dep] : upstreams) {
    if (!dep.OutputSummaryURL) {
      return Fail(fmt::format("upstream {} has no output summary URL", Quote(name)));
    }
    auto summary = fetchStackOutputSummary(ctx, tel, dep.OutputSummaryURL, job_token, service);
    if (!summary) return Fail(summary.error());
    // The entry is made before the null check so that an upstream without a summary still appears,
    // with an empty map.
    auto& values = out[name];
    // A null summary has no outputs: every reference to this upstream then fails in the scope.
    if (!*summary) continue;
    for (const auto& [output, value] : (*summary)->publishedOutputs->items()) {
      auto v = zvdeploycfg::convertToDynamicValue(value);
      if (!v) {
        return Fail(
            Errorf("failed to convert the value of output {}: {}", Quote(output), v.error()));
      }
      values.insert_or_assign(output, std::move(*v));
    }
  }
  return out;
}

}  // namespace zvk::stacks
