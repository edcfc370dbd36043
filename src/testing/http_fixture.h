// Test fixtures for the HTTP transports: the recording HTTP server of the client's tests,
// and the reference "everything" server started in one of its HTTP modes. Header only;
// tests include it.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/signal.h"
#include "httpclient/testing.h"

namespace qov::mcp::httptest {

using namespace std::chrono_literals;
using httpclient::testing::FreePort;
using httpclient::testing::HttpFixture;
using httpclient::testing::Seen;

// The reference server in "streamableHttp" or "sse" mode on a free port; ready once it
// has said it listens. Its stderr is drained for as long as it runs.
class EverythingHttp {
 public:
  // A known `port` serves a restart of the server where its clients expect it.
  explicit EverythingHttp(const std::string& mode, int port = FreePort()) : port_(port) {
    std::string script = std::string(QOV_SOURCE_DIR) +
                         "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("PORT=" + std::to_string(port_));
    auto proc = base::Process::Start({.path = "/usr/bin/env",
                                      .args = {"node", script, mode},
                                      .env = env,
                                      .stdin_mode = base::StdioMode::kNull,
                                      .stdout_mode = base::StdioMode::kNull,
                                      .stderr_mode = base::StdioMode::kPipe,
                                      .new_session = true,
                                      .kill_group_with_owner = true});
    if (!proc) {
      ADD_FAILURE() << proc.error().Message();
      return;
    }
    child_.emplace(std::move(*proc));
    int err = child_->Stderr().Release();
    drain_ = std::thread([this, err] {
      std::string pending;
      char buf[4096];
      while (true) {
        ssize_t n = ::read(err, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        if (pending.find("listening on port") != std::string::npos ||
            pending.find("running on port") != std::string::npos) {
          ready_.Close();
          pending.clear();
        } else if (pending.size() > 65536) {
          pending.erase(0, pending.size() - 1024);
        }
      }
      ::close(err);
      ready_.Close();  // an early exit: the connect that follows fails and says so
    });
    auto wait = base::WithTimeout(base::Context::Background(), 60s);
    if (ready_.Wait(wait.ctx)) ADD_FAILURE() << "server-everything did not start";
  }
  ~EverythingHttp() {
    if (child_) {
      (void)child_->SignalGroup(SIGKILL);
      (void)child_->Wait(base::Context::Background());
    }
    if (drain_.joinable()) drain_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int port_;
  base::Signal ready_;
  std::optional<base::Process> child_;
  std::thread drain_;
};

}  // namespace qov::mcp::httptest
