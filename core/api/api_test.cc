/*
 * Drives a Service against a local fake of the hosted service and checks both ends: the requests
 * the fake recorded, and what came back as results, hook calls and log text. SetUp starts the fake
 * and Configure builds the config, client, logger and service around its address; a test may call
 * Configure again to change the address. The hooks append to the fixture's vectors and counters,
 * which Configure leaves as they are. An answer queued on the fake serves one matching request,
 * after which the fake answers by itself again.
 */
#include "core/api/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/errors/errors.h"
#include "test/fakes/fake_service.h"
#include "version/version.h"

namespace zvk::api {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Log sink that keeps everything written to it in one string. The mutex lets Text run while a
// logger writes from another thread.
class CaptureWriter : public mvlog::Writer {
 public:
  // Takes all of the input and reports its full size, so the logger sees neither a short write nor
  // an error.
  Result<size_t> Write(std::string_view b) override {
    std::lock_guard lock(mu_);
    text_.append(b);
    return b.size();
  }
  // Returns a copy made under the lock, so later log lines do not change what the caller holds.
  // The text is never cleared: it holds all lines since this writer was made.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A service client against a fresh fake, with hooks that record what they are given.
class ServiceTest : public ::testing::Test {
 protected:
  // The assertion must come before the dereference: a fake that failed to start leaves no value to
  // move out. The token given here has to equal the one Configure puts in the config, or the fake
  // refuses the requests.
  void SetUp() override {
    auto svc = fakes::FakeService::Start({.Token = "tok"});
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    fake_ = std::move(*svc);
    Configure(fake_->URL());
  }

  // Replaces the config, client, log sink, logger and service, while the fake and all recorded
  // hook calls stay. The previous service refers to the same cfg_ until the last statement
  // replaces it, so no request may be running during this call. A failed assertion in here returns
  // from Configure only, not from the test that called it.
  void Configure(std::string address) {
    cfg_ = config::Config();
    cfg_.Token = "tok";
    cfg_.DataDir = "/tmp/agent";
    cfg_.Accept = "plan,apply";
    cfg_.Address = std::move(address);
    ASSERT_TRUE(cfg_.Eval().has_value());
    auto client = retryhttp::NewClient();
    // One attempt per request: a failure comes back at once, and the texts that count attempts say
    // 1.
    client->RetryMax = 0;
    client->Logger = std::monostate{};
    out_ = std::make_shared<CaptureWriter>();
    logger_ = logger::Logger::New({logger::WithName("core"), logger::WithLevel("trace")});
    logger_->SetOutput(out_);
    // The hooks record without a lock, so tests read the fields after the request has returned.
    // HandleSignal runs while the push holds the message index mutex, which is not recursive; a
    // hook that pushed another status from there would block on it.
    Hooks hooks{
        .SetError = [this](const Error& e) { errors_.push_back(e); },
        .Interrupt = [this] { ++interrupts_; },
        .ForceCancel = [this] { ++force_cancels_; },
        .HandleSignal = [this](const structs::Signal& s) { signals_.push_back(s); },
        .SetRetryAfter = [this](std::chrono::nanoseconds d) { delays_.push_back(d); },
        .StartTimer =
            [this](std::string_view name) {
              started_.emplace_back(name);
              // The returned function runs after the hook has returned, so it owns a copy of the
              // name instead of keeping the string_view.
              return [this, n = std::string(name)] { recorded_.push_back(n); };
            },
    };
    service_ = std::make_unique<Service>(cfg_, client, logger_, hooks);
  }

  // The fake's address is known only at run time, so the expected error texts are put together
  // from it.
  std::string Base() const { return fake_->URL(); }

  std::unique_ptr<fakes::FakeService> fake_;
  // The service keeps a reference to this config. Being declared earlier, it is destroyed after
  // service_.
  config::Config cfg_;
  std::shared_ptr<CaptureWriter> out_;
  logger::LoggerPtr logger_;
  std::unique_ptr<Service> service_;
  // Keeps each error passed to SetError in order, so a test can count the calls as well as read
  // the last one.
  std::vector<Error> errors_;
  int interrupts_ = 0, force_cancels_ = 0;
  std::vector<structs::Signal> signals_;
  std::vector<std::chrono::nanoseconds> delays_;
  std::vector<std::string> started_, recorded_;
};

TEST_F(ServiceTest, RequestsCarryTheAgentHeaders) {
  Configure(Base() + "/some/base/path?q=1");
  auto receipt = service_->Register({.Name = "a1", .Arch = "amd64", .OS = "linux"});
  ASSERT_TRUE(receipt.has_value()) << receipt.error().Message();
  EXPECT_EQ(receipt->ID, "agent-fake");
  EXPECT_EQ(receipt->PoolID, "pool-fake");
  // Set between the registration and the other two requests, so the first must lack the
  // Zvk-Agent-Id header and the later two must carry it.
  service_->SetAgentID(receipt->ID);
  ASSERT_TRUE(service_->FetchJob().has_value());
  ASSERT_TRUE(service_->PushStatus({.Status = "idle"}).has_value());

  auto reqs = fake_->Requests();
  // Stops the test on a wrong count, since the checks below index the three entries directly.
  ASSERT_EQ(reqs.size(), 3u);
  const std::string version = agentversion::Version().String();
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.Method);
    EXPECT_EQ(r.Header("User-Agent"), "zvk-agent/" + version);
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.Header("Zvk-Agent-Version"), version);
  }
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Path, "/api/agent/register");
  // Compared byte for byte, so the key order and the newline that ends the document count too.
  EXPECT_EQ(reqs[0].Body, "{\"name\":\"a1\",\"arch\":\"amd64\",\"os\":\"linux\"}\n");
  EXPECT_FALSE(reqs[0].HasHeader("Zvk-Agent-Id"));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");

  EXPECT_EQ(reqs[1].Method, "GET");
  EXPECT_EQ(reqs[1].Path, "/api/agent/jobs");  // the address's path is replaced
  EXPECT_EQ(reqs[1].Header("Zvk-Agent-Id"), "agent-fake");
  EXPECT_EQ(reqs[1].Header("Zvk-Agent-Accept"), "plan,apply");
  EXPECT_FALSE(reqs[1].HasHeader("Content-Type"));

  EXPECT_EQ(reqs[2].Method, "PUT");
  EXPECT_EQ(reqs[2].Path, "/api/agent/status");
  EXPECT_EQ(reqs[2].Header("Zvk-Agent-Id"), "agent-fake");
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].Header("Zvk-Agent-Message-Index"), "0");
  // The Job pointer is null here and leaves no key in the body.
  EXPECT_EQ(reqs[2].Body, "{\"status\":\"idle\"}\n");

  EXPECT_EQ(started_, (std::vector<std::string>{"register", "fetch_job", "update_status"}));
  // The requests do not overlap, so the timers end in the order they started, each recorded once.
  EXPECT_EQ(recorded_, started_);
}

TEST_F(ServiceTest, RegistrationFailures) {
  // Only 200 brings a receipt: a 201 is an error even though its body is a valid JSON object.
  fake_->QueueResponse("POST", "/api/agent/register", {.Status = 201, .Body = "{}"});
  auto created = service_->Register({});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Message(),
            "POST " + Base() + "/api/agent/register: unexpected status code (201 Created)");
  // The error keeps its type, so a caller can tell an answer from the service apart from a
  // transport failure.
  ASSERT_NE(created.error().As<errors::APIError>(), nullptr);

  fake_->QueueResponse("POST", "/api/agent/register", {.Status = 200, .Body = "[]"});
  auto bad = service_->Register({});
  ASSERT_FALSE(bad.has_value());
  // An answer that cannot be decoded fails the attempt: the client gives up after its one.
  EXPECT_EQ(bad.error().Message(),
            "POST " + Base() +
                "/api/agent/register giving up after 1 attempt(s): failed decoding registration "
                "response: json: cannot unmarshal array into value of type RegistrationReceipt");

  Configure(Base());
  // The service holds cfg_ by reference, so a token changed after construction is the one the next
  // request sends. The fake expects "tok" and answers 401.
  cfg_.Token = "wrong";
  auto refused = service_->Register({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "POST " + Base() +
                "/api/agent/register: unexpected status code (401 Unauthorized): invalid agent "
                "token");
  EXPECT_TRUE(errors_.empty());  // registration stores no fatal error
}

TEST_F(ServiceTest, FetchJobReturnsTheJobOrNothing) {
  structs::Job job{.Version = 1, .Type = "plan"};
  // Job::ID() comes from run_id in this data, as the check on "run-7" shows.
  job.Data = *structs::JSONMap::Parse(R"({"run_id":"run-7"})");
  fake_->QueueJob(job);
  auto got = service_->FetchJob();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The result has two levels: the outer one tells whether the fetch failed, the inner one whether
  // there was a job. An empty queue is a success with an empty inner value.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->ID(), "run-7");

  auto none = service_->FetchJob();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(delays_.empty());  // no Retry-After, no delay

  // A job of a type this agent does not accept is not handed to it.
  fake_->QueueJob({.Type = "ingress"});
  auto skipped = service_->FetchJob();
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE(skipped->has_value());

  // Queued as raw text because a structs::Job cannot hold a string as its version. The type is one
  // the agent accepts, so the failure comes from decoding.
  fake_->QueueRawJob(R"({"type":"plan","version":"x"})");
  auto bad = service_->FetchJob();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "failed decoding job: json: cannot unmarshal string into Job.version of type int");
}

TEST_F(ServiceTest, RetryAfterSetsTheNextDelay) {
  struct Case {
    const char* header;
    // nullopt means that the hook must not be called at all, which differs from a call with 0s.
    std::optional<std::chrono::nanoseconds> delay;
    const char* log;
  };
  // The last two kinds of large value fail at different points. 99999999999999999999 exceeds the
  // int64 maximum of 9223372036854775807, so parsing fails and no delay is set. 99999999999999
  // parses, but as nanoseconds it would be about 10^23, beyond int64, so it has to be cut before
  // the conversion. 3600 equals the cap and passes without the cut's log line; negative values
  // reach the hook unchanged.
  for (const Case& c : std::initializer_list<Case>{
           {"45", 45s, "Server specified delay for next job fetch: delay=45s"},
           {"0", 0s, "delay=0s"},
           {"-5", -5s, "delay=-5s"},
           {"+2", 2s, "delay=2s"},
           {"abc", std::nullopt,
            "Invalid Retry-After header received: error=\"parsing \\\"abc\\\": invalid syntax\""},
           {"1.5", std::nullopt, "Invalid Retry-After header received"},
           {"99999999999999999999", std::nullopt, "value out of range"},
           {"3600", 1h, "delay=1h0m0s"},
           // Longer waits are cut to an hour, and the cut is logged.
           {"99999999999999", 1h,
            "Server specified delay for next job fetch exceeds the cap; waiting the cap: "
            "requested=99999999999999 cap=1h0m0s"},
       }) {
    SCOPED_TRACE(c.header);
    delays_.clear();
    fake_->QueueResponse("GET", "/api/agent/jobs",
                         {.Status = 204, .Headers = {{"Retry-After", c.header}}});
    auto r = service_->FetchJob();
    // A header that cannot be parsed does not fail the fetch; it still counts as "no job".
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    if (c.delay) {
      // Comparing with a one-element vector also proves that the hook ran exactly once.
      EXPECT_EQ(delays_, std::vector<std::chrono::nanoseconds>{*c.delay});
    } else {
      EXPECT_TRUE(delays_.empty());
    }
    EXPECT_THAT(out_->Text(), HasSubstr(c.log));
  }
}

// A body whose declared length is beyond the limit is read no further than its start, which
// names no job here: the fetch fails naming the cap.
TEST_F(ServiceTest, FetchJobRefusesADeclaredOversizedBody) {
  // One byte over the cap: 64 << 20 is 67108864, and the filler is 67108865 bytes.
  fake_->QueueResponse("GET", "/api/agent/jobs", {.Status = 200, .FillerBytes = kMaxBodySize + 1});
  auto got = service_->FetchJob();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "failed decoding job: the job body is larger than the agent's cap of 67108864 bytes");
}

TEST_F(ServiceTest, FetchJobStopsTheAgentOnFatalAnswers) {
  int expected_errors = 0;
  // The same service takes all four answers, so errors and interrupts grow by one per round, up to
  // 4. The caller sees a success without a job each time; the reason to stop travels only through
  // the hooks.
  for (int code : {401, 403, 410, 426}) {
    SCOPED_TRACE(code);
    fake_->QueueResponse("GET", "/api/agent/jobs",
                         {.Status = code, .Body = R"({"error":"agent revoked"})"});
    auto r = service_->FetchJob();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    ASSERT_EQ(errors_.size(), size_t(++expected_errors));
    EXPECT_THAT(errors_.back().Message(), HasSubstr("GET " + Base() + "/api/agent/jobs: "));
    EXPECT_THAT(errors_.back().Message(), HasSubstr(std::to_string(code)));
    EXPECT_THAT(errors_.back().Message(), HasSubstr("): agent revoked"));
    EXPECT_EQ(interrupts_, expected_errors);
  }
  EXPECT_EQ(errors_[0].Message(),
            "GET " + Base() +
                "/api/agent/jobs: unexpected status code (401 Unauthorized): agent "
                "revoked");

  // Other answers are returned as errors and stop nothing.
  fake_->QueueResponse("GET", "/api/agent/jobs", {.Status = 418, .Body = "not json"});
  // The body is not JSON, so the message ends after the status text, with no ": reason" as in the
  // cases above.
  auto teapot = service_->FetchJob();
  ASSERT_FALSE(teapot.has_value());
  EXPECT_EQ(teapot.error().Message(),
            "GET " + Base() + "/api/agent/jobs: unexpected status code (418 I'm a teapot)");
  // Still the four from the loop: the 418 added none.
  EXPECT_EQ(interrupts_, 4);
  // A refused fetch leaves the running job alone; only a refused status push force-cancels it.
  EXPECT_EQ(force_cancels_, 0);
}

// Follows the index over five pushes. The first sends 0 and the fake answers 1; the second sends 1
// and gets 7; the third (no header) and the fourth (204) send 7 and keep it; the fifth sends 7 and
// the fake's own answer moves it to 8.
TEST_F(ServiceTest, PushStatusFollowsTheMessageIndex) {
  auto busy =
      std::make_shared<structs::JobStatus>(structs::JobStatus{.Type = "plan", .Status = "running"});
  structs::Signal sig;
  sig.JobSignal = std::make_shared<structs::JobSignal>();
  sig.JobSignal->JobType = "plan";
  sig.JobSignal->Data = *structs::JSONMap::Parse(R"({"run_id":"r","signal":"cancel"})");
  sig.FlashMessages.push_back(
      std::make_shared<structs::FlashMessage>(structs::FlashMessage{"hi", "warn"}));
  fake_->QueueSignal(sig);

  ASSERT_TRUE(service_->PushStatus({.Status = "busy", .Job = busy}).has_value());
  ASSERT_EQ(signals_.size(), 1u);
  // Has to stop the test on null, because the next checks dereference the pointer.
  ASSERT_NE(signals_[0].JobSignal, nullptr);
  EXPECT_EQ(signals_[0].JobSignal->Data.String("signal"), "cancel");
  EXPECT_EQ(signals_[0].FlashMessages.at(0)->Text, "hi");
  EXPECT_EQ(service_->MessageIndex(), 1);

  // A null body handles nothing but still takes the index.
  fake_->QueueResponse(
      "PUT", "/api/agent/status",
      {.Status = 200, .Body = "null", .Headers = {{"Zvk-Agent-Message-Index", "7"}}});
  ASSERT_TRUE(service_->PushStatus({.Status = "busy"}).has_value());
  // The hook is called for the null body as well, with a Signal whose JobSignal is null.
  EXPECT_EQ(signals_.size(), 2u);
  EXPECT_EQ(signals_[1].JobSignal, nullptr);
  EXPECT_EQ(service_->MessageIndex(), 7);

  // Without the header the index stays, and 204 leaves it too.
  fake_->QueueResponse("PUT", "/api/agent/status", {.Status = 200, .Body = "{}"});
  ASSERT_TRUE(service_->PushStatus({.Status = "idle"}).has_value());
  EXPECT_THAT(out_->Text(), HasSubstr("Failed parsing message index"));
  fake_->QueueResponse("PUT", "/api/agent/status", {.Status = 204});
  ASSERT_TRUE(service_->PushStatus({.Status = "idle"}).has_value());
  EXPECT_EQ(service_->MessageIndex(), 7);
  // Nothing is queued for this push, so the fake answers by itself and the index advances again.
  ASSERT_TRUE(service_->PushStatus({.Status = "idle"}).has_value());

  std::vector<std::string> sent;
  for (const auto& r : fake_->Requests("PUT", "/api/agent/status")) {
    sent.push_back(r.Header("Zvk-Agent-Message-Index"));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"0", "1", "7", "7", "7"}));
  EXPECT_EQ(service_->MessageIndex(), 8);
  auto statuses = fake_->Statuses();
  ASSERT_EQ(statuses.size(), 5u);
  ASSERT_NE(statuses[0].Job, nullptr);
  EXPECT_EQ(statuses[0].Job->Status, "running");
}

TEST_F(ServiceTest, PushStatusFailures) {
  // Any 2xx answers the push: a 200 whose body cannot be decoded (or read) is logged, no signal
  // is handled, and the push counts as answered.
  fake_->QueueResponse("PUT", "/api/agent/status", {.Status = 200, .Body = "{\"job\":7}"});
  auto bad = service_->PushStatus({.Status = "idle"});
  ASSERT_TRUE(bad.has_value()) << bad.error().Message();
  EXPECT_THAT(out_->Text(),
              HasSubstr("/api/agent/status: failed decoding response body: json: cannot unmarshal "
                        "number into Signal.job of type object"));
  EXPECT_TRUE(signals_.empty());
  // Only the body of a 200 is decoded, so text that is not JSON does no harm under another 2xx.
  fake_->QueueResponse("PUT", "/api/agent/status", {.Status = 202, .Body = "<html>"});
  EXPECT_TRUE(service_->PushStatus({.Status = "idle"}).has_value());

  fake_->QueueResponse("PUT", "/api/agent/status", {.Status = 409, .Body = R"({"error":"x"})"});
  auto conflict = service_->PushStatus({.Status = "idle"});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().Message(),
            "PUT " + Base() + "/api/agent/status: unexpected status code (409 Conflict): x");
  // A 409 is returned to the caller but does not stop polling.
  EXPECT_EQ(interrupts_, 0);

  fake_->RejectAgent(403, "agent disabled");
  auto forbidden = service_->PushStatus({.Status = "busy"});
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(forbidden.error().Message(),
            "PUT " + Base() +
                "/api/agent/status: unexpected status code (403 Forbidden): agent disabled");
  ASSERT_EQ(errors_.size(), 1u);
  // Unlike a fetch, a refused push both stores the error and returns it, so the two texts must
  // match.
  EXPECT_EQ(errors_[0].Message(), forbidden.error().Message());
  EXPECT_EQ(interrupts_, 1);
  EXPECT_EQ(force_cancels_, 1);
}

TEST_F(ServiceTest, TransportFailuresAreWrapped) {
  const std::string address = Base();
  // The address is taken first and reused once nothing answers there. Configure then builds a new
  // client, which has no open connection left from before the stop.
  fake_->Stop();
  Configure(address);
  auto fetch = service_->FetchJob();
  ASSERT_FALSE(fetch.has_value());
  EXPECT_THAT(fetch.error().Message(), HasSubstr("failed fetching jobs: "));
  auto push = service_->PushStatus({.Status = "idle"});
  ASSERT_FALSE(push.has_value());
  EXPECT_THAT(push.error().Message(), HasSubstr("failed pushing status update: "));
  auto reg = service_->Register({});
  ASSERT_FALSE(reg.has_value());
  // Register passes the transport error on without a prefix of its own, while the other two add
  // one. The request path contains "register" but not "registration", so it cannot trip this
  // check.
  EXPECT_THAT(reg.error().Message(), ::testing::Not(HasSubstr("registration")));
  EXPECT_EQ(started_.size(), 3u);
  EXPECT_EQ(recorded_.size(), 3u);  // timers are recorded on failures too
}

TEST_F(ServiceTest, TheTokenGoesOnlyOverHTTPSOrToLoopback) {
  struct Case {
    std::string address;
    const char* error;  // empty: allowed
  };
  for (const Case& c : std::vector<Case>{
           {"http://example.com",
            "refusing to send the agent token to \"http://example.com/api/agent/jobs\": "
            "the address must use https (http only for a loopback host)"},
           {"http://10.0.0.1:8080", "refusing to send"},
           {"ftp://127.0.0.1", "refusing to send"},
           {"https://example.com", ""},
           {"http://localhost:1", ""},
           {"http://127.1.2.3:1", ""},
           {"http://[::1]:1", ""},
       }) {
    SCOPED_TRACE(c.address);
    Configure(c.address);
    // Only builds the request and sends nothing, so the allowed addresses are never contacted.
    auto req = service_->NewRequest("GET", "/api/agent/jobs", std::nullopt);
    if (*c.error == '\0') {
      EXPECT_TRUE(req.has_value());
    } else {
      ASSERT_FALSE(req.has_value());
      EXPECT_THAT(req.error().Message(), HasSubstr(c.error));
      // The fetch goes through the same check and puts its own prefix before the refusal.
      auto fetch = service_->FetchJob();
      ASSERT_FALSE(fetch.has_value());
      EXPECT_THAT(fetch.error().Message(),
                  HasSubstr("failed creating job fetch request: refusing"));
    }
  }
  EXPECT_TRUE(fake_->Requests().empty());

  // Plain http to loopback is warned about once per service.
  Configure(Base());
  // Configure has just made a new service and an empty log, so the warning has not been given yet;
  // two fetches must produce it once.
  ASSERT_TRUE(service_->FetchJob().has_value());
  ASSERT_TRUE(service_->FetchJob().has_value());
  const std::string log = out_->Text();
  const std::string warning = "Sending the agent token over plain http to a loopback address";
  // Needed before the next comparison: with no match at all, find and rfind would both return npos
  // and compare equal.
  ASSERT_THAT(log, HasSubstr(warning));
  // The first and the last match are at the same position, so the warning occurs exactly once.
  EXPECT_EQ(log.find(warning), log.rfind(warning));
}

TEST(ParseInt, AcceptsASignAndDigitsOnly) {
  EXPECT_EQ(ParseInt("0"), 0);
  // The magnitude of the minimum is one more than the maximum, so parsing the digits as a positive
  // int64 and negating afterwards would overflow.
  EXPECT_EQ(ParseInt("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ParseInt("9223372036854775807"), std::numeric_limits<int64_t>::max());
  // The last value is the maximum plus one. The others have no digits, or hold a character that is
  // neither a leading sign nor a decimal digit; spaces are not trimmed.
  for (const char* bad : {"", "+", " 1", "1 ", "0x10", "9223372036854775808"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseInt(bad).has_value());
  }
}

}  // namespace
}  // namespace zvk::api
