#include "lib/cellarix/api/sys_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "lib/cellarix/api/sys.h"
#include "lib/cellarix/api/testing.h"
#include "test/fakes/cellarix/cellarix_server.h"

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

TEST(SysMonitor, DropsLinesForASlowReaderAndAnnouncesTheCount) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  std::atomic<bool> release{false};
  srv.Handle("GET", "/v1/sys/monitor", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      std::string lines;
      for (int i = 0; i < 70; ++i) lines += "line " + std::to_string(i) + "\n";
      sink.write(lines.data(), lines.size());
      while (!release) std::this_thread::sleep_for(5ms);
      sink.write("after\n", 6);
      sink.done();
      return true;
    });
  });
  auto m = c->Sys().Monitor(Background(), "", "");
  ASSERT_TRUE(m) << m.error().Message();
  const auto& lines = (*m)->Lines();
  for (int i = 0; i < 1000 && lines.Len() < 64; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(500ms);  // generous: the six lines past the room are dropped
  std::vector<std::string> first;
  for (int i = 0; i < 64; ++i) first.push_back(*lines.Receive());
  EXPECT_EQ(first.back(), "line 63");
  release = true;
  EXPECT_EQ(Drain(**m),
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
