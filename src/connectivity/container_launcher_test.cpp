#include "connectivity/container_launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "testing/base.h"
#include "testing/lifecycle.h"
#include "testing/process_table.h"

namespace qov::connectivity {
namespace {

using namespace std::chrono_literals;
using lifecycle::testing::NewTestClient;
using lifecycle::testing::Patience;

using Lines = std::vector<std::string>;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Lines ReadLines(const std::string& path) {
  Lines out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void WriteExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// --- the command line ---

struct RunArgsCase {
  const char* name;
  ServerConfig config;
  config::TextMap env;
  Lines want_args;  // after the runtime
  Lines want_env;
};

ServerConfig Image(std::string image, Lines args = {}) {
  ServerConfig c;
  c.image = std::move(image);
  c.args = std::move(args);
  return c;
}

TEST(BuildDockerRunArgs, GoldenCommandLines) {
  const Lines fixed = {
      "run", "--rm", "-i", "--init", "--pull", "never", "--security-opt", "no-new-privileges"};
  auto with = [&](Lines tail) {
    Lines all = fixed;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  ServerConfig volumes = Image("img:1");
  volumes.volumes = {"${HOME_DIR}/data:/data", "$ROOT/cache:/cache", "/etc/x:/x:ro"};
  ServerConfig entrypoint = Image("img:1", {"server.js"});
  entrypoint.command = "node";
  ServerConfig runtime = Image("img:1", {"$ROOT", "${ROOT}", "a$b"});
  runtime.runtime_args = {"--network", "${NET}", "--label=x$MISSING"};
  runtime.volumes = {"v:/v"};
  runtime.command = "sh";

  const RunArgsCase cases[] = {
      {"names sorted, values only in the list",
       Image("img:1", {"a", "b"}),
       {{"B", "2"}, {"A", "1"}},
       with({"-e", "A", "-e", "B", "img:1", "a", "b"}),
       {"A=1", "B=2"}},
      {"no variables", Image("img:1"), {}, with({"img:1"}), {}},
      {"volumes expanded from the map only",
       volumes,
       {{"ROOT", "/srv"}},
       with({"-e", "ROOT", "-v", "/data:/data", "-v", "/srv/cache:/cache", "-v", "/etc/x:/x:ro",
             "img:1"}),
       {"ROOT=/srv"}},
      {"a command becomes the entrypoint right before the image",
       entrypoint,
       {},
       with({"--entrypoint", "node", "img:1", "server.js"}),
       {}},
      {"runtime arguments expanded, arguments unchanged",
       runtime,
       {{"NET", "host"}, {"ROOT", "/srv"}},
       with({"-e", "NET", "-e", "ROOT", "-v", "v:/v", "--network", "host", "--label=x",
             "--entrypoint", "sh", "img:1", "$ROOT", "${ROOT}", "a$b"}),
       {"NET=host", "ROOT=/srv"}},
  };
  for (const RunArgsCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [args, env] = BuildDockerRunArgs("/usr/bin/docker", c.config, c.env);
    Lines want = c.want_args;
    want.insert(want.begin(), "/usr/bin/docker");
    EXPECT_EQ(args, want);
    EXPECT_EQ(env, c.want_env);
  }
}

TEST(FindContainerRuntime, DockerFirstThenPodman) {
  base::testing::TempDir both, podman_only, neither;
  for (const auto* dir : {&both, &podman_only})
    WriteExecutable(dir->Path() + "/podman", "#!/bin/sh\n");
  WriteExecutable(both.Path() + "/docker", "#!/bin/sh\n");
  // A docker that may not be executed does not count.
  std::ofstream(podman_only.Path() + "/docker") << "#!/bin/sh\n";

  EXPECT_EQ(FindContainerRuntime(neither.Path() + ":" + podman_only.Path()),
            podman_only.Path() + "/podman");
  // A docker anywhere on PATH wins over a podman before it.
  EXPECT_EQ(FindContainerRuntime(podman_only.Path() + ":" + both.Path()), both.Path() + "/docker");
  EXPECT_EQ(FindContainerRuntime(neither.Path()), "");
}

// --- the runtime, stood in for by a script ---

// A `docker` that records what it was given and then behaves as the image name says:
//   pull fail:*   prints to both streams and fails
//   pull slow:*   never finishes
//   run fixture:* execs the fixture server with the arguments after the image
//   run trap:*    runs the fixture server with the arguments after the image, and on
//                 SIGTERM records "TERM" and exits 0
struct StubRuntime {
  StubRuntime() {
    const std::string& d = dir.Path();
    WriteExecutable(d + "/docker", R"(#!/bin/sh
d=')" + d + R"('
fixture=')" QOV_FIXTURE_SERVER R"('
if [ "$1" = pull ]; then
  echo "$2" >> "$d/pulls"
  case "$2" in
    fail:*) echo "pulling $2 from the stub"; echo "registry unreachable" >&2; exit 1 ;;
    slow:*) exec sleep 60 ;;
  esac
  exit 0
fi
printf '%s\n' "$@" > "$d/args"
env > "$d/env"
pwd > "$d/cwd"
echo $$ > "$d/pid"
while [ $# -gt 0 ]; do
  a=$1; shift
  case "$a" in
    fixture:*) exec "$fixture" "$@" ;;
    trap:*)
      trap 'echo TERM >> "$d/signals"; exit 0' TERM
      exec 3<&0
      "$fixture" "$@" <&3 3<&- &
      wait $!
      exit $? ;;
  esac
done
exit 9
)");
  }
  std::string Runtime() const { return dir.Path() + "/docker"; }
  std::string File(const char* name) const { return dir.Path() + "/" + name; }
  int Pid() const { return std::atoi(ReadFile(File("pid")).c_str()); }

  base::testing::TempDir dir;
};

struct ContainerTest : ::testing::Test {
  std::shared_ptr<ContainerLauncher> Launcher(std::string runtime,
                                              std::chrono::nanoseconds pull_timeout = {}) {
    return std::make_shared<ContainerLauncher>(ContainerLauncher::Options{
        .project_dir = project.Path(),
        .version = "2026.6",
        .runtime_command = std::move(runtime),
        .launcher = std::make_shared<RealProcessLauncher>(project.Path(), 300ms),
        .pull_timeout = pull_timeout,
    });
  }
  base::Result<std::unique_ptr<lifecycle::TransportConnection>> Start(
      std::shared_ptr<ContainerLauncher> launcher, const ServerConfig& config,
      const base::Context& ctx = Patience()) {
    ContainerTransportAdapter adapter(std::move(launcher));
    return adapter.StartServer(ctx, "box", config, NewTestClient, sink);
  }

  base::testing::TempDir project;
  StubRuntime stub;
  std::shared_ptr<base::StringWriter> sink = std::make_shared<base::StringWriter>();
};

TEST_F(ContainerTest, RunsTheImageWithNamesOnTheCommandLineAndValuesInTheEnvironment) {
  ServerConfig config = Image("fixture:1", {"--ready"});
  config.env = {{"API_TOKEN", "s3cr3t-token-value"}, {"MODE", "loose"}, {"QOV_VERSION", "mine"}};
  config.registry_values = {{"MODE", "strict"}};
  config.volumes = {"${QOV_PROJECT_DIR}/data:/data"};

  auto conn = Start(Launcher(stub.Runtime()), config);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto echoed = (*conn)->Session()->CallTool(Patience(), "echo", R"({"say":"hi"})");
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_NE(echoed->Encode().find("hi"), std::string::npos);

  EXPECT_EQ(ReadLines(stub.File("pulls")), Lines{"fixture:1"});
  const Lines want = {"run",
                      "--rm",
                      "-i",
                      "--init",
                      "--pull",
                      "never",
                      "--security-opt",
                      "no-new-privileges",
                      "-e",
                      "API_TOKEN",
                      "-e",
                      "MODE",
                      "-e",
                      "QOV_PROJECT_DIR",
                      "-e",
                      "QOV_SERVER_ALIAS",
                      "-e",
                      "QOV_VERSION",
                      "-v",
                      project.Path() + "/data:/data",
                      "fixture:1",
                      "--ready"};
  const Lines args = ReadLines(stub.File("args"));
  EXPECT_EQ(args, want);
  for (const std::string& arg : args) EXPECT_EQ(arg.find("s3cr3t"), std::string::npos) << arg;

  const Lines env = ReadLines(stub.File("env"));
  auto has = [&](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("API_TOKEN=s3cr3t-token-value"));
  EXPECT_TRUE(has("MODE=strict"));       // the registry's value wins over the server's
  EXPECT_TRUE(has("QOV_VERSION=mine"));  // the server's value wins over the injected one
  EXPECT_TRUE(has("QOV_SERVER_ALIAS=box"));
  EXPECT_TRUE(has("QOV_PROJECT_DIR=" + project.Path()));
  EXPECT_EQ(ReadFile(stub.File("cwd")), project.Path() + "\n");
  EXPECT_NE(sink->Text().find("ready"), std::string::npos);  // the server's stderr is kept

  EXPECT_FALSE((*conn)->Close());
  // Stopped: the runtime ends (by the end of its input or by SIGTERM) without a kill.
  const base::Error exited = (*conn)->Wait(Patience());
  EXPECT_FALSE(base::Is(exited, base::kErrDeadlineExceeded));
  EXPECT_NE(exited.Message(), "signal: killed");
}

TEST_F(ContainerTest, PullFailuresStopTheStart) {
  struct Case {
    const char* name;
    std::string runtime;
    std::string image;
    const base::Error& sentinel;
    std::string want;
    // Only the pull that must outlast its limit gets a short one: a pull that ends by
    // itself must not race the limit on a loaded machine.
    std::chrono::milliseconds limit = 30s;
  };
  const Case cases[] = {
      {"the runtime fails", stub.Runtime(), "fail:1", kErrImagePullFailed,
       "starting container server: image pull failed: fail:1: exit status 1"},
      {"the pull outlasts its limit", stub.Runtime(), "slow:1", kErrImagePullTimedOut,
       "starting container server: image pull timed out: slow:1 (timeout after 300ms)", 300ms},
      {"no runtime on PATH", "", "img:1", kErrImagePullFailed,
       "starting container server: image pull failed: img:1: runtime not found: neither docker "
       "nor podman is on PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Start(Launcher(c.runtime, c.limit), Image(c.image));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), c.want);
    EXPECT_TRUE(base::Is(conn.error(), c.sentinel));
  }
  // Nothing was run, and both output streams of the failed pull were captured.
  EXPECT_EQ(::access(stub.File("args").c_str(), F_OK), -1);
  EXPECT_EQ(ReadLines(stub.File("pulls")), (Lines{"fail:1", "slow:1"}));
  EXPECT_NE(sink->Text().find("pulling fail:1 from the stub"), std::string::npos) << sink->Text();
  EXPECT_NE(sink->Text().find("registry unreachable"), std::string::npos) << sink->Text();
}

TEST_F(ContainerTest, AFailedHandshakeLeavesNoRuntimeBehind) {
  // The fixture never answers, so the handshake always ends at this deadline; it must
  // leave the stub's pull and run, two shell starts, time to record the runtime's pid
  // on a loaded machine (at 500 ms one run in a loaded suite ended before it did).
  auto short_start = base::WithTimeout(base::Context::Background(), 2s);
  auto conn = Start(Launcher(stub.Runtime()), Image("fixture:1", {"--silent"}), short_start.ctx);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Message().starts_with("MCP initialize handshake (container): "))
      << conn.error().Message();
  const int pid = stub.Pid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(testdata::Alive(pid));
  EXPECT_TRUE(testdata::WaitAllEnded(testdata::LiveMembersOf(pid), 10s).empty());
}

TEST_F(ContainerTest, CloseTakesEffectOnce) {
  auto conn = Start(Launcher(stub.Runtime()), Image("trap:1", {"--linger"}));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_FALSE((*conn)->Close());
  EXPECT_FALSE((*conn)->Close());
  EXPECT_FALSE((*conn)->Wait(Patience()));  // the runtime's TERM handler exits 0
  EXPECT_EQ(ReadLines(stub.File("signals")), Lines{"TERM"});
  // The session is over: nothing reaches the server any more.
  EXPECT_FALSE((*conn)->Session()->Ping(Patience(2s)).Ok());
}

TEST(RealProcessLauncher, RefusesACommandLineWithoutItsSubcommand) {
  RealProcessLauncher launcher("/");
  for (const Lines& command_line : {Lines{}, Lines{"/usr/bin/docker"}}) {
    auto proc = launcher.Run(Patience(), command_line, {}, nullptr);
    ASSERT_FALSE(proc);
    EXPECT_TRUE(proc.error().SameAs(kErrContainerRunArgs));
    EXPECT_EQ(proc.error().Message(), "container run args must include runtime and subcommand");
  }
}

}  // namespace
}  // namespace qov::connectivity
