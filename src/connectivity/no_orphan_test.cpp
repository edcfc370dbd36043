// Nothing of a downstream server's process group survives the gateway, even when the
// gateway is killed with SIGKILL and cannot run a line of its own code.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/process_table.h"

namespace qov::connectivity {
namespace {

using namespace std::chrono_literals;
using testdata::LiveMembersOf;

const std::string kScript = std::string(QOV_SOURCE_DIR) +
                            "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kFixture = QOV_FIXTURE_SERVER;

// Reads one line from `fd`, bounded.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1 || ::read(fd, &c, 1) != 1) break;
    line.push_back(c);
  }
  return line;
}

struct Chain {
  const char* name;
  std::vector<std::string> gateway_args;
  size_t members;  // live members of the group at least, the watchdog included
};

TEST(NoOrphan, KillingTheGatewayKillsTheWholeGroupOfEveryServer) {
  // Orphans come to this process instead of init, so that they can be reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string stubborn = kFixture + " --ignore-term --no-read --grandchild --ready";
  const Chain chains[] = {
      {"sh -c 'exec node ...'",
       {"handshake", "/bin/sh", "-c", "exec /usr/bin/node '" + kScript + "' stdio"},
       2},
      {"sh -c 'node ...'",
       {"handshake", "/bin/sh", "-c", "/usr/bin/node '" + kScript + "' stdio"},
       3},
      {"a child that ignores SIGTERM, reads nothing and has a grandchild",
       {"launch", kFixture, "--ignore-term", "--no-read", "--grandchild", "--ready"},
       3},
      {"the same under sh -c", {"launch", "/bin/sh", "-c", stubborn}, 4},
  };
  for (const Chain& chain : chains) {
    SCOPED_TRACE(chain.name);
    auto gateway = base::Process::Start({.path = QOV_FAKE_GATEWAY,
                                         .args = chain.gateway_args,
                                         .stdin_mode = base::StdioMode::kPipe,
                                         .stdout_mode = base::StdioMode::kPipe});
    ASSERT_TRUE(gateway) << gateway.error().Message();
    ASSERT_EQ(ReadLine(gateway->Stdout().Get()), "ready\n");

    // The server is the gateway's child that leads a group of its own.
    int pgid = 0;
    for (const auto& p : testdata::ProcessTable())
      if (p.ppid == gateway->Pid() && p.pgrp == p.pid) pgid = p.pid;
    ASSERT_GT(pgid, 0);
    const std::vector<int> members = LiveMembersOf(pgid);
    // At least the chain's own processes and the watchdog; a short-lived intermediate of the
    // watchdog's double fork may still be counted on a busy machine.
    EXPECT_GE(members.size(), chain.members);

    ASSERT_FALSE(gateway->Signal(SIGKILL));
    auto st = gateway->Wait(base::WithTimeout(base::Context(), 30s).ctx);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);

    EXPECT_EQ(testdata::WaitAllEnded(members, 5s), std::vector<int>{});
    EXPECT_EQ(LiveMembersOf(pgid), std::vector<int>{});
    for (int pid : members) (void)::waitpid(pid, nullptr, WNOHANG);
  }
}

}  // namespace
}  // namespace qov::connectivity
