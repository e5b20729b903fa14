#include "lib/cellarix/api/sys_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <span>

#include "lib/cellarix/api/sys.h"
#include "lib/cellarix/api/testing.h"
#include "test/fakes/cellarix/cellarix_server.h"
#include "test/fakes/hostile_peer.h"

namespace zvk::cellarix::api {
namespace {

using fakes::CellarixServer;
using namespace std::chrono_literals;

std::vector<std::string> Drain(const LogMonitor& m) {
  std::vector<std::string> out;
  while (auto l = m.Lines().Receive()) out.push_back(*l);
  return out;
}

TEST(SysMonitor, QueryAndLineSplitting) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  srv.Reply("GET", "/v1/sys/monitor", 200, "one\r\n\ntwo\nlast");
  auto m = c->Sys().Monitor(Background(), "", "");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(Drain(**m), (std::vector<std::string>{"one", "", "two", "last"}));
  EXPECT_EQ(srv.Log().back().query, "log_format=standard&log_level=info");
  auto d = c->Sys().Monitor(Background(), "debug", "json");
  ASSERT_TRUE(d);
  EXPECT_EQ(srv.Log().back().query, "log_format=json&log_level=debug");
  srv.Reply("GET", "/v1/sys/monitor", 403, R"({"errors":["denied"]})");
  EXPECT_FALSE(c->Sys().Monitor(Background(), "", ""));
}

// The log stream has no stall bound: a pause of the server longer than the transport's bound
// on a stalled body (shortened to 100 ms here) does not end it, with or without a client timeout.
TEST(SysMonitor, QuietServerDoesNotEndTheStream) {
  fakes::HostilePeer quiet({.Default = fakes::Hostility::kPauseMidBody,
                            .AnswerAfter = 600ms,
                            .AnswerBody = "one\ntwo\n"});
  auto c = testing::ClientFor(quiet.URL(""));
  auto* t = PooledTransport(*c->Config());
  ASSERT_NE(t, nullptr);
  t->ResponseStallTimeout = 100ms;
  for (const auto timeout : {nanoseconds(0), nanoseconds(60s)}) {
    SCOPED_TRACE(timeout.count());
    c->SetClientTimeout(timeout);
    auto m = c->Sys().Monitor(Background(), "", "");
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(Drain(**m), (std::vector<std::string>{"one", "two"}));
  }
}

// Passes the body through and tells once a read starts after `mark` bytes have come: the
// monitor reads again only when every whole line it holds has been delivered or dropped.
class ReadsPast final : public retryhttp::ReadCloser {
 public:
  ReadsPast(std::unique_ptr<retryhttp::ReadCloser> body, size_t mark, std::promise<void>& reached)
      : body_(std::move(body)), mark_(mark), reached_(reached) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (got_ >= mark_ && !told_) {
      told_ = true;
      reached_.set_value();
    }
    auto n = body_->Read(buf);
    if (n) got_ += *n;
    return n;
  }
  Result<void> Close() override { return body_->Close(); }

 private:
  std::unique_ptr<retryhttp::ReadCloser> body_;
  size_t mark_, got_ = 0;
  std::promise<void>& reached_;
  bool told_ = false;
};

TEST(SysMonitor, DropsLinesForASlowReaderAndAnnouncesTheCount) {
  std::string burst;
  for (int i = 0; i < 70; ++i) burst += "line " + std::to_string(i) + "\n";
  std::atomic<bool> release{false};
  CellarixServer srv;
  struct Release {
    std::atomic<bool>& r;
    ~Release() { r = true; }  // a failed check must not leave the server's handler waiting
  } release_at_end{release};
  auto c = testing::ClientOf(srv);
  srv.Handle("GET", "/v1/sys/monitor", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write(burst.data(), burst.size());
      while (!release) std::this_thread::sleep_for(5ms);
      sink.write("after\n", 6);
      sink.done();
      return true;
    });
  });
  // The monitor is made as Sys().Monitor makes it, its body watched: once it reads past the 70
  // lines, 64 fill the room and the six others have been dropped.
  auto [ctx, cancel] = WithCancel(Background());
  Request r = c->NewRequest("GET", "/v1/sys/monitor");
  RawResponse raw = c->RawRequestWithContext(ctx, r);
  ASSERT_FALSE(raw.err) << raw.err->Message();
  ASSERT_TRUE(raw.resp);
  std::promise<void> reached;
  raw.resp->http().Body =
      std::make_unique<ReadsPast>(std::move(raw.resp->http().Body), burst.size(), reached);
  LogMonitor m(ctx, cancel, std::move(raw.resp));
  ASSERT_EQ(reached.get_future().wait_for(60s), std::future_status::ready);
  std::vector<std::string> first;
  for (int i = 0; i < 64; ++i) first.push_back(*m.Lines().Receive());
  EXPECT_EQ(first.back(), "line 63");
  release = true;
  EXPECT_EQ(Drain(m),
            (std::vector<std::string>{"Monitor dropped 6 logs during monitor request\n", "after"}));
}

TEST(SysMonitor, CancellingOrDroppingEndsTheStream) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  std::atomic<bool> stop{false};
  srv.Handle("GET", "/v1/sys/monitor", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      if (stop) return false;
      std::this_thread::sleep_for(20ms);
      sink.write("tick\n", 5);
      return true;
    });
  });
  auto [ctx, cancel] = WithCancel(Background());
  auto m = c->Sys().Monitor(ctx, "", "");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*(*m)->Lines().Receive(), "tick");
  cancel();
  Drain(**m);  // returns: the stream closed its queue
  m->reset();
  // A monitor dropped while the server is silent still ends and joins its task.
  auto quiet = c->Sys().Monitor(Background(), "", "");
  ASSERT_TRUE(quiet);
  quiet->reset();
  stop = true;
}

}  // namespace
}  // namespace zvk::cellarix::api
