/*
 * Runs StdioStartupService on its own thread against a real client over two pipes, and checks what
 * it returns, logs and leaves bound. The harness builds the server and the dependencies; a test
 * may change `deps` until Start, which copies them into the service. Closing `ready` plays the end
 * of discovery, while `bound` and `serving` tell the test how far the service has got. Result
 * waits for the outcome and joins the thread, after which ExpectUnbound can inspect the shared
 * parts without racing the service's clean-ups.
 */
#include "stdio/startup_service.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/channel.h"
#include "mcp/client.h"
#include "stdio/testing.h"
#include "testing/base.h"
#include "testing/telemetry.h"
#include "wiretrace/wiretrace.h"

namespace qov::stdio {
namespace {

using ::testing::HasSubstr;
using testing::Patience;

// Must equal the service's log text exactly, since captured records are found by their message.
constexpr std::string_view kRegistered =
    "stdio startup: capabilities registered from shared side index";
// Tests check that this message is absent, so keep it in step with the service: an outdated text
// would be absent whatever happened.
constexpr std::string_view kClosedWithError = "stdio session closed with error";

// The service on one side of two pipes, a client on the other.
class StartupHarness {
 public:
  // Each pipe carries one direction. The service reads from `to_service_[0]` and writes to
  // `to_client_[1]`; the client gets the two opposite ends in Connect.
  StartupHarness() {
    EXPECT_EQ(::pipe(to_service_), 0);
    EXPECT_EQ(::pipe(to_client_), 0);
    StdioServerParams p;
    p.version = "2026.6";
    p.side_index = std::make_shared<proxy::SideIndex>();
    p.tools.status = testing::Tool("qov__status");
    bundle_ = ProvideStdioServer(std::move(p));

    deps.server = bundle_.server;
    deps.notifier = notifier;
    // The ownership flags keep their default of false, so the service leaves both descriptors open
    // and the destructor closes them.
    deps.streams = {.read_fd = to_service_[0], .write_fd = to_client_[1]};
    deps.discovery_ready = ready;
    // Runs on the service's thread. The count goes up before the signal closes, so a test that has
    // waited for `serving` sees the registration counted.
    deps.register_from_side_index = [this] {
      ++registered;
      serving.Close();
    };
    deps.session_handle = handle;
    deps.session_span_holder = bundle_.session_span_holder;
    deps.tracer_provider = tracing.provider;
    deps.enabled_aliases = [] { return std::vector<std::string>{"a"}; };
    deps.on_session_bound = [this] { bound.Close(); };
    deps.logger = logging::Logger(capture);
  }
  // Handles a test that leaves early, for example through a failed ASSERT. The runner is stopped
  // and joined first, because it uses the descriptors and members that go away afterwards. Ends
  // handed to the client connection are marked -1 and skipped, so they are not closed twice.
  ~StartupHarness() {
    if (runner_.joinable()) {
      cancel_();
      runner_.join();
    }
    if (client_) (void)client_->Close();
    for (int fd : {to_service_[0], to_client_[1], to_service_[1], to_client_[0]})
      if (fd >= 0) ::close(fd);
  }

  // The service gets a copy of `deps`, so later changes to its fields have no effect, though the
  // objects behind the shared pointers remain common to both sides.
  void Start() {
    auto c = base::WithCancel(base::Context::Background());
    cancel_ = c.cancel;
    service_ = std::make_unique<StdioStartupService>(deps);
    // Serve can hand back a parked wait in place of its final outcome; ServeToEnd carries that
    // through to the end. The channel has room for the one result, so the thread can finish even
    // if no test asks for it.
    runner_ = std::thread(
        [this, ctx = c.ctx] { (void)result_.TryOffer(supervisor::ServeToEnd(*service_, ctx)); });
  }
  void Cancel() { cancel_(); }
  // For one call after each Start: it takes the single result and joins the runner, which leaves
  // the destructor nothing to cancel.
  base::Error Result() {
    auto got = result_.Receive(Patience());
    EXPECT_TRUE(got) << "Serve did not return";
    runner_.join();
    return got ? *got : base::Error::New("no result");
  }

  // The client end: closing it ends the service's input.
  std::shared_ptr<mcp::ClientSession> Connect(mcp::ClientOptions options = {}) {
    auto conn = mcp::NewStreamConnection(to_client_[0], to_service_[1]);
    to_client_[0] = to_service_[1] = -1;  // the connection owns them now
    mcp::ConnectionTransport transport(std::move(conn));
    // Replaces whatever identity the caller put in the options; the other options are kept.
    options.info = {"startup-test", "1.0.0", ""};
    mcp::Client client(std::move(options));
    // Connecting includes the handshake, so the service has to be started first. A failure is
    // recorded and gives null, which callers check before going on.
    auto session = client.Connect(Patience(), transport);
    EXPECT_TRUE(session) << session.error().Message();
    client_ = session ? *session : nullptr;
    return client_;
  }
  void CloseClient() { (void)client_->Close(); }

  // Nothing of the session is left bound.
  void ExpectUnbound() {
    // The notifier does not expose its sessions, so a trial message is used: kErrNoActiveSession
    // is its answer when nothing is bound.
    EXPECT_TRUE(base::Is(notifier->Log(Patience(), mcp::LogLevel::kError, "l", "\"x\""),
                         kErrNoActiveSession));
    EXPECT_EQ(handle->Session(), nullptr);
    EXPECT_TRUE(bundle_.server->Sessions().empty()) << "the session was closed";
    EXPECT_EQ(bundle_.session_span_holder->Span(), nullptr) << "the session span was cleared";
  }

  StdioStartupDeps deps;
  std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
  std::shared_ptr<LazySessionHandle> handle = std::make_shared<LazySessionHandle>();
  std::shared_ptr<base::Signal> ready = std::make_shared<base::Signal>();
  // Written on the service's thread and read on the test's.
  std::atomic<int> registered{0};
  // Closed once the notifier, log forwarding and session handle are bound, which is before the
  // service waits for discovery.
  base::Signal bound;
  base::Signal serving;
  telemetry::testing::RecordingProvider tracing;
  std::shared_ptr<telemetry::testing::CaptureHandler> capture =
      std::make_shared<telemetry::testing::CaptureHandler>();

 private:
  // -1 marks an end the harness does not have to close.
  int to_service_[2] = {-1, -1};
  int to_client_[2] = {-1, -1};
  StdioServerBundle bundle_;
  std::unique_ptr<StdioStartupService> service_;
  std::shared_ptr<mcp::ClientSession> client_;
  base::CancelFunc cancel_;
  std::thread runner_;
  base::Channel<base::Error> result_{1};
};

TEST(StdioStartupService, IsNamedForTheSupervisor) {
  StartupHarness h;
  EXPECT_EQ(StdioStartupService(h.deps).String(), "StdioStartupService");
}

TEST(StdioStartupService, ClientClosingWhileServingEndsItForGood) {
  StartupHarness h;
  h.ready->Close();  // registration follows the binding at once
  h.Start();
  auto client = h.Connect();
  ASSERT_NE(client, nullptr);
  // Wait gives no error when the signal closes in time. After this the service is past
  // registration, so the closing below is met while serving.
  ASSERT_FALSE(h.serving.Wait(Patience()));
  auto called = client->CallTool(Patience(), "qov__status", "{}");
  ASSERT_TRUE(called) << called.error().Message();
  // The client has chosen no level, so the message is dropped; the missing error alone shows that
  // the session is bound.
  EXPECT_FALSE(h.notifier->Log(Patience(), mcp::LogLevel::kError, "l", "\"x\""));
  EXPECT_NE(h.handle->Session(), nullptr);

  h.CloseClient();
  base::Error err = h.Result();
  EXPECT_TRUE(err.SameAs(supervisor::kErrDoNotRestart)) << err.Message();
  EXPECT_EQ(h.registered, 1);
  EXPECT_EQ(h.capture->WithMessage(kRegistered).size(), 1u);
  EXPECT_TRUE(h.capture->WithMessage(kClosedWithError).empty()) << "end of input is no error";
  h.ExpectUnbound();

  bool session_span = false;
  // The recorder is read after Result, by when the service's clean-ups have ended the session
  // span.
  for (const auto& span : h.tracing.Spans()) session_span |= span.name == "session";
  EXPECT_TRUE(session_span) << "the session span ended";
}

TEST(StdioStartupService, ClientClosingBeforeDiscoveryIsNoticedAfterRegistration) {
  StartupHarness h;
  h.Start();
  // The service binds its session without waiting for the client to speak, so this signal closes
  // before any client has connected.
  ASSERT_FALSE(h.bound.Wait(Patience()));
  auto client = h.Connect();  // the handshake is answered while discovery runs
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Initialize().server_info.name, "qov");
  // The service is waiting only for discovery or its context at this point, so the closed
  // connection does not make it return yet.
  h.CloseClient();
  EXPECT_EQ(h.registered, 0) << "nothing is registered before discovery-ready";

  // Registration still happens once; the wait for the session's end then finds it already over and
  // the service finishes as after any client close.
  h.ready->Close();
  base::Error err = h.Result();
  EXPECT_TRUE(err.SameAs(supervisor::kErrDoNotRestart)) << err.Message();
  EXPECT_EQ(h.registered, 1);
  h.ExpectUnbound();
}

// Cancelling before discovery ends makes the wait itself fail, and Serve passes that error on.
// Compare the next test, where the same cancel during serving counts as a normal stop.
TEST(StdioStartupService, CancelWhileWaitingForDiscoveryReturnsTheContextError) {
  StartupHarness h;
  h.Start();
  ASSERT_FALSE(h.bound.Wait(Patience()));
  auto client = h.Connect();
  ASSERT_NE(client, nullptr);
  // The session is usable by the notifier and the handle before discovery is ready, so there is
  // something for the early way out to unbind.
  EXPECT_FALSE(h.notifier->Log(Patience(), mcp::LogLevel::kError, "l", "\"x\""));
  EXPECT_NE(h.handle->Session(), nullptr);

  h.Cancel();
  base::Error err = h.Result();
  EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.Message();
  EXPECT_EQ(h.registered, 0);
  h.ExpectUnbound();
}

TEST(StdioStartupService, CancelWhileServingReturnsNoError) {
  StartupHarness h;
  h.ready->Close();
  h.Start();
  auto client = h.Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_FALSE(h.serving.Wait(Patience()));
  // The client stays connected, so it is the service that has to close the session; ExpectUnbound
  // checks that it did.
  h.Cancel();
  base::Error err = h.Result();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(h.capture->WithMessage(kClosedWithError).empty());
  h.ExpectUnbound();
}

// The connection function fails, so the pipes are never used and no client is connected. The
// service must return the very same error, which is not kErrDoNotRestart, for a restart to follow.
TEST(StdioStartupService, ConnectFailureIsReportedForARestart) {
  StartupHarness h;
  const base::Error refused = base::Error::New("no transport");
  h.deps.new_connection =
      [&](int, int, mcp::StreamOptions) -> base::Result<std::unique_ptr<mcp::Connection>> {
    return base::Fail(refused);
  };
  h.Start();
  base::Error err = h.Result();
  EXPECT_TRUE(err.SameAs(refused)) << err.Message();
  auto warned = h.capture->WithMessage("server connect failed during startup");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(telemetry::testing::AttrText(warned[0], "error"), "no transport");
  // Serve returned before any binding took place.
  EXPECT_FALSE(h.bound.Closed());
  // The session span is started before the connection is attempted, so even this early exit has
  // something to clear.
  h.ExpectUnbound();
}

TEST(StdioStartupService, ForwardsLogRecordsToTheServedClient) {
  StartupHarness h;
  auto forwarder = logging::NewMCPHandler(logging::Level::kWarn);
  // Set before Start, since the service binds its log target from its own copy of the
  // dependencies.
  h.deps.mcp_handler = forwarder;
  h.ready->Close();
  h.Start();
  base::Channel<std::string> received(8);
  mcp::ClientOptions options;
  options.on_log_message = [&](const base::Context&, const base::json::RawJson& params) {
    (void)received.TryOffer(params);
  };
  auto client = h.Connect(std::move(options));
  ASSERT_NE(client, nullptr);
  ASSERT_FALSE(h.serving.Wait(Patience()));
  // A session drops log messages until its client chooses a level; without this line the record
  // below would not arrive.
  ASSERT_TRUE(client->SetLoggingLevel(Patience(), mcp::LogLevel::kWarning).Ok());
  logging::Logger(forwarder).Warn("disk almost full");
  auto got = received.Receive(Patience());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, HasSubstr(R"("logger":"qov.operational")"));
  EXPECT_THAT(*got, HasSubstr("disk almost full"));
  h.CloseClient();
  EXPECT_TRUE(h.Result().SameAs(supervisor::kErrDoNotRestart));
}

// A file that cannot be opened gives an empty string, which the content checks then reject.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StdioStartupService, TracesTheClientsLinesWhenAsked) {
  base::testing::TempDir dir;
  const std::string path = dir.Path() + "/stdio.trace";
  // Serve reads the variable while setting up the connection, so it must be set before Start. The
  // string copy supplies the terminating null that a string view does not promise.
  ASSERT_EQ(::setenv(std::string(wiretrace::kTraceEnv).c_str(), path.c_str(), 1), 0);
  {
    // The inner scope ends the harness before the file is examined. The trace is closed among the
    // service's clean-ups, so it is complete by the time Result returns.
    StartupHarness h;
    h.ready->Close();
    h.Start();
    auto client = h.Connect();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Ping(Patience()).Ok());
    h.CloseClient();
    EXPECT_TRUE(h.Result().SameAs(supervisor::kErrDoNotRestart));
  }
  ::unsetenv(std::string(wiretrace::kTraceEnv).c_str());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits: only the owner may read or write the trace, which holds
  // whole messages.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string trace = ReadFile(path);
  EXPECT_THAT(trace, HasSubstr("[client\xE2\x86\x92qov] {"));
  EXPECT_THAT(trace, HasSubstr(R"("method":"initialize")"));
  // The escapes are the UTF-8 bytes of a right arrow. The literal is split because a hex escape
  // takes in every hex digit that follows, and the "c" of "client" is one.
  EXPECT_THAT(trace, HasSubstr("[qov\xE2\x86\x92"
                               "client] {"));
  EXPECT_THAT(trace, HasSubstr(R"("serverInfo":{"name":"qov")"));
  // Every line is a whole message under one of the two labels.
  std::istringstream lines(trace);
  // Checking both ends of each line shows that messages from the two directions were not mixed or
  // cut: a line must start with a label and an opening brace and end with a closing one.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("[client\xE2\x86\x92qov] {") || line.starts_with("[qov\xE2\x86\x92"
                                                                                  "client] {"))
        << line;
    EXPECT_TRUE(line.ends_with("}")) << line;
  }
}

}  // namespace
}  // namespace qov::stdio
