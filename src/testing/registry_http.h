// A registry served over HTTP on 127.0.0.1 for the catalog's tests (header only;
// production code does not include it, and the test target links cpp-httplib).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qov::registry::testing {

// A registry on 127.0.0.1 (port 0) whose answers the test scripts; it records what it
// was asked.
class HttpRegistry {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  struct Seen {
    std::string target;
    std::string authorization;
    bool has_accept_or_agent = false;
  };

  explicit HttpRegistry(Handler handler) : handler_(std::move(handler)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/ready") return;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(
            {req.target, req.get_header_value("Authorization"), req.has_header("User-Agent")});
      }
      handler_(req, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // One answered request proves the accept loop runs, so stop() cannot miss it.
    httplib::Client probe("127.0.0.1", port_);
    EXPECT_TRUE(probe.Get("/ready"));
  }
  ~HttpRegistry() {
    server_.stop();
    thread_.join();
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Base() const { return Origin() + "/v0.1"; }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const Seen& s : Requests()) out.push_back(s.target);
    return out;
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace qov::registry::testing
