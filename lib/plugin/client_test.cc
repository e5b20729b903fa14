/*
 * Tests the host side of the plugin system against real processes: the compiled test plugin, and a
 * shell script that plays faulty plugins. Host bundles a client with four capture sinks; the tests
 * drive the client through Start, GetClient and Kill, then judge the log text, the returned
 * errors, the process ids and what is left on disk. Since a plugin serves a single connection, a
 * test that wants its own connection served calls Start and dials, leaving GetClient out. Output
 * arrives from background tasks, so tests wait for it before comparing.
 */
#include "lib/plugin/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "lib/plugin/internal/cmdrunner/cmdrunner.h"
#include "lib/plugin/netrpc.h"
#include "lib/plugin/rpc.h"
#include "lib/plugin/tls_conn.h"
#include "lib/plugin/unix_socket.h"

namespace zvk::plugin {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The test plugin has to expect this same pair, or it prints its notice instead of a handshake.
constexpr const char* kCookieKey = "TEST_PLUGIN_COOKIE";
constexpr const char* kCookieValue = "0C7AB9D1-5E62-4F3A-9B18-2D4C6E8F0A13";

// A thread-safe text sink for logs and relayed streams.
class Capture : public mvlog::Writer, public mvlog::Flushable {
 public:
  Result<void> Flush() override {
    ++flushes;
    return {};
  }
  std::atomic<int> flushes{0};

  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  // Returns a copy, so callers search a fixed text while the relay tasks go on appending.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until the text holds `part`.
  bool WaitFor(std::string_view part) {
    for (int i = 0; i < 6000; ++i) {  // a minute: generous for a loaded machine
      if (Text().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The host's view of the test plugin "counter": the RPC client of its stream.
class CounterPlugin : public Plugin {
 public:
  // Hands the raw RPC client out inside the std::any. Users of Dispense must cast to exactly
  // std::shared_ptr<rpc::Client>, since std::any_cast to another type throws.
  Result<std::any> Client(MuxBroker&, std::shared_ptr<rpc::Client> client) override {
    return std::any(client);
  }
  Result<std::shared_ptr<rpc::Service>> Server(MuxBroker&) override {
    return Fail("host side only");
  }
};

// A process runner whose start returns only once the program has written `ready` (within a
// minute): the host's wait for the handshake then starts counting with the program running,
// however slow the machine is to get it there.
class ReadyRunner : public runner::Runner {
 public:
  ReadyRunner(std::shared_ptr<runner::Runner> inner, std::string ready)
      : inner_(std::move(inner)), ready_(std::move(ready)) {}
  // Polls the file's size every 5 ms. For a missing file file_size sets ec and returns the largest
  // value, so the size test alone would pass too early and ec is tested as well. If the minute
  // runs out the start still succeeds, and the client's own handshake timeout reports the silence.
  Result<void> Start(const Context& ctx) override {
    if (auto s = inner_->Start(ctx); !s) return s;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      if (std::filesystem::file_size(ready_, ec) > 0 && !ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }
  std::string ID() override { return inner_->ID(); }
  Result<void> Kill(const Context& ctx) override { return inner_->Kill(ctx); }
  Result<void> Wait(const Context& ctx) override { return inner_->Wait(ctx); }
  std::string Diagnose(const Context& ctx) override { return inner_->Diagnose(ctx); }
  std::string Name() override { return inner_->Name(); }
  std::shared_ptr<runner::Reader> Stderr() override { return inner_->Stderr(); }
  std::shared_ptr<runner::Reader> Stdout() override { return inner_->Stdout(); }
  Result<runner::NetAddr> HostToPlugin(const runner::NetAddr& a) override {
    return inner_->HostToPlugin(a);
  }
  Result<runner::NetAddr> PluginToHost(const runner::NetAddr& a) override {
    return inner_->PluginToHost(a);
  }

 private:
  std::shared_ptr<runner::Runner> inner_;
  std::string ready_;
};

// One client together with a sink for its log, the plugin's raw standard error and the two
// redirected streams. The sinks are shared pointers because the client's configuration holds them
// too.
struct Host {
  std::shared_ptr<Capture> log = std::make_shared<Capture>();
  std::shared_ptr<Capture> stderr_raw = std::make_shared<Capture>();
  std::shared_ptr<Capture> out = std::make_shared<Capture>();
  std::shared_ptr<Capture> err = std::make_shared<Capture>();
  std::shared_ptr<Client> client;

  // With `ready`, the handshake's time-out starts once the program has written that file.
  // `kill_grace` above zero replaces Kill's 2 seconds for a plugin that quits when asked: an
  // ending sanitizer build can take longer than that on a loaded machine.
  explicit Host(runner::Cmd cmd, std::chrono::nanoseconds timeout = std::chrono::seconds(20),
                std::string ready = "", std::chrono::nanoseconds kill_grace = {}) {
    // A zero kill_grace passes through as not given, and NewClient turns it into its default.
    ClientConfig cfg{
        .HandshakeConfig = {.ProtocolVersion = 1,
                            .MagicCookieKey = kCookieKey,
                            .MagicCookieValue = kCookieValue},
        .Plugins = {{"counter", std::make_shared<CounterPlugin>()}},
        .StartTimeout = timeout,
        .KillGrace = kill_grace,
        .Stderr = stderr_raw,
        .SyncStdout = out,
        .SyncStderr = err,
        .Logger = mvlog::New({.Name = "plugin", .Level = mvlog::Level::kTrace, .Output = log}),
    };
    // Start accepts exactly one of Cmd and RunnerFunc, so a ready file replaces the plain command
    // by a function that wraps it.
    if (ready.empty()) {
      cfg.Cmd = std::move(cmd);
    } else {
      // The client hands a runner only the environment and standard input it prepared.
      cfg.RunnerFunc = [ready, cmd](mvlog::LoggerPtr logger, runner::Cmd prepared,
                                    const std::string&) -> Result<std::shared_ptr<runner::Runner>> {
        // The prepared environment carries the cookie, the socket directory and the offered
        // versions; without it the program could not take part in the handshake.
        runner::Cmd c = cmd;
        c.Env.insert(c.Env.end(), prepared.Env.begin(), prepared.Env.end());
        c.Stdin = prepared.Stdin;
        auto r = cmdrunner::NewCmdRunner(std::move(logger), std::move(c));
        if (!r) return Fail(r.error());
        return std::make_shared<ReadyRunner>(*r, ready);
      };
    }
    client = NewClient(std::move(cfg));
  }
};

// The program path goes in front as argv[0], so args holds just the plugin's own arguments.
runner::Cmd TestPlugin(std::vector<std::string> args = {}) {
  args.insert(args.begin(), TEST_PLUGIN);
  return runner::Cmd{.Path = TEST_PLUGIN, .Args = args};
}

// Runs the script through /bin/sh, where mode arrives as $1 and pid_file as $2. The tests read the
// process id back from that file.
runner::Cmd Fake(const std::string& mode, const std::string& pid_file = "") {
  const std::string script = std::string(TEST_FAKES_DIR) + "/fake_plugin.sh";
  return runner::Cmd{.Path = "/bin/sh", .Args = {"sh", script, mode, pid_file}};
}

// Polls instead of checking once, because a killed process takes a moment to disappear.
bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!cmdrunner::pidAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Client, StartsDispensesAndCallsConcurrentlyWithOutputRelayed) {
  // A minute of grace keeps a slow but orderly shutdown from being logged as a forced kill, which
  // the end of this test rules out.
  Host host(TestPlugin(), std::chrono::seconds(20), "", std::chrono::minutes(1));
  auto addr = host.client->Start();
  ASSERT_TRUE(addr) << addr.error().Message();
  EXPECT_EQ(addr->network, "unix");
  const auto socket_dir = std::filesystem::path(addr->address).parent_path();
  EXPECT_EQ(std::filesystem::status(socket_dir).permissions(), std::filesystem::perms::owner_all);
  EXPECT_THAT(std::filesystem::path(addr->address).filename().string(), StartsWith("plugin"));
  auto again = host.client->Start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->address, addr->address) << "a second Start starts nothing";
  EXPECT_EQ(host.client->NegotiatedVersion(), 1);
  EXPECT_EQ(host.client->GetProtocol(), "netrpc");

  auto proto = host.client->GetClient();
  ASSERT_TRUE(proto) << proto.error().Message();
  ASSERT_TRUE((*proto)->Ping());
  auto value = (*proto)->Dispense("counter");
  ASSERT_TRUE(value) << value.error().Message();
  auto counter = std::any_cast<std::shared_ptr<rpc::Client>>(*value);

  // A blocking call beside two quick ones.
  auto blocked = std::async(std::launch::async, [&] {
    std::string out;
    // Returns after Plugin.Release is called further down, so this call stays open on the
    // connection while the quick ones run.
    auto r = counter->Call("Plugin.Block", rpc::Empty{}, &out);
    return r ? out : r.error().Message();
  });
  auto quick = [&](int64_t in) {
    return std::async(std::launch::async, [&, in] {
      int64_t out = 0;
      // A failed call yields -1, which matches neither of the expected results.
      auto r = counter->Call("Plugin.Double", in, &out);
      return r ? out : -1;
    });
  };
  auto q1 = quick(21);
  auto q2 = quick(50);
  EXPECT_EQ(q1.get(), 42);
  EXPECT_EQ(q2.get(), 100);
  // The first call is still open after both others have answered, so calls on one connection do
  // not wait for each other.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  rpc::Empty none;
  ASSERT_TRUE(counter->Call("Plugin.Release", rpc::Empty{}, &none));
  EXPECT_EQ(blocked.get(), "released");

  auto failed = counter->Call("Plugin.Fail", std::string("it broke: badly"), &none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "it broke: badly");
  auto unknown = counter->Call("Plugin.Nope", rpc::Empty{}, &none);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "rpc: can't find method Plugin.Nope");
  auto not_dispensable = (*proto)->Dispense("other");
  ASSERT_FALSE(not_dispensable);
  EXPECT_EQ(not_dispensable.error().Message(), "unknown plugin type: other");

  // Redirected standard output and error travel on their streams.
  ASSERT_TRUE(counter->Call("Plugin.Print", std::string("hello"), &none));
  EXPECT_TRUE(host.out->WaitFor("out: hello\n")) << host.out->Text();
  EXPECT_TRUE(host.err->WaitFor("err: hello\n")) << host.err->Text();

  // The real standard error is relayed: JSON lines at their level, a fault report at error.
  ASSERT_TRUE(counter->Call("Plugin.RawStderr",
                            std::string("{\"@level\":\"warn\",\"@message\":\"careful now\","
                                        "\"k\":\"v\"}\n[INFO] plain info\nunprefixed before\n"
                                        "panic: boom\nthread 1 [running]:\n"),
                            &none));
  // The last line of the text is awaited, so the lines before it should have been logged as well.
  ASSERT_TRUE(host.log->WaitFor("thread 1")) << host.log->Text();
  const std::string log = host.log->Text();
  const std::string name =
      std::string("plugin.") + std::filesystem::path(TEST_PLUGIN).filename().string();
  // The JSON line names its own level, message and extra key. It has no timestamp, and the
  // expected entry shows the zero time for it.
  EXPECT_THAT(
      log, HasSubstr("[WARN]  " + name + ": careful now: k=v timestamp=0001-01-01T00:00:00.000Z"));
  EXPECT_THAT(log, HasSubstr("[INFO]  " + name + ": [INFO] plain info"));
  // Text without a level prefix is expected at debug until the panic line appears; from there on
  // the lines count as a fault report and go to error.
  EXPECT_THAT(log, HasSubstr("[DEBUG] " + name + ": unprefixed before"));
  EXPECT_THAT(log, HasSubstr("[ERROR] " + name + ": panic: boom"));
  EXPECT_THAT(log, HasSubstr("[ERROR] " + name + ": thread 1 [running]:"));
  EXPECT_THAT(host.stderr_raw->Text(), HasSubstr("panic: boom\nthread 1 [running]:\n"));

  // The client's ID is the process id in decimal, confirmed here by the plugin itself.
  int64_t pid = 0;
  ASSERT_TRUE(counter->Call("Plugin.Pid", rpc::Empty{}, &pid));
  EXPECT_EQ(host.client->ID(), std::to_string(pid));

  // The launcher drives the shutdown: a signal to the process group does not end the plugin.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGINT), 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  EXPECT_TRUE(host.log->WaitFor("plugin received interrupt signal, ignoring: count=1"))
      << host.log->Text();
  EXPECT_TRUE(
      host.log->WaitFor("plugin received termination signal, ignoring: count=1 signal=SIGTERM"))
      << host.log->Text();
  // A call after both signals shows that the plugin has not merely logged them but goes on
  // serving.
  int64_t doubled = 0;
  ASSERT_TRUE(counter->Call("Plugin.Double", int64_t{4}, &doubled));
  EXPECT_EQ(doubled, 8);

  host.client->Kill();
  // Kill waits for the exit watcher, so the exit flag and the log can be checked right after it
  // without polling.
  EXPECT_TRUE(host.client->Exited());
  EXPECT_THAT(host.log->Text(), AllOf(HasSubstr("plugin exited"),
                                      Not(HasSubstr("plugin failed to exit gracefully"))));
  EXPECT_THAT(host.log->Text(), HasSubstr("[INFO]  plugin: plugin process exited: plugin="));
  EXPECT_THAT(host.log->Text(), HasSubstr("[INFO]  " + name + ": [INFO] served"));
  EXPECT_FALSE(std::filesystem::exists(socket_dir));
  EXPECT_FALSE(cmdrunner::pidAlive(static_cast<pid_t>(pid)));

  // Calls after the end fail with the transport's error.
  auto late = counter->Call("Plugin.Double", int64_t{1}, &pid);
  EXPECT_FALSE(late);
}

// With no kill_grace given the default of 2 seconds applies. The lower limit of 1900 ms leaves
// some slack for timing, and the exit watcher's "signal: killed" shows that the process was ended
// by force.
TEST(Client, KillsAPluginThatIgnoresTheQuitAfterTwoSeconds) {
  Host host(TestPlugin({"ignore-quit"}));
  auto addr = host.client->Start();
  ASSERT_TRUE(addr) << addr.error().Message();
  ASSERT_TRUE(host.client->GetClient());
  const auto socket_dir = std::filesystem::path(addr->address).parent_path();
  const auto start = std::chrono::steady_clock::now();
  host.client->Kill();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_THAT(host.log->Text(), HasSubstr("plugin failed to exit gracefully"));
  EXPECT_THAT(host.log->Text(), HasSubstr("error=\"signal: killed\""));
  EXPECT_FALSE(std::filesystem::exists(socket_dir));
}

// A plugin that takes the quit request but never answers it (stopped here) must not hold Kill
// beyond its bound: it is killed, with its process group.
TEST(Client, KillBoundsTheQuitRequestOfAPluginThatNeverAnswers) {
  Host host(TestPlugin());
  // Connects before the plugin is stopped. Kill then reuses this client, so the wait it has to
  // bound is the one for the answer to the quit request.
  ASSERT_TRUE(host.client->GetClient());
  auto pid = Atoi(host.client->ID());
  ASSERT_TRUE(pid);
  EXPECT_EQ(::getpgid(static_cast<pid_t>(*pid)), *pid) << "the plugin leads its own group";
  // A stopped process keeps its connection open but runs no code, so the request gets neither an
  // answer nor an error.
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGSTOP), 0);
  // Runs beside the test so that the time can be limited. The 20 seconds are far above the 2
  // second bound, to leave room for a loaded machine.
  auto killed = std::async(std::launch::async, [&] { host.client->Kill(); });
  ASSERT_EQ(killed.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << host.log->Text();
  EXPECT_THAT(host.log->Text(),
              AllOf(HasSubstr("plugin did not answer the request to quit in time"),
                    HasSubstr("plugin failed to exit gracefully")));
  EXPECT_TRUE(GoneWithin(static_cast<pid_t>(*pid), std::chrono::seconds(5)));
}

// Reads until the peer closes the connection; false when it sends anything or stays open.
bool ClosedByPeer(const std::string& path) {
  auto conn = Dial({"unix", path});
  if (!conn) return false;
  std::array<char, 16> buf{};
  braidline::IOResult r = (*conn)->Read(buf);
  // A closed connection shows as an error with no bytes read; received bytes make the result
  // false.
  return r.n == 0 && r.err.has_value();
}

// Once its host is connected the plugin serves no other connection: neither a second one of the
// host process nor one of another process of the same user. Both are logged at warn.
TEST(Client, ServesOnlyTheHostsOneConnection) {
  Host host(TestPlugin());
  auto addr = host.client->Start();
  ASSERT_TRUE(addr) << addr.error().Message();
  // Takes the plugin's single place first, so the two connections below are the surplus ones.
  auto proto = host.client->GetClient();
  ASSERT_TRUE(proto);

  // This second connection comes from the host process itself, so the reason logged for it differs
  // from the one for the child below.
  EXPECT_TRUE(ClosedByPeer(addr->address));
  // Filled before the fork, so the child has nothing left to do but system calls.
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copies the terminating zero too. The path has to fit sun_path, which is 108 bytes on Linux.
  std::memcpy(sa.sun_path, addr->address.c_str(), addr->address.size() + 1);
  const pid_t other = ::fork();
  if (other == 0) {
    // Plain system calls only: the parent has other threads.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Exit status 3 means the connect failed, 4 that the read gave a byte or an error, and 0 that
    // the plugin closed the connection.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(3);
    char b;
    ::_exit(::read(fd, &b, 1) == 0 ? 0 : 4);  // the plugin closed it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string name =
      std::string("plugin.") + std::filesystem::path(TEST_PLUGIN).filename().string();
  // This refusal is the later of the two, so once its process id is in the log the earlier one is
  // expected there as well.
  ASSERT_TRUE(host.log->WaitFor("pid=" + std::to_string(other))) << host.log->Text();
  const std::string log = host.log->Text();
  EXPECT_THAT(log, HasSubstr("[WARN]  " + name +
                             ": plugin refused a connection: pid=" + std::to_string(::getpid()) +
                             " reason=\"the host is already connected\""));
  EXPECT_THAT(log, HasSubstr("[WARN]  " + name +
                             ": plugin refused a connection: pid=" + std::to_string(other) +
                             " reason=\"peer is not the plugin's host process\""));
  // The host's own connection goes on.
  ASSERT_TRUE((*proto)->Ping());
  host.client->Kill();
}

// The plugin is its host's child, not its starting task's: the task's end changes nothing.
TEST(Client, PluginOutlivesTheTaskThatStartedIt) {
  Host host(TestPlugin());
  std::thread([&] { ASSERT_TRUE(host.client->GetClient()); }).join();
  // Gives a plugin bound to the ended thread time to go away before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto proto = host.client->GetClient();
  ASSERT_TRUE(proto);
  EXPECT_TRUE((*proto)->Ping());
  EXPECT_FALSE(host.client->Exited());
  host.client->Kill();
}

// A host connection that ends without the quit request ends the serving: the plugin removes the
// socket directory its host made and exits; the exit watcher flushes the host's standard error.
TEST(Client, PluginEndsWhenItsHostsConnectionDrops) {
  // GetClient is not called, so the connection dialled below is the one the plugin accepts as its
  // host's.
  Host host(TestPlugin());
  auto addr = host.client->Start();
  ASSERT_TRUE(addr) << addr.error().Message();
  const auto socket_dir = std::filesystem::path(addr->address).parent_path();
  {
    auto conn = Dial(*addr);
    ASSERT_TRUE(conn);
    auto rpc = NewRPCClient(*conn, {});
    ASSERT_TRUE(rpc);
    ASSERT_TRUE((*rpc)->Ping());
  }  // the session closes without "Control.Quit"
  // Waits for the exit without asking for it. A Kill at this point would remove the directory
  // itself and prove nothing about the plugin.
  ASSERT_TRUE(host.client->WaitExited(std::chrono::seconds(20))) << host.log->Text();
  EXPECT_FALSE(std::filesystem::exists(socket_dir));
  // The count can be read without a wait because the watcher flushes before it raises the event
  // behind WaitExited.
  EXPECT_GE(host.stderr_raw->flushes.load(), 1);
  host.client->Kill();
}

// Over netrpc, automatic mutual TLS carries the whole connection: the host's calls work, and a
// peer presenting a certificate other than the host's gets nothing served.
TEST(Client, NetRPCWithAutomaticMutualTLS) {
  // Makes a new configuration for each of the two clients below, since Start completes the one it
  // works on with certificates.
  auto config = [] {
    return ClientConfig{
        .HandshakeConfig = {.ProtocolVersion = 1,
                            .MagicCookieKey = kCookieKey,
                            .MagicCookieValue = kCookieValue},
        .Plugins = {{"counter", std::make_shared<CounterPlugin>()}},
        .Cmd = TestPlugin(),
        .Logger = mvlog::New({.Level = mvlog::Level::kOff}),
        .AutoMTLS = true,
    };
  };
  {
    auto client = NewClient(config());
    auto proto = client->GetClient();
    ASSERT_TRUE(proto) << proto.error().Message();
    auto value = (*proto)->Dispense("counter");
    ASSERT_TRUE(value) << value.error().Message();
    int64_t out = 0;
    ASSERT_TRUE(std::any_cast<std::shared_ptr<rpc::Client>>(*value)->Call("Plugin.Double",
                                                                          int64_t{21}, &out));
    EXPECT_EQ(out, 42);
    client->Kill();
    EXPECT_TRUE(client->Exited());
  }
  {
    auto client = NewClient(config());
    // Start alone leaves the plugin's single connection free for the stranger.
    auto addr = client->Start();
    ASSERT_TRUE(addr) << addr.error().Message();
    auto stranger = generateCert();
    ASSERT_TRUE(stranger);
    auto conn = Dial(*addr);
    ASSERT_TRUE(conn);
    // Takes the plugin's real certificate as its root, so the stranger accepts the plugin and a
    // refusal has to come from the plugin's side.
    auto tls = TLSClient(*conn, TLSConfig{.CertPEM = stranger->CertPEM,
                                          .KeyPEM = stranger->KeyPEM,
                                          .RootCAs = client->Config().TLSConfig->RootCAs,
                                          .ServerName = "localhost"});
    // The plugin refuses the certificate during the handshake, which with TLS 1.3 usually ends on
    // this side first; a plugin that is quick enough closes the connection before it ends.
    if (tls) {
      auto rpc = NewRPCClient(*tls, {});
      // Either the client cannot be made or its first call fails; a successful Ping would mean the
      // stranger was served.
      EXPECT_FALSE(rpc && (*rpc)->Ping());
    } else {
      EXPECT_THAT(tls.error().Message(), StartsWith("tls: handshake: "));
    }
    client->Kill();
  }
}

// Nothing was launched, so Kill returns before it writes a log line, and the empty log shows that
// it took that path.
TEST(Client, KillOfNewClientDoesNothing) {
  Host host(TestPlugin());
  host.client->Kill();
  EXPECT_EQ(host.client->ID(), "");
  EXPECT_EQ(host.log->Text(), "");
}

TEST(Client, ConfigurationErrorsFailBeforeAnyProcess) {
  auto c = NewClient(
      ClientConfig{.Cmd = TestPlugin(),
                   .RunnerFunc = [](mvlog::LoggerPtr, runner::Cmd,
                                    const std::string&) -> Result<std::shared_ptr<runner::Runner>> {
                     // Reaching this would mean that Start made a runner despite the contradictory
                     // settings.
                     ADD_FAILURE() << "runner made";
                     return Fail("no");
                   }});
  auto s = c->Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "exactly one of Cmd, or Reattach, or RunnerFunc must be set");
  // GetProtocol tries Start again, fails the same way and gives the empty name.
  EXPECT_EQ(c->GetProtocol(), "");
}

TEST(Client, HandshakeErrorsOfFakePlugins) {
  struct Case {
    std::string mode;
    std::string error;  // the start of the error text
  };
  // The expected texts are beginnings, compared with StartsWith. Those that end in "means\n" are
  // followed by a diagnosis of the program, so for them its path is looked for too.
  const std::vector<Case> cases = {
      {"banner", "Unrecognized remote plugin message: Welcome to the plugin\nThis usually means\n"},
      {"core-version",
       "incompatible core API version with plugin. Plugin version: 2, Core version: 1\n\nTo fix "
       "this, the plugin usually only needs to be recompiled.\nPlease report this to the plugin "
       "author"},
      {"app-version",
       "incompatible API version with plugin. Plugin version: 7, Client versions: [1]"},
      {"empty-protocol", "unsupported plugin protocol \"\". Supported: [netrpc]"},
      {"unsupported-protocol", "unsupported plugin protocol \"grpc\". Supported: [netrpc]"},
      {"no-output",
       "Unrecognized remote plugin message: \nFailed to read any lines from plugin's stdout\nThis "
       "usually means\n"},
  };
  const auto dir =
      std::filesystem::temp_directory_path() / ("fake-plugin-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string pid_file = (dir / c.mode).string();
    Host host(Fake(c.mode, pid_file));
    auto s = host.client->Start();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), StartsWith(c.error));
    if (c.error.ends_with("means\n")) {
      EXPECT_THAT(s.error().Message(), HasSubstr("\n  Path: /bin/sh\n"));
    }
    std::ifstream f(pid_file);
    pid_t pid = 0;
    f >> pid;
    // A pid left at 0 means that no process id could be read from the file, and the wait below
    // would check nothing real.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(GoneWithin(pid, std::chrono::seconds(5))) << "the failed start killed the plugin";
    host.client->Kill();
  }
  std::filesystem::remove_all(dir);
}

// Runs the handshake twice, with and without a certificate in the fake's answer. With one, Start
// succeeds and both trust lists hold it and nothing else. Without one, Start must fail rather than
// go on unverified.
TEST(Client, AutomaticMutualTLSTrustsExactlyTheAnnouncedCertificate) {
  const std::string pid_file =
      (std::filesystem::temp_directory_path() / ("fake-plugin-mtls-" + std::to_string(getpid())))
          .string();
  auto plugin_cert = generateCert();
  ASSERT_TRUE(plugin_cert);
  for (bool announce : {true, false}) {
    SCOPED_TRACE(announce);
    runner::Cmd cmd = Fake("mtls", pid_file);
    cmd.Env = {"FAKE_CERT=" + (announce ? EncodeBase64Raw(plugin_cert->CertDER) : "")};
    auto client = NewClient(ClientConfig{
        .HandshakeConfig = {.ProtocolVersion = 1,
                            .MagicCookieKey = kCookieKey,
                            .MagicCookieValue = kCookieValue},
        .Plugins = {{"counter", std::make_shared<CounterPlugin>()}},
        .Cmd = cmd,
        .AllowedProtocols = {"grpc"},
        .Logger = mvlog::New({.Level = mvlog::Level::kOff}),
        .AutoMTLS = true,
    });
    // Start ends with the handshake and opens no connection, so allowing "grpc" here needs no gRPC
    // transport.
    auto s = client->Start();
    // The host's own certificate went to the plugin, and is the one it presents.
    std::ifstream f(pid_file + ".cert");
    std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(CertsFromPEM(pem).size(), 1u);
    auto tls = client->Config().TLSConfig;
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->CertPEM, pem);
    EXPECT_TRUE(tls->RequireClientCert);
    EXPECT_EQ(tls->ServerName, "localhost");
    if (announce) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(tls->RootCAs, std::vector<std::string>{plugin_cert->CertDER});
      EXPECT_EQ(tls->ClientCAs, std::vector<std::string>{plugin_cert->CertDER});
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(),
                "plugin did not announce a server certificate for automatic mTLS");
      EXPECT_TRUE(tls->RootCAs.empty());
    }
    client->Kill();
    std::filesystem::remove(pid_file + ".cert");
  }
  std::filesystem::remove(pid_file);
}

TEST(Client, StartTimeoutKillsThePlugin) {
  const auto pid_file =
      std::filesystem::temp_directory_path() / ("fake-plugin-silent-" + std::to_string(getpid()));
  // The pid file doubles as the ready file: the 300 ms begin once the script has written to it, so
  // the process id can be read below even on a slow machine.
  Host host(Fake("silent", pid_file.string()), std::chrono::milliseconds(300), pid_file.string());
  auto s = host.client->Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "timeout while waiting for plugin to start");
  std::ifstream f(pid_file);
  pid_t pid = 0;
  f >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(GoneWithin(pid, std::chrono::seconds(5)));
  // The failed start kept its runner but has no address, so Kill skips the quit request, logs the
  // warning and cleans up.
  host.client->Kill();
  EXPECT_THAT(host.log->Text(), HasSubstr("plugin failed to exit gracefully"));
  std::filesystem::remove(pid_file);
}

TEST(Serve, StartedByHandPrintsTheNoticeAndExits1) {
  // First no cookie at all, then one whose last digit is wrong; both must count as a start by
  // hand.
  for (const char* cookie : {"", "0C7AB9D1-5E62-4F3A-9B18-2D4C6E8F0A14"}) {
    SCOPED_TRACE(cookie);
    std::vector<std::string> env;
    if (*cookie) env.push_back(std::string(kCookieKey) + "=" + cookie);
    auto r = cmdrunner::NewCmdRunner(mvlog::New({.Level = mvlog::Level::kOff}),
                                     runner::Cmd{.Path = TEST_PLUGIN, .Env = env});
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->Start(Context()));
    std::string out, err;
    char buf[512];
    // Reads until a count of 0 marks the end of the stream. Standard output has to stay empty,
    // because that is where a host looks for the handshake line.
    for (auto n = (*r)->Stdout()->Read(buf); n && *n > 0; n = (*r)->Stdout()->Read(buf))
      out.append(buf, *n);
    for (auto n = (*r)->Stderr()->Read(buf); n && *n > 0; n = (*r)->Stderr()->Read(buf))
      err.append(buf, *n);
    auto w = (*r)->Wait(Context());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "exit status 1");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err,
              "This binary is a plugin. These are not meant to be executed directly.\nPlease "
              "execute the program that consumes these plugins, which will\nload any plugins "
              "automatically\n");
  }
}

// The file holds 5 bytes, so the matching checksum is "5". "6" has the right length but another
// value, and "55" already differs in length.
TEST(SecureConfig, Check) {
  // A "digest" that is the decimal byte count.
  class Count : public HashFunc {
   public:
    void Write(std::string_view b) override { total_ += b.size(); }
    std::string Sum() override { return std::to_string(total_); }

   private:
    size_t total_ = 0;
  };
  const auto path =
      (std::filesystem::temp_directory_path() / ("securecfg-" + std::to_string(getpid()))).string();
  // The temporary stream is destroyed at the end of the statement, which writes the bytes out
  // before Check opens the file.
  std::ofstream(path) << "12345";
  auto check = [&](std::string sum, bool with_hash) {
    // Makes a new Count for each check, because its total is not reset and a second use would
    // report 10.
    SecureConfig c{.Checksum = std::move(sum),
                   .Hash = with_hash ? std::make_shared<Count>() : nullptr};
    return c.Check(path);
  };
  // value_or gets the opposite of the expected value, so an error cannot pass for the right
  // answer.
  EXPECT_EQ(check("5", true).value_or(false), true);
  EXPECT_EQ(check("6", true).value_or(true), false);
  EXPECT_EQ(check("55", true).value_or(true), false) << "another length is a mismatch";
  EXPECT_TRUE(check("", true).error().Is(kErrSecureConfigNoChecksum));
  EXPECT_TRUE(check("5", false).error().Is(kErrSecureConfigNoHash));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace zvk::plugin
