#include "lifecycle/restarter.h"

namespace qov::lifecycle {

void Restarter::RestartServer(std::string_view alias) {
  std::lock_guard lock(mu_);
  if (pending_.contains(alias)) return;
  pending_.emplace(alias);
  (void)signal_.TryOffer(0);  // a token already waiting covers this request too
}

std::set<std::string> Restarter::DrainPending() {
  std::lock_guard lock(mu_);
  std::set<std::string> out(pending_.begin(), pending_.end());
  pending_.clear();
  return out;
}

size_t Restarter::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void ServiceRegistry::Set(std::string_view alias, supervisor::ServiceToken token) {
  std::unique_lock lock(mu_);
  auto it = forward_.find(alias);
  if (it != forward_.end()) {
    reverse_.erase(it->second.id);
    it->second = token;
  } else {
    forward_.emplace(std::string(alias), token);
  }
  reverse_[token.id] = std::string(alias);
}

bool ServiceRegistry::Get(std::string_view alias, supervisor::ServiceToken* token) const {
  std::shared_lock lock(mu_);
  auto it = forward_.find(alias);
  if (it == forward_.end()) return false;
  if (token) *token = it->second;
  return true;
}

void ServiceRegistry::Delete(std::string_view alias) {
  std::unique_lock lock(mu_);
  auto it = forward_.find(alias);
  if (it == forward_.end()) return;
  reverse_.erase(it->second.id);
  forward_.erase(it);
}

std::vector<std::string> ServiceRegistry::Aliases() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(forward_.size());
  for (const auto& [alias, token] : forward_) out.push_back(alias);
  return out;
}

bool ServiceRegistry::TokenToAlias(supervisor::ServiceToken token, std::string* alias) const {
  std::shared_lock lock(mu_);
  auto it = reverse_.find(token.id);
  if (it == reverse_.end()) return false;
  if (alias) *alias = it->second;
  return true;
}

}  // namespace qov::lifecycle
