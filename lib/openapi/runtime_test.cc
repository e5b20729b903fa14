/*
 * Checks the client runtime at two levels: path expansion, media type parsing and API errors are
 * called directly, while whole calls go over HTTP to a fake server in the test process.
 * RuntimeTest holds what the server answers and records what it was asked; the handler takes mu_
 * while it touches that state, since it runs on another thread than the test. Call submits one
 * operation with Params as its writer and TextReader as its reader, and returns a text showing the
 * status and which decoder ran. A test sets the reply fields first, then calls, then looks at the
 * recorded request.
 */
#include "lib/openapi/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <mutex>

#include "test/fakes/http_server.h"

namespace zvk::openapi {
namespace {

TEST(ExpandPath, EscapesEachValueAsOnePathSegment) {
  struct Case {
    std::string_view value, path;
  };
  // A percent sign in a value becomes %25, so an already escaped value would be escaped again, and
  // é becomes two escapes because its UTF-8 form has two bytes. An empty value leaves an empty
  // segment.
  for (const Case& c : std::initializer_list<Case>{
           {"a/b/c", "/v/a%2Fb%2Fc:open"},
           {"x;y,z?w", "/v/x%3By%2Cz%3Fw:open"},
           {"A-z_0.9~$&+:=@", "/v/A-z_0.9~$&+:=@:open"},
           {"sp ace%#é", "/v/sp%20ace%25%23%C3%A9:open"},
           {"", "/v/:open"},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ExpandPath("/v/{name}:open", {{"name", std::string(c.value)}}), c.path);
  }
  // A placeholder without a value stays in the path as written and is not an error.
  EXPECT_EQ(ExpandPath("/v/{other}/{name}", {{"name", "n"}}), "/v/{other}/n");
}

TEST(ParseMediaType, TypesAndErrors) {
  struct Case {
    std::string_view in, out;
  };
  // A semicolon inside or after the parameters is tolerated when nothing follows it, and a quoted
  // parameter value may hold a blank. Malformed parameters fail the parse even though they are
  // dropped from the result.
  for (const Case& c : std::initializer_list<Case>{
           {"application/json", "application/json"},
           {"Application/JSON; charset=utf-8", "application/json"},
           {"text/plain;charset=\"utf 8\";", "text/plain"},
           {"", "error: mime: no media type"},
           {"; charset=x", "error: mime: no media type"},
           {"json", "error: mime: expected slash after first token"},
           {"application/", "error: mime: expected token after slash"},
           {"application/json x", "error: mime: unexpected content after media subtype"},
           {"application/json; charset", "error: mime: invalid media parameter"},
           {"application/json; a=\"open", "error: mime: invalid media parameter"},
       }) {
    SCOPED_TRACE(c.in);
    auto m = ParseMediaType(c.in);
    EXPECT_EQ(m ? *m : "error: " + m.error().Message(), c.out);
  }
}

// Keeps the body as text, or as the raw text of its JSON value.
class TextReader final : public ClientResponseReader {
 public:
  Result<std::any> ReadResponse(const ClientResponse& resp, const Consumer& consumer) override {
    std::string text;
    // Both forms are offered, so the consumer that was picked decides which one is filled; the
    // "json:" prefix makes that choice visible in the result.
    BodyTarget target{"text",
                      [&](json::Value v) -> Result<void> {
                        text = "json:" + std::string(v.Raw());
                        return {};
                      },
                      &text};
    // An empty JSON body ends in kErrEOF, which counts as success here: text stays empty and a 200
    // reply gives "200 ". Other errors go back to the caller.
    if (auto r = consumer.Consume(*resp.Body, target); !r) {
      if (!r.error().Is(kErrEOF)) return Fail(r.error());
    }
    return std::any(std::to_string(resp.Code) + " " + text);
  }
};

class Params final : public ClientRequestWriter {
 public:
  std::string name;
  std::chrono::nanoseconds timeout{0};
  Result<void> WriteToRequest(ClientRequest& req, const Registry&) const override {
    if (auto r = req.SetTimeout(timeout); !r) return r;
    return req.SetPathParam("name", name);
  }
};

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest()
      : server_([this](const httplib::Request& req, httplib::Response& res) {
          std::unique_lock lock(mu_);
          // The target is recorded before the wait below, so a test can tell that a request has
          // arrived while its reply is still held back.
          targets_.push_back(req.target);
          headers_ = req.headers;
          // Waiting gives up mu_, which lets Release and the cancelling thread take it while the
          // handler is blocked.
          if (block_) cv_.wait(lock, [&] { return !block_; });
          res.status = status_;
          res.body = body_;
          res.set_header("Content-Type", content_type_);  // empty: as if absent
        }),
        rt_(fmt::format("127.0.0.1:{}", server_.port()), "", {"http"}) {}
  // Wakes a handler that is still waiting, before the members it uses are destroyed.
  ~RuntimeTest() override { Release(); }

  void Release() {
    std::lock_guard lock(mu_);
    block_ = false;
    cv_.notify_all();
  }

  // A cap of 0 leaves the limit to the runtime.
  Result<std::string> Call(std::string name = "n", size_t cap = 0) {
    params_.name = std::move(name);
    ClientOperation op{.ID = "Op",
                       .Method = "GET",
                       .PathPattern = "/v1/{name}:open",
                       .ProducesMediaTypes = {"application/json"},
                       .ConsumesMediaTypes = {"application/json"},
                       .Schemes = {"http"},
                       .Params = &params_,
                       .Reader = &reader_,
                       .MaxResponseBytes = cap};
    // An empty ctx_ makes the call use the runtime's own context.
    op.Context = ctx_;
    auto r = rt_.Submit(op);
    if (!r) return Fail(r.error());
    // The cast must name the exact type that TextReader stores, a std::string.
    return std::any_cast<std::string>(*r);
  }

  // Members are built in this order and destroyed in reverse. The state the handler uses comes
  // before server_, so it outlives the server, and rt_ comes after server_ because it needs the
  // port.
  std::mutex mu_;
  std::condition_variable cv_;
  bool block_ = false;
  int status_ = 200;
  std::string body_, content_type_;
  std::vector<std::string> targets_;
  httplib::Headers headers_;
  std::optional<Context> ctx_;
  fakes::HttpServer server_;
  Runtime rt_;
  Params params_;
  TextReader reader_;
};

TEST_F(RuntimeTest, BuildsTheRequestAndChoosesTheConsumerByMediaType) {
  struct Case {
    std::string_view content_type, body, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"application/json", R"({"a": 1})", R"(200 json:{"a": 1})"},
           {"", R"([1])", "200 json:[1]"},  // no Content-Type: JSON
           {"application/json; charset=utf-8", "", "200 "},
           {"text/plain", "hello", "200 hello"},
           {"application/json", "{", "error"},
           {"application/xml", "<a/>", R"(error: no consumer: "application/xml")"},
           {"application/x-thing; v=1", "", R"(error: no consumer: "application/x-thing; v=1")"},
           {"text/plain x", "",
            "error: parse content type: mime: unexpected content after "
            "media subtype"},
       }) {
    SCOPED_TRACE(c.content_type);
    content_type_ = c.content_type;
    body_ = c.body;
    auto got = Call();
    // A bare "error" accepts whatever message the JSON decoder gives; the other rows fix the full
    // text.
    if (c.want == "error") {
      EXPECT_FALSE(got);
    } else {
      EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want);
    }
  }
  ASSERT_FALSE(targets_.empty());
  EXPECT_EQ(targets_.front(), "/v1/n:open");
  // headers_ is overwritten by each request, so this looks at the last row's request, while
  // targets_ keeps them all.
  EXPECT_EQ(headers_.find("Accept")->second, "application/json");
  EXPECT_EQ(headers_.count("Authorization"), 0u);
}

TEST_F(RuntimeTest, PathParameterIsOneEscapedSegment) {
  ASSERT_TRUE(Call("secrets/app/a b"));
  // The server records the target undecoded, so the escaped slashes can be told apart from real
  // separators.
  EXPECT_EQ(targets_.back(), "/v1/secrets%2Fapp%2Fa%20b:open");
}

TEST_F(RuntimeTest, BodyBeyondTheCapFails) {
  body_ = std::string(100, 'x');
  content_type_ = "text/plain";
  // The cap is inclusive: 100 bytes pass a cap of 100 and fail a cap of 99.
  EXPECT_TRUE(Call("n", 100));
  auto r = Call("n", 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "response body is larger than 99 bytes");
}

TEST_F(RuntimeTest, TimeoutAndContextBoundTheCall) {
  block_ = true;
  params_.timeout = std::chrono::milliseconds(200);
  auto r = Call();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().Message();

  // No timeout: the context alone decides.
  params_.timeout = {};
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  std::thread canceller([&, cancel = cancel] {
    while (true) {
      {
        std::lock_guard lock(mu_);
        // The timed-out call left one target, so a second one means the new request has reached
        // the handler and the cancel hits a call in progress.
        if (targets_.size() == 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  r = Call();
  // The join comes before the assertion, because a failed ASSERT returns at once and destroying a
  // joinable thread ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Message();
  Release();
}

TEST(APIError, QuotesTheResponseText) {
  Error e = NewAPIError("unexpected", std::any(7), 204, R"(it's a \ "x")");
  // Double quotes stay as they are; just the single quote and the backslash gain a backslash.
  EXPECT_EQ(e.Message(), R"(unexpected (status 204): 'it\'s a \\ "x"')");
  ASSERT_NE(e.As<APIError>(), nullptr);
  EXPECT_EQ(e.As<APIError>()->Code, 204);
  EXPECT_EQ(std::any_cast<int>(e.As<APIError>()->Response), 7);
}

}  // namespace
}  // namespace zvk::openapi
