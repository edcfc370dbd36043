// Fakes and record builders shared by the catalog service's tests (header only;
// production code does not include it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/signal.h"
#include "base/wait.h"
#include "config/dirs.h"
#include "config/project.h"
#include "config/service.h"
#include "registry/cache.h"
#include "registry/catalog_service.h"
#include "registry/records.h"
#include "testing/base.h"
#include "testing/config.h"

namespace qov::registry::testing {

using namespace std::chrono_literals;

// Bounds every wait of the catalog tests, so a fault fails a test instead of hanging it.
inline constexpr std::chrono::seconds kWaitBound{10};

// A package the gateway can launch, for records that must resolve to an entry.
inline constexpr std::string_view kNpmPackage =
    R"("packages":[{"registryType":"npm","identifier":"pkg","runtimeHint":"npx"}])";

// One record: `members` are further members of the server object ("title":"T", ...);
// the registry metadata is set when `status` is not empty.
inline ServerResponse Rec(std::string_view name, std::string_view version,
                          std::string_view members = kNpmPackage,
                          std::string_view status = "active", bool latest = false,
                          std::string_view updated_at = "") {
  std::string text =
      R"({"name":")" + std::string(name) + R"(","version":")" + std::string(version) + "\"";
  if (!members.empty()) text += "," + std::string(members);
  text += "}";
  base::Result<ServerJSON> server = ParseServerJSON(text);
  EXPECT_TRUE(server.has_value()) << text << ": " << server.error().Message();
  ServerResponse out;
  out.server = server.value_or(ServerJSON{});
  if (!status.empty()) SetOfficialMeta(out, status, "", updated_at, latest);
  return out;
}

// "name@version" per record.
inline std::vector<std::string> Names(const std::vector<ServerResponse>& records) {
  std::vector<std::string> out;
  for (const ServerResponse& r : records) out.push_back(r.server.name + "@" + r.server.version);
  return out;
}

// A registry whose listing the test sets; it counts the calls, remembers their options,
// and can hold listings until released (or until the caller's context ends).
class FakeFetcher final : public RegistryFetcher {
 public:
  explicit FakeFetcher(std::vector<ServerResponse> records = {}) : records_(std::move(records)) {}

  base::Result<std::vector<ServerResponse>> ListServers(const base::Context& ctx,
                                                        const ListOptions& options) const override {
    std::unique_lock lock(mu_);
    seen_.push_back(options);
    cv_.notify_all();
    if (!base::WaitOrDone(ctx, lock, cv_, [&] { return !blocked_; })) return base::Fail(ctx.Err());
    if (err_) return base::Fail(err_);
    return records_;
  }

  void Set(std::vector<ServerResponse> records) {
    std::lock_guard lock(mu_);
    records_ = std::move(records);
    err_ = {};
  }
  void SetError(base::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  void Block() {
    std::lock_guard lock(mu_);
    blocked_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return int(seen_.size());
  }
  std::vector<ListOptions> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // True once `n` listings have been asked for.
  bool WaitCalls(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitBound, [&] { return int(seen_.size()) >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ServerResponse> records_;    // guarded by mu_
  base::Error err_;                        // guarded by mu_
  bool blocked_ = false;                   // guarded by mu_
  mutable std::vector<ListOptions> seen_;  // guarded by mu_
};

// A configuration whose registry list the test sets; each Set signals every live
// subscription, as a reload does.
class FakeConfig final : public ConfigProvider {
 public:
  explicit FakeConfig(std::vector<config::Registry> registries = {})
      : registries_(std::move(registries)) {}

  std::vector<config::Registry> CurrentRegistries() const override {
    std::lock_guard lock(mu_);
    ++reads_;
    cv_.notify_all();
    return registries_;
  }
  ConfigSubscription On(const base::Context&) override {
    auto signal = std::make_shared<base::Signal>();
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    live_.emplace(id, signal);
    ++subscriptions_;
    cv_.notify_all();
    return {signal, [this, id] {
              std::lock_guard relock(mu_);
              live_.erase(id);
            }};
  }

  // Replaces the list and signals the subscribers, like an applied reload.
  void Set(std::vector<config::Registry> registries) {
    std::map<uint64_t, std::shared_ptr<base::Signal>> woken;
    {
      std::lock_guard lock(mu_);
      registries_ = std::move(registries);
      woken.swap(live_);
    }
    for (auto& [id, signal] : woken) signal->Close();
  }
  // Signals with the list unchanged and returns once Serve has subscribed again: it
  // subscribes only after the previous signal's handling (the registry-set adjustment)
  // has ended, so every earlier change has then been applied.
  bool Sync() {
    std::vector<config::Registry> same;
    int subs = 0;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kWaitBound, [&] { return !live_.empty(); })) return false;
      same = registries_;
      subs = subscriptions_;
    }
    Set(std::move(same));
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitBound, [&] { return subscriptions_ > subs; });
  }
  int Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int Subscriptions() const {
    std::lock_guard lock(mu_);
    return subscriptions_;
  }
  size_t Live() const {
    std::lock_guard lock(mu_);
    return live_.size();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<config::Registry> registries_;                // guarded by mu_
  std::map<uint64_t, std::shared_ptr<base::Signal>> live_;  // guarded by mu_
  uint64_t next_id_ = 0;                                    // guarded by mu_
  int subscriptions_ = 0;                                   // guarded by mu_
  mutable int reads_ = 0;                                   // guarded by mu_
};

// Runs a service's Serve on a thread until Stop (or destruction).
class Serving {
 public:
  explicit Serving(std::shared_ptr<CatalogService> service) : service_(std::move(service)) {
    auto made = base::WithCancel(base::Context::Background());
    cancel_ = made.cancel;
    thread_ =
        std::thread([this, ctx = made.ctx] { err_ = supervisor::ServeToEnd(*service_, ctx); });
  }
  ~Serving() { Stop(); }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // Cancels and waits for Serve (and so for every background task) to end.
  void Stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }
  const base::Error& Err() const { return err_; }

 private:
  std::shared_ptr<CatalogService> service_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error err_;
};

// A context that ends after the common bound.
inline base::CancelableContext Bounded() {
  return base::WithTimeout(base::Context::Background(), kWaitBound);
}

// The member of a registry set for `url` with its cache file under `dir`.
inline RegistryConfig Member(const std::string& dir, const std::string& url,
                             std::shared_ptr<const RegistryFetcher> fetcher,
                             std::string type = "") {
  base::Result<std::string> name = CacheFilename(url);
  EXPECT_TRUE(name.has_value());
  return {url, std::move(type), base::JoinPath({dir, name.value_or("x.json")}), std::move(fetcher)};
}

// The three configuration layers in a temporary directory, with the data directory
// (and so the registry cache directory) beside them.
class ConfigFiles {
 public:
  ConfigFiles() : data_home_("XDG_DATA_HOME", (dir_.Path() + "/data").c_str()) {
    EXPECT_FALSE(base::MkdirAll(dir_.Path() + "/global", 0700));
    EXPECT_FALSE(base::MkdirAll(dir_.Path() + "/project/.qov", 0700));
    EXPECT_FALSE(base::MkdirAll(config::RegistriesCacheDir(), 0700));
    write(global(), "version = 1\n");
    SetRegistries({});
  }

  // Replaces the project layer with one that lists `registries`.
  void SetRegistries(const std::vector<config::Registry>& registries) {
    std::string text = "version = 1\n";
    for (const config::Registry& r : registries) {
      text += "[[registries]]\nurl = \"" + r.url + "\"\n";
      if (!r.type.empty()) text += "type = \"" + r.type + "\"\n";
    }
    write(project(), text);
  }

  std::shared_ptr<config::ConfigService> Make(const logging::Logger& logger) {
    base::Result<std::shared_ptr<config::ConfigService>> made = config::NewConfigService(
        base::Context(), config::GlobalConfigPath{global()}, config::ProjectConfigPath{project()},
        config::LocalConfigPath{dir_.Path() + "/project/.qov/config.local.toml"}, logger,
        config::ProjectIDFromIdentity("project"), nullptr);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return made.value_or(nullptr);
  }

  std::string CacheDir() const { return config::RegistriesCacheDir(); }
  std::string CachePath(const std::string& url) const {
    return base::JoinPath({CacheDir(), CacheFilename(url).value_or("x.json")});
  }
  void WriteCache(const std::string& url, std::vector<ServerResponse> servers) const {
    CacheFile file{std::chrono::system_clock::now(), "", std::move(servers)};
    EXPECT_FALSE(WriteCacheFile(base::Context(), CachePath(url), file));
  }

 private:
  std::string global() const { return dir_.Path() + "/global/config.toml"; }
  std::string project() const { return dir_.Path() + "/project/.qov/config.toml"; }
  static void write(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
  }

  base::testing::TempDir dir_;
  config::testing::ScopedEnv data_home_;
};

}  // namespace qov::registry::testing
