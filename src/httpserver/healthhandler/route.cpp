/*
 * Answers three GET routes with JSON put together from the health registry, the config, the
 * catalog and the holds. Register copies the Route into one shared const handlers object, which
 * the three callbacks keep alive and which holds no state of a single request. Both health routes
 * build a server's object in the same steps: beginSnapshot opens it, the other write functions add
 * members, and the caller closes it, so the order of calls is the member order clients see. The
 * registry must be set, as it is used without a check; config, catalog and admission may be null.
 */
#include "httpserver/healthhandler/route.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "registry/version.h"

namespace qov::httpserver::healthhandler {

namespace {

constexpr int64_t kOverviewTransitions = 10;
constexpr int64_t kDefaultLimit = 10;
// Stands in for a limit of zero or less, while an absent or unreadable limit gives kDefaultLimit:
// "?limit=0" allows 20 transitions, no query 10.
constexpr int64_t kRegistryDefaultLimit = 20;
constexpr int64_t kDefaultLines = 50;
constexpr int64_t kMaxLines = 100;

// UTC with whole seconds and the suffix Z.
std::string timeText(std::chrono::system_clock::time_point t) {
  return base::Rfc3339(t, 0, true, true);
}

void writeTransition(base::json::Writer& w, const lifecycle::Transition& t) {
  w.BeginObject()
      .Member("at", timeText(t.at))
      .Member("from_state", lifecycle::String(t.from_state))
      .Member("from_reason", t.from_reason)
      .Member("to_state", lifecycle::String(t.to_state))
      .Member("to_reason", t.to_reason)
      .Member("message", t.message)
      .EndObject();
}

// state, reason, message, transitions (newest first), and with `paged` whether there
// are more; the object is left open for the members that follow.
void beginSnapshot(base::json::Writer& w, const lifecycle::HealthSnapshot& s, bool paged,
                   int64_t cursor) {
  w.BeginObject()
      .Member("state", lifecycle::String(s.state))
      .Member("reason", s.reason)
      .Member("message", s.message);
  w.Key("transitions").BeginArray();
  // The snapshot's page runs oldest to newest, so it is walked backwards.
  for (auto it = s.transitions.rbegin(); it != s.transitions.rend(); ++it)
    writeTransition(w, *it);
  w.EndArray();
  if (paged) {
    // The cursor counts transitions skipped from the newest end. With 7 in total, cursor 3 and a
    // page of 3, seen is 6, and 7 > 6 makes 6 the next cursor. A cursor past the end gives an
    // empty page and no next cursor.
    const int64_t seen = cursor + static_cast<int64_t>(s.transitions.size());
    const bool has_more = s.total_transitions > seen;
    w.Key("has_more").Bool(has_more);
    if (has_more) w.Key("next_cursor").Int(seen);
  }
}

// discovery for a running server.
void writeDiscovery(base::json::Writer& w, const lifecycle::HealthSnapshot& s) {
  // A readiness value in the snapshot counts only while the server runs.
  if (s.state != lifecycle::State::kRunning || s.readiness == lifecycle::Readiness::kNone) return;
  w.Member("discovery", lifecycle::String(s.readiness));
}

// A server that keeps failing: the restarts of its current burst and, when the next one
// is deferred by the back-off, when it is due (rounded up to the whole second, so the
// time shown is never before the attempt).
void writeRestartPlan(base::json::Writer& w, const lifecycle::HealthSnapshot& s) {
  // The two members are independent: a plan with attempts but no next time writes the count alone.
  if (s.restart.attempts > 0) w.Key("restart_attempts").Int(s.restart.attempts);
  if (s.restart.next_at) {
    auto due = std::chrono::ceil<std::chrono::seconds>(*s.restart.next_at);
    w.Member("next_restart_at", timeText(due));
  }
}

// Written as text rather than built as a tree: the overview is asked for every few
// seconds by every open page, and a tree of it cost some 150 allocations.
class handlers {
 public:
  explicit handlers(Route route) : r_(std::move(route)) {}

  void getHealth(Request& req, Response& res) const {
    // Config and process hold are read once, so one answer judges every server by the same values.
    // The shared pointer must live through the loop, because writeSourceAndUpdate gets only a raw
    // pointer from it.
    auto cfg = r_.config ? r_.config->Current() : nullptr;
    auto process_held = r_.admission ? r_.admission->ProcessHeld() : kNoHold;
    std::vector<std::string> aliases = r_.registry->Aliases();
    // Sorting fixes the order of servers in the answer, whatever order the registry lists them in.
    std::sort(aliases.begin(), aliases.end());
    base::json::Writer w;
    w.BeginObject().Key("servers").BeginObject();
    for (const auto& alias : aliases) {
      auto snap = r_.registry->Snapshot(alias, 0, kOverviewTransitions);
      if (!snap) continue;  // deleted since the alias list was read
      w.Key(alias);
      beginSnapshot(w, *snap, false, 0);
      writeSourceAndUpdate(req.ctx, w, cfg.get(), alias);
      writeDiscovery(w, *snap);
      writeRestartPlan(w, *snap);
      if (process_held == kNoHold) writeAdmissionHold(w, alias);
      w.EndObject();
    }
    w.EndObject();
    if (process_held != kNoHold) w.Member("admission_held_since", timeText(process_held));
    w.EndObject();
    WriteJSON(res, 200, w.Text());
  }

  void getServerHealth(Request& req, Response& res) const {
    std::string alias = req.PathValue("alias");
    // A negative cursor becomes 0, since beginSnapshot adds it to the page size: -4 with a page of
    // 10 would otherwise give 6 as next cursor.
    int64_t cursor = std::max<int64_t>(ParseIntParam(req, "cursor", 0), 0);
    int64_t limit = ParseIntParam(req, "limit", kDefaultLimit);
    if (limit <= 0) limit = kRegistryDefaultLimit;
    auto snap = r_.registry->Snapshot(alias, cursor, limit);
    if (!snap) return WriteJSONError(res, 404, "server not found");
    auto cfg = r_.config ? r_.config->Current() : nullptr;
    base::json::Writer w;
    beginSnapshot(w, *snap, true, cursor);
    writeSourceAndUpdate(req.ctx, w, cfg.get(), alias);
    writeDiscovery(w, *snap);
    writeRestartPlan(w, *snap);
    // The server's own hold is written here without asking about a process hold, which this route
    // does not report.
    writeAdmissionHold(w, alias);
    w.EndObject();
    WriteJSON(res, 200, w.Text());
  }

  void getServerLogs(Request& req, Response& res) const {
    std::string alias = req.PathValue("alias");
    int64_t lines = ParseIntParam(req, "lines", kDefaultLines);
    // After these two lines the count lies between 1 and 100, so the casts to size_t below can't
    // wrap a negative number.
    if (lines <= 0) lines = kDefaultLines;
    if (lines > kMaxLines) lines = kMaxLines;
    // An unknown alias has to leave here, before GetOrCreateBuffer is called with its name.
    if (!r_.registry->CurrentState(alias).found)
      return WriteJSONError(res, 404, "server not found");
    std::string text = r_.registry->GetOrCreateBuffer(alias)->Bytes();
    // The pieces are views into text, which must stay unchanged until they are written.
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // The equal case lets a final round run after a closing newline: "a\nb\n" gives "a", "b" and
    // an empty piece, which is dropped after the loop. Only that one goes, so blank lines within
    // the log stay, and an empty log ends with no lines.
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) {
        pieces.push_back(std::string_view(text).substr(start));
        break;
      }
      pieces.push_back(std::string_view(text).substr(start, nl - start));
      start = nl + 1;
    }
    if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    // With 150 pieces and 100 lines asked for, writing starts at index 50.
    size_t from = pieces.size() > size_t(lines) ? pieces.size() - size_t(lines) : 0;
    base::json::Writer w;
    w.BeginObject().Key("lines").BeginArray();
    for (size_t i = from; i < pieces.size(); ++i) w.String(pieces[i]);
    w.EndArray().EndObject();
    WriteJSON(res, 200, w.Text());
  }

 private:
  // Also the value getHealth uses when there is no admission reader, so that case reads as not
  // held.
  static constexpr std::chrono::system_clock::time_point kNoHold{};

  void writeAdmissionHold(base::json::Writer& w, const std::string& alias) const {
    if (!r_.admission) return;
    auto held = r_.admission->ExclusiveHeld(alias);
    if (held != kNoHold) w.Member("admission_held_since", timeText(held));
  }

  // Writes nothing for a server that the config lacks or that has no source. Otherwise
  // update_available is written in each case, as null unless a strictly newer version is found.
  void writeSourceAndUpdate(const base::Context& ctx, base::json::Writer& w,
                            const config::Config* cfg, const std::string& alias) const {
    if (!cfg || !cfg->servers) return;
    auto it = cfg->servers->find(alias);
    if (it == cfg->servers->end() || it->second.source.empty()) return;
    const config::Server& entry = it->second;
    w.Member("source", entry.source);
    std::optional<std::string> pinned;
    std::optional<std::string> update;
    // Two lookups are needed: the configured version must itself be in the catalog before the
    // newest, asked for with an empty version, is compared with it.
    if (r_.catalog && !entry.version.empty()) {
      auto current = r_.catalog->GetEntry(ctx, entry.source, entry.version, entry.registry);
      if (current) {
        pinned = current->version;
        auto latest = r_.catalog->GetEntry(ctx, entry.source, "", entry.registry);
        if (latest && !latest->version.empty() && latest->version != *pinned) {
          // Being different is not enough: with 2.0.0 pinned and 1.0.0 as latest the result is
          // negative, and versions that can't be compared give no result. Both leave null.
          auto cmp = registry::CompareServerVersions(latest->version, *pinned);
          if (cmp && *cmp > 0) update = latest->version;
        }
      }
    }
    w.Key("update_available");
    if (update) w.String(*update);
    else w.Null();
    std::string current_version = pinned ? *pinned : entry.version;
    if (!current_version.empty()) w.Member("current_version", current_version);
  }

  const Route r_;
};

}  // namespace

int64_t ParseIntParam(const Request& req, std::string_view name, int64_t fallback) {
  std::string text = req.Query(name);
  if (text.empty()) return fallback;
  std::string_view digits = text;
  // std::from_chars takes a minus sign but no plus, so a plus is removed first.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Trailing characters and numbers too large for int64_t fall back too. A lone "+" leaves no
  // digits and returns here, before the next line looks at the first one.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return fallback;
  // Without this, "+-5" would be read as -5.
  if (text.front() == '+' && digits.front() == '-') return fallback;
  return value;
}

base::Error Route::Register(Router& router) const {
  // The handlers own a copy of the Route, so the Route itself may be destroyed once registration
  // is done.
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
