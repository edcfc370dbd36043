// The stand-in OTLP/gRPC collector (src/telemetry/testdata/collector.mjs) as a test
// fixture: it decodes every export with @grpc/grpc-js over the official OTLP protos, so
// what the program sends is checked by an implementation it did not write. Header
// only; the test binary defines QOV_NODE and QOV_SOURCE_DIR and links nlohmann/json.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "telemetry/settings.h"

extern char** environ;

namespace qov::telemetry::testing {

using namespace std::chrono_literals;

// The fixture process: start, learn its port, close its input and read what it got.
class Collector {
 public:
  explicit Collector(bool fail = false) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    if (fail) env.emplace_back("COLLECTOR_FAIL=1");
    auto p = base::Process::Start(
        {.path = QOV_NODE,
         .args = {std::string(QOV_SOURCE_DIR) + "/src/telemetry/testdata/collector.mjs",
                  QOV_SOURCE_DIR},
         .env = env,
         .stdin_mode = base::StdioMode::kPipe,
         .stdout_mode = base::StdioMode::kPipe});
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return;
    }
    process_.emplace(std::move(*p));
    std::optional<nlohmann::json> first = next();
    if (!first || !first->contains("port")) {
      ADD_FAILURE() << "collector did not report a port";
      return;
    }
    port_ = (*first)["port"].get<int>();
  }

  OtlpSettings Settings() const {
    return {.endpoint = "127.0.0.1:" + std::to_string(port_), .insecure = true};
  }
  bool Ok() const { return port_ > 0; }

  // Everything received, once the collector has acknowledged the end of its input.
  std::vector<nlohmann::json> Finish() {
    std::vector<nlohmann::json> out;
    if (!process_) return out;
    process_->Stdin().Reset();
    while (std::optional<nlohmann::json> line = next()) {
      if (line->contains("bye")) break;
      out.push_back(std::move(*line));
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    (void)process_->Wait(ctx);
    cancel();
    return out;
  }

 public:
  // The next line as JSON; nullopt at the end of output or after 20 s.
  std::optional<nlohmann::json> Next() { return next(); }

 private:
  std::optional<nlohmann::json> next() {
    auto deadline = base::Clock::now() + 20s;
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return nlohmann::json::parse(line);
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{.fd = process_->Stdout().Get(), .events = POLLIN, .revents = 0};
      if (poll(&pfd, 1, int(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = read(pfd.fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, size_t(n));
    }
  }

  std::optional<base::Process> process_;
  std::string buffer_;
  int port_ = 0;
};

}  // namespace qov::telemetry::testing
