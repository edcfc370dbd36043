// Test fixtures for the HTTP transports: a cpp-httplib server on 127.0.0.1 that records
// what it is sent, and the reference "everything" server started in one of its HTTP
// modes. Header only; tests include it.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/signal.h"

namespace qov::mcp::httptest {

using namespace std::chrono_literals;

// A request as the fixture saw it.
struct Seen {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-cased names, first value
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class HttpFixture {
 public:
  // `port` 0: the kernel's pick; another port serves a restart on a known one.
  explicit HttpFixture(int port = 0) {
    // Held streams each keep a pool thread.
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_.set_keep_alive_timeout(1);
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (server_.bind_to_port("127.0.0.1", port)) {
      port_ = port;
    }
    // Binding already listens: connections queue until the loop accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HttpFixture() { Stop(); }
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Routes that record each request (its body included) before `handler` runs.
  void Get(const std::string& pattern, httplib::Server::Handler handler) {
    server_.Get(pattern, recorded(std::move(handler)));
  }
  void Post(const std::string& pattern, httplib::Server::Handler handler) {
    server_.Post(pattern, recorded(std::move(handler)));
  }
  void Delete(const std::string& pattern, httplib::Server::Handler handler) {
    server_.Delete(pattern, recorded(std::move(handler)));
  }
  int Port() const { return port_; }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Holds a streaming handler until Release(name) or Stop; false when stopped, or when
  // `sink` shows the client has gone (the handler should then end its stream).
  bool Hold(const std::string& name, httplib::DataSink* sink = nullptr) {
    std::unique_lock lock(mu_);
    held_.insert(name);
    cv_.notify_all();
    while (!stopping_ && !released_.count(name)) {
      if (sink && !sink->is_writable()) {
        gone_.insert(name);
        cv_.notify_all();
        return false;
      }
      // A short wait keeps noticing a client that went away.
      cv_.wait_for(lock, 20ms);
      if (sink) {
        lock.unlock();
        bool alive = sink->write(": keep-alive\n\n", 14);
        lock.lock();
        if (!alive) {
          gone_.insert(name);
          cv_.notify_all();
          return false;
        }
      }
    }
    return !stopping_;
  }
  void Release(const std::string& name) {
    std::lock_guard lock(mu_);
    released_.insert(name);
    cv_.notify_all();
  }
  // Waits (bounded) until a stream is being held.
  bool WaitHeld(const std::string& name, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_.count(name) > 0; });
  }
  // Waits (bounded) until a held stream noticed its client had gone.
  bool WaitGone(const std::string& name, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return gone_.count(name) > 0; });
  }
  // Waits (bounded) until `n` requests have been seen.
  bool WaitRequests(size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }

 private:
  httplib::Server::Handler recorded(httplib::Server::Handler handler) {
    return
        [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
          Seen seen{req.method, req.path, {}, req.body};
          for (auto& [k, v] : req.headers) {
            std::string key = k;
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            seen.headers.emplace(key, v);
          }
          {
            std::lock_guard lock(mu_);
            seen_.push_back(std::move(seen));
            cv_.notify_all();
          }
          handler(req, res);
        };
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::set<std::string> released_;
  std::set<std::string> held_;
  std::set<std::string> gone_;
  bool stopping_ = false;
};

// A port nobody listens on right now (the kernel's pick, released again).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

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
