#include "httpserver/healthhandler/route.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "httpserver/ordered_json.h"
#include "registry/version.h"

namespace qov::httpserver::healthhandler {

using nlohmann::ordered_json;

namespace {

constexpr int64_t kOverviewTransitions = 10;
constexpr int64_t kDefaultLimit = 10;
constexpr int64_t kRegistryDefaultLimit = 20;
constexpr int64_t kDefaultLines = 50;
constexpr int64_t kMaxLines = 100;

// UTC with whole seconds and the suffix Z.
std::string timeText(std::chrono::system_clock::time_point t) {
  return base::Rfc3339(t, 0, true, true);
}

ordered_json transitionJSON(const lifecycle::Transition& t) {
  return ordered_json{
      {"at", timeText(t.at)},         {"from_state", std::string(lifecycle::String(t.from_state))},
      {"from_reason", t.from_reason}, {"to_state", std::string(lifecycle::String(t.to_state))},
      {"to_reason", t.to_reason},     {"message", t.message}};
}

// state, reason, message, transitions (newest first), and discovery for a running server.
ordered_json snapshotJSON(const lifecycle::HealthSnapshot& s, bool paged, int64_t cursor) {
  ordered_json out = ordered_json::object();
  out["state"] = std::string(lifecycle::String(s.state));
  out["reason"] = s.reason;
  out["message"] = s.message;
  ordered_json transitions = ordered_json::array();
  for (auto it = s.transitions.rbegin(); it != s.transitions.rend(); ++it)
    transitions.push_back(transitionJSON(*it));
  out["transitions"] = std::move(transitions);
  if (paged) {
    const int64_t seen = cursor + static_cast<int64_t>(s.transitions.size());
    const bool has_more = s.total_transitions > seen;
    out["has_more"] = has_more;
    if (has_more) out["next_cursor"] = seen;
  }
  return out;
}

void addDiscovery(ordered_json& out, const lifecycle::HealthSnapshot& s) {
  if (s.state != lifecycle::State::kRunning || s.readiness == lifecycle::Readiness::kNone) return;
  out["discovery"] = std::string(lifecycle::String(s.readiness));
}

// A server that keeps failing: the restarts of its current burst and, when the next one
// is deferred by the back-off, when it is due (rounded up to the whole second, so the
// time shown is never before the attempt).
void addRestartPlan(ordered_json& out, const lifecycle::HealthSnapshot& s) {
  if (s.restart.attempts > 0) out["restart_attempts"] = s.restart.attempts;
  if (s.restart.next_at) {
    auto due = std::chrono::ceil<std::chrono::seconds>(*s.restart.next_at);
    out["next_restart_at"] = timeText(due);
  }
}

class handlers {
 public:
  explicit handlers(Route route) : r_(std::move(route)) {}

  void getHealth(Request& req, Response& res) const {
    auto cfg = r_.config ? r_.config->Current() : nullptr;
    auto process_held = r_.admission ? r_.admission->ProcessHeld() : kNoHold;
    ordered_json servers = ordered_json::object();
    std::vector<std::string> aliases = r_.registry->Aliases();
    std::sort(aliases.begin(), aliases.end());
    for (const auto& alias : aliases) {
      auto snap = r_.registry->Snapshot(alias, 0, kOverviewTransitions);
      if (!snap) continue;  // deleted since the alias list was read
      ordered_json one = snapshotJSON(*snap, false, 0);
      enrichWithSourceAndUpdate(req.ctx, one, cfg.get(), alias);
      addDiscovery(one, *snap);
      addRestartPlan(one, *snap);
      if (process_held == kNoHold) enrichWithAdmissionHold(one, alias);
      servers[alias] = std::move(one);
    }
    ordered_json out{{"servers", std::move(servers)}};
    if (process_held != kNoHold) out["admission_held_since"] = timeText(process_held);
    WriteOrderedJSON(res, 200, out);
  }

  void getServerHealth(Request& req, Response& res) const {
    std::string alias = req.PathValue("alias");
    int64_t cursor = std::max<int64_t>(ParseIntParam(req, "cursor", 0), 0);
    int64_t limit = ParseIntParam(req, "limit", kDefaultLimit);
    if (limit <= 0) limit = kRegistryDefaultLimit;
    auto snap = r_.registry->Snapshot(alias, cursor, limit);
    if (!snap) return WriteJSONError(res, 404, "server not found");
    ordered_json out = snapshotJSON(*snap, true, cursor);
    auto cfg = r_.config ? r_.config->Current() : nullptr;
    enrichWithSourceAndUpdate(req.ctx, out, cfg.get(), alias);
    addDiscovery(out, *snap);
    addRestartPlan(out, *snap);
    enrichWithAdmissionHold(out, alias);
    WriteOrderedJSON(res, 200, out);
  }

  void getServerLogs(Request& req, Response& res) const {
    std::string alias = req.PathValue("alias");
    int64_t lines = ParseIntParam(req, "lines", kDefaultLines);
    if (lines <= 0) lines = kDefaultLines;
    if (lines > kMaxLines) lines = kMaxLines;
    if (!r_.registry->CurrentState(alias).found)
      return WriteJSONError(res, 404, "server not found");
    std::string text = r_.registry->GetOrCreateBuffer(alias)->Bytes();
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) {
        pieces.push_back(text.substr(start));
        break;
      }
      pieces.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    size_t from = pieces.size() > size_t(lines) ? pieces.size() - size_t(lines) : 0;
    ordered_json list = ordered_json::array();
    for (size_t i = from; i < pieces.size(); ++i) list.push_back(std::move(pieces[i]));
    WriteOrderedJSON(res, 200, ordered_json{{"lines", std::move(list)}});
  }

 private:
  static constexpr std::chrono::system_clock::time_point kNoHold{};

  void enrichWithAdmissionHold(ordered_json& out, const std::string& alias) const {
    if (!r_.admission) return;
    auto held = r_.admission->ExclusiveHeld(alias);
    if (held != kNoHold) out["admission_held_since"] = timeText(held);
  }

  void enrichWithSourceAndUpdate(const base::Context& ctx, ordered_json& out,
                                 const config::Config* cfg, const std::string& alias) const {
    if (!cfg || !cfg->servers) return;
    auto it = cfg->servers->find(alias);
    if (it == cfg->servers->end() || it->second.source.empty()) return;
    const config::Server& entry = it->second;
    out["source"] = entry.source;
    std::optional<std::string> pinned;
    std::optional<std::string> update;
    if (r_.catalog && !entry.version.empty()) {
      auto current = r_.catalog->GetEntry(ctx, entry.source, entry.version, entry.registry);
      if (current) {
        pinned = current->version;
        auto latest = r_.catalog->GetEntry(ctx, entry.source, "", entry.registry);
        if (latest && !latest->version.empty() && latest->version != *pinned) {
          auto cmp = registry::CompareServerVersions(latest->version, *pinned);
          if (cmp && *cmp > 0) update = latest->version;
        }
      }
    }
    out["update_available"] = update ? ordered_json(*update) : ordered_json(nullptr);
    std::string current_version = pinned ? *pinned : entry.version;
    if (!current_version.empty()) out["current_version"] = current_version;
  }

  const Route r_;
};

}  // namespace

int64_t ParseIntParam(const Request& req, std::string_view name, int64_t fallback) {
  std::string text = req.Query(name);
  if (text.empty()) return fallback;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return fallback;
  if (text.front() == '+' && digits.front() == '-') return fallback;
  return value;
}

base::Error Route::Register(Router& router) const {
  auto h = std::make_shared<const handlers>(*this);
  if (base::Error err = router.Handle("GET /api/health",
                                      [h](Request& req, Response& res) { h->getHealth(req, res); }))
    return err;
  if (base::Error err = router.Handle("GET /api/health/{alias}", [h](Request& req, Response& res) {
        h->getServerHealth(req, res);
      }))
    return err;
  return router.Handle("GET /api/servers/{alias}/logs",
                       [h](Request& req, Response& res) { h->getServerLogs(req, res); });
}

}  // namespace qov::httpserver::healthhandler
