#include "connectivity/subprocess.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/channel.h"
#include "testing/base.h"
#include "testing/process_table.h"

namespace qov::connectivity {
using namespace lifecycle;  // the tests drive lifecycle records throughout
namespace {

using namespace std::chrono_literals;
using testdata::LiveMembersOf;
using testdata::WaitAllEnded;

base::Context patience() { return base::WithTimeout(base::Context(), 30s).ctx; }

// Everything a descriptor gives until its end (bounded).
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) {
      ADD_FAILURE() << "no end of output";
      return out;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

// A stderr sink that tells when a text has shown up.
class WatchingSink final : public base::Writer {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
    cv_.notify_all();
  }
  // Waits (bounded) for `needle` and returns the text so far.
  std::string WaitFor(std::string_view needle) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return text_.find(needle) != std::string::npos; });
    return text_;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

struct TwoAliases final : ConfiguredAliases {
  std::vector<std::string> Aliases() const override { return {"github", "other"}; }
};

int GrandchildOf(const std::string& stderr_text) {
  size_t at = stderr_text.find("grandchild=");
  return at == std::string::npos ? -1 : std::atoi(stderr_text.c_str() + at + 11);
}

TEST(SubprocessLauncher, TheEnvironmentTheChildSeesTierByTier) {
  base::testing::TempDir project;
  const std::string dir = std::filesystem::canonical(project.Path()).string();
  ::setenv("QOV_LT_INHERITED", "inherited", 1);
  ::setenv("QOV_LT_OVERRIDDEN", "gateway", 1);
  ::setenv("GITHUB__TOKEN", "own-secret", 1);
  ::setenv("OTHER__TOKEN", "other-secret", 1);
  SubprocessLauncher launcher({.project_dir = dir,
                               .version = "2026.6",
                               .telemetry = {"collector:4317", true, true},
                               .configured_aliases = std::make_shared<TwoAliases>()});
  ServerConfig config;
  config.command = "sh";
  config.args = {"-c", "pwd; env"};
  config.source = "com.brimvale/tools";
  config.env = {{"QOV_SERVER_ALIAS", "renamed"},
                {"FROM_ENV", "env"},
                {"SHARED", "env"},
                {"QOV_LT_OVERRIDDEN", "merged"}};
  config.registry_values = {{"SHARED", "registry"}};
  auto child = launcher.StartServer(patience(), "github", config, nullptr);
  ASSERT_TRUE(child) << child.error().Message();
  std::string out = ReadAll((*child)->ReaderFd());
  EXPECT_FALSE((*child)->Wait(patience()));
  ::unsetenv("QOV_LT_INHERITED");
  ::unsetenv("QOV_LT_OVERRIDDEN");
  ::unsetenv("GITHUB__TOKEN");
  ::unsetenv("OTHER__TOKEN");

  std::istringstream lines(out);
  std::string cwd;
  std::getline(lines, cwd);
  EXPECT_EQ(cwd, dir);  // the project directory is the working directory
  std::map<std::string, std::string> env;
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const std::string id = telemetry::DownstreamInstanceIDDeriver(telemetry::Uuid{}).Derive("github");
  struct Row {
    const char* tier;
    const char* name;
    std::string want;  // empty: absent
  } table[] = {
      {"injected", "QOV_PROJECT_DIR", dir},
      {"injected", "QOV_VERSION", "2026.6"},
      {"injected, replaced by the server's env", "QOV_SERVER_ALIAS", "renamed"},
      {"injected for a first-party server", "OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4317"},
      {"injected for a first-party server", "OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"},
      {"injected for a first-party server", "OTEL_SERVICE_NAME", "com.brimvale/tools"},
      {"injected for a first-party server", "OTEL_RESOURCE_ATTRIBUTES",
       "service.instance.id=" + id},
      {"server env", "FROM_ENV", "env"},
      {"registry over server env", "SHARED", "registry"},
      {"inherited", "QOV_LT_INHERITED", "inherited"},
      {"merged over inherited", "QOV_LT_OVERRIDDEN", "merged"},
      {"own fallback secret, inherited", "GITHUB__TOKEN", "own-secret"},
      {"another server's fallback secret", "OTHER__TOKEN", ""},
  };
  for (const Row& row : table) {
    auto it = env.find(row.name);
    if (row.want.empty())
      EXPECT_EQ(it, env.end()) << row.tier << ": " << row.name;
    else
      EXPECT_EQ(it == env.end() ? "<absent>" : it->second, row.want)
          << row.tier << ": " << row.name;
  }
}

TEST(SubprocessLauncher, CommandsResolveThroughTheGatewaysPath) {
  base::testing::TempDir dir;
  const std::string plain = dir.Path() + "/plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  SubprocessLauncher launcher({});
  struct Case {
    std::string command;
    config::TextMap env;
    std::string want;
    bool runtime_not_found;
  } cases[] = {
      {"qov-no-such-runtime", {}, "runtime not found: qov-no-such-runtime", true},
      // A PATH in the server's environment plays no part in finding the command.
      {"qov-no-such-runtime",
       {{"PATH", dir.Path()}},
       "runtime not found: qov-no-such-runtime",
       true},
      {"./qov-missing",
       {},
       "looking up command \"./qov-missing\": stat ./qov-missing: no such file or directory",
       false},
      {plain, {}, "looking up command \"" + plain + "\": permission denied", false},
      {dir.Path(), {}, "looking up command \"" + dir.Path() + "\": is a directory", false},
  };
  for (const Case& c : cases) {
    ServerConfig config;
    config.command = c.command;
    config.env = c.env;
    auto child = launcher.StartServer(patience(), "x", config, nullptr);
    ASSERT_FALSE(child) << c.command;
    EXPECT_EQ(child.error().Message(), c.want);
    EXPECT_EQ(base::Is(child.error(), kErrRuntimeNotFound), c.runtime_not_found) << c.command;
  }
}

TEST(SubprocessLauncher, ACommandFoundOnlyThroughARelativePathEntryIsRefused) {
  base::testing::TempDir dir;
  std::filesystem::create_directory(dir.Path() + "/bin");
  const std::string tool = dir.Path() + "/bin/qov-relative-tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  ::chmod(tool.c_str(), 0755);
  const std::string old_path = std::getenv("PATH");
  const std::string old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  ::setenv("PATH", ("bin:" + old_path).c_str(), 1);
  ServerConfig config;
  config.command = "qov-relative-tool";
  auto child = SubprocessLauncher({}).StartServer(patience(), "x", config, nullptr);
  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::current_path(old_cwd);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().Message(),
            "looking up command \"qov-relative-tool\": cannot run executable found relative to "
            "current directory");
}

TEST(SubprocessLauncher, StoppingSignalsTheGroupAndKillsItAfterTheGraceTime) {
  SubprocessLauncher launcher({.wait_delay = 300ms});
  ServerConfig config;
  config.command = QOV_FIXTURE_SERVER;
  config.args = {"--ignore-term", "--grandchild", "--no-read", "--ready"};
  auto sink = std::make_shared<WatchingSink>();
  auto life = base::WithCancel(base::Context());
  auto child = launcher.StartServer(life.ctx, "stubborn", config, sink);
  ASSERT_TRUE(child) << child.error().Message();
  const int pgid = (*child)->Pid();
  const int grandchild = GrandchildOf(sink->WaitFor("ready\n"));
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(LiveMembersOf(pgid).size(), 3u);  // the child, its grandchild, the watchdog

  life.cancel();  // SIGTERM (ignored by both), then SIGKILL to the group
  base::Error err = (*child)->Wait(patience());
  EXPECT_EQ(err.Message(), "signal: killed");
  EXPECT_TRUE(WaitAllEnded({grandchild}, 10s).empty());
  child->reset();
  EXPECT_TRUE(LiveMembersOf(pgid).empty());
}

TEST(SubprocessLauncher, WaitIsNotHeldUpByAGrandchildThatKeepsStandardErrorOpen) {
  SubprocessLauncher launcher({.wait_delay = 200ms});
  ServerConfig config;
  config.command = "/bin/sh";
  config.args = {"-c", "sleep 60 & echo background=$! >&2"};
  auto sink = std::make_shared<WatchingSink>();
  auto child = launcher.StartServer(patience(), "x", config, sink);
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_FALSE((*child)->Wait(patience()));  // exit status 0, although `sleep` holds the stream
  const std::string text = sink->Text();
  const int background = std::atoi(text.c_str() + text.find('=') + 1);
  ASSERT_GT(background, 0) << text;
  EXPECT_TRUE(testdata::Alive(background));
  child->reset();  // letting go of the child kills what it left behind
  EXPECT_TRUE(WaitAllEnded({background}, 10s).empty());
}

// The threads of this process.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(SubprocessLauncher, ChildrenAndTheirStandardErrorCostNoThreadEach) {
  constexpr int kChildren = 8;
  constexpr int kLines = 20000;  // more than a pipe holds: the copy must keep reading
  SubprocessLauncher launcher({});
  ServerConfig config;
  config.command = "/bin/sh";
  config.args = {
      "-c", "yes line | head -n " + std::to_string(kLines) + " >&2; echo done >&2; read x; exit 0"};
  const base::Context ctx = patience();
  const int threads_before = ThreadCount();
  std::vector<std::shared_ptr<WatchingSink>> sinks;
  std::vector<std::unique_ptr<SubprocessConnection>> children;
  for (int i = 0; i < kChildren; ++i) {
    sinks.push_back(std::make_shared<WatchingSink>());
    auto child = launcher.StartServer(ctx, "x", config, sinks.back());
    ASSERT_TRUE(child) << child.error().Message();
    children.push_back(std::move(*child));
  }
  for (auto& sink : sinks) {
    std::string want;
    for (int i = 0; i < kLines; ++i) want += "line\n";
    EXPECT_EQ(sink->WaitFor("done\n"), want + "done\n");
  }
  // Every child is running, reading its input: at most the poller itself was added.
  EXPECT_LE(ThreadCount(), threads_before + 1);
  for (auto& child : children) {
    EXPECT_FALSE(child->Close());
    base::Error err = child->Wait(patience());
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST(SubprocessLauncher, CloseEndsTheChildsInputOnce) {
  ServerConfig config;
  config.command = "cat";
  auto child = SubprocessLauncher({}).StartServer(patience(), "x", config, nullptr);
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_FALSE((*child)->Close());
  EXPECT_FALSE((*child)->Close());
  EXPECT_FALSE((*child)->Wait(patience()));  // cat saw the end of its input and exited 0
  EXPECT_EQ(ReadAll((*child)->ReaderFd()), "");
}

TEST(SubprocessLauncher, WaitEndsWithItsContextAndCanBeRepeated) {
  ServerConfig config;
  config.command = "sleep";
  config.args = {"60"};
  auto life = base::WithCancel(base::Context());
  auto child = SubprocessLauncher({}).StartServer(life.ctx, "x", config, nullptr);
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_TRUE(base::Is((*child)->Wait(base::WithTimeout(base::Context(), 20ms).ctx),
                       base::kErrDeadlineExceeded));
  life.cancel();
  EXPECT_EQ((*child)->Wait(patience()).Message(), "signal: terminated");
  EXPECT_EQ((*child)->Wait(patience()).Message(), "signal: terminated");
}

}  // namespace
}  // namespace qov::connectivity
