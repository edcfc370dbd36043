// Fakes shared by the module's tests (header only; production code does not include it).
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/secret_ref.h"
#include "mgmt/secret_checks.h"
#include "mgmt/server_manager.h"
#include "registry/catalog_entry.h"
#include "secrets/keys.h"

namespace qov::mgmt::testing {

// Answers every source with `entry` (its source set to the one asked for), or `error`.
// With `block`, waits for the caller's context to end and returns its error.
class FakeCatalog final : public registry::CatalogGetter {
 public:
  base::Result<registry::CatalogEntry> GetEntry(const base::Context& ctx, std::string_view source,
                                                std::string_view version,
                                                std::string_view registry_url) const override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(source), std::string(version), std::string(registry_url)});
    }
    if (block) {
      ctx.Wait();
      return base::Fail(ctx.Err());
    }
    if (error) return base::Fail(error);
    registry::CatalogEntry out = entry;
    out.source = std::string(source);
    return out;
  }
  struct Call {
    std::string source, version, registry;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  registry::CatalogEntry entry;
  base::Error error;
  bool block = false;

 private:
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

// An in-memory secret manager keyed by the scoped store key; Set fails for the keys in
// `fail_set`, Delete for those in `fail_delete`.
class MemorySecrets final : public secrets::SecretManager {
 public:
  base::Error SetSecretByPath(const base::Context&, const config::Scope& scope,
                              std::string_view alias, const config::SecretPath& path,
                              std::string_view value) override {
    std::lock_guard lock(mu_);
    const std::string key = config::ScopedKeyFor(scope, alias, path);
    if (fail_set.contains(key)) return base::Errorf("store refused {}", key);
    values_[key] = std::string(value);
    return {};
  }
  base::Error DeleteSecretByPath(const base::Context&, const config::Scope& scope,
                                 std::string_view alias, const config::SecretPath& path) override {
    std::lock_guard lock(mu_);
    const std::string key = config::ScopedKeyFor(scope, alias, path);
    deleted_.push_back(key);
    if (fail_delete.contains(key)) return base::Errorf("delete refused {}", key);
    if (values_.erase(key) == 0) return config::kErrSecretNotFound;
    return {};
  }
  std::vector<secrets::SecretStatusWithPath> ListBySlots(std::string_view,
                                                         const std::vector<config::SecretSlot>&,
                                                         const config::Scope&) const override {
    return {};
  }

  std::map<std::string, std::string> Values() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  std::vector<std::string> Deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }
  void Put(std::string key, std::string value) {
    std::lock_guard lock(mu_);
    values_[std::move(key)] = std::move(value);
  }

  std::set<std::string> fail_set;
  std::set<std::string> fail_delete;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> deleted_;
};

// Counts pokes and answers ScopeFor with `scope`.
class FakePoker final : public ConfigPoker, public AliasScoper {
 public:
  void Poke() override { ++pokes; }
  config::Scope ScopeFor(std::string_view) const override { return scope; }
  std::atomic<int> pokes{0};
  config::Scope scope;
};

// Makes the calling thread subject to file permissions like any other user, so that a
// read-only directory refuses root too: root's capabilities to override them are
// lowered in the thread's effective set while the object lives (capabilities are per
// thread; nothing else in the process is affected).
class ScopedPermissionChecks {
 public:
  ScopedPermissionChecks() {
    if (::geteuid() != 0) return;
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      lowered[cap / 32].effective &= ~(1u << (cap % 32));
    active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~ScopedPermissionChecks() {
    if (active_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  bool Ok() const { return ::geteuid() != 0 || active_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

}  // namespace qov::mgmt::testing
