/*
 * Serves the catalog routes by turning what the Route's dependencies return into JSON with a fixed
 * key order. Register binds four patterns to one shared handlers object, which keeps no state
 * between requests. A search cuts a page out of a ranked hit list, and an entry lookup first scans
 * the configured servers for aliases and a pinned registry, then asks the getter. Keys without a
 * value are mostly left out, but the status list writes some of them as null.
 */
#include "httpserver/cataloghandler/route.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <map>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "httpserver/ordered_json.h"
#include "registry/catalog_json.h"
#include "registry/version.h"

namespace qov::httpserver::cataloghandler {

using nlohmann::ordered_json;

namespace {

// Used when the query gives no limit or one that does not parse.
constexpr int64_t kDefaultLimit = 24;
// Keeps offset + limit + 1 within an int, whatever the query asks.
constexpr int64_t kMaxWindow = INT_MAX / 2 - 1;

// A whole second is written without a fraction, as in "2026-05-01T09:30:00Z".
std::string timeText(std::chrono::system_clock::time_point t) {
  return base::Rfc3339(t, 9, true, true);
}

// A non-negative decimal integer, else `fallback`.
int64_t nonNegative(const std::string& text, int64_t fallback) {
  if (text.empty()) return fallback;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Too many digits means "as much as possible", so 99999999999999999999 becomes kMaxWindow. With
  // a minus sign in front it falls through to the next check and gives the fallback.
  if (ec == std::errc::result_out_of_range && text.front() != '-') return kMaxWindow;
  // from_chars stops at the first character it can't use, so "5x" parses as 5 and only the end
  // check turns it down.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return fallback;
  return std::min(value, kMaxWindow);
}

// Both callers skip an empty list, so the key is then absent rather than [].
ordered_json settingsJSON(const std::vector<registry::SettingsField>& fields) {
  ordered_json out = ordered_json::array();
  for (const auto& f : fields) out.push_back(ordered_json(f));
  return out;
}

// An empty status is reported as "active" here; entry() passes the status on as it is.
ordered_json searchResultJSON(const registry::SearchResult& r) {
  ordered_json out{{"source", r.source},
                   {"title", r.title},
                   {"description", r.description},
                   {"registry_url", r.registry_url},
                   {"status", r.status.empty() ? std::string("active") : r.status},
                   {"compatible", r.compatible}};
  if (!r.version.empty()) out["version"] = r.version;
  if (!r.min_version.empty()) out["min_version"] = r.min_version;
  if (!r.settings_schema.empty()) out["settings_schema"] = settingsJSON(r.settings_schema);
  return out;
}

// The first complete source wins: the package pair, then image, url and command. An entry with
// type "npm", no identifier and image "x" gives {"type":"oci","identifier":"x"}.
std::optional<ordered_json> resolvedPackage(const registry::CatalogEntry& e) {
  auto pkg = [](std::string type, const std::string& id) {
    return ordered_json{{"type", std::move(type)}, {"identifier", id}};
  };
  if (!e.package_type.empty() && !e.package_identifier.empty())
    return pkg(e.package_type, e.package_identifier);
  if (!e.execution.image.empty()) return pkg("oci", e.execution.image);
  if (!e.execution.url.empty()) return pkg("remote", e.execution.url);
  if (!e.execution.command.empty()) return pkg("command", e.execution.command);
  return std::nullopt;
}

// reachable has three values: true, false, and null when it is not set. A missing last error is
// null too, but a missing fetch time leaves its key out.
ordered_json statusJSON(const registry::RegistryStatusEntry& s) {
  ordered_json out{
      {"url", s.url},
      {"builtin", s.builtin},
      {"reachable", s.reachable ? ordered_json(*s.reachable) : ordered_json(nullptr)},
      {"serving_stale", s.serving_stale},
      {"last_error", s.last_error.empty() ? ordered_json(nullptr) : ordered_json(s.last_error)}};
  if (s.last_successful_fetch) out["last_successful_fetch"] = timeText(*s.last_successful_fetch);
  return out;
}

// Holds its own copy of the Route, and with it a share of each dependency, for as long as a
// registered handler lives.
class handlers {
 public:
  explicit handlers(Route route) : r_(std::move(route)) {}

  void refresh(Request& req, Response& res) const {
    auto result = r_.refresher->Refresh(req.ctx);
    if (!result) return WriteJSONError(res, 500, result.error().Message());
    if (result->failed_urls.empty()) {
      res.status = 204;
      return;
    }
    // With two registries, one failure gives 200 and its URL, two give 502. The empty check must
    // come first: with no registries at all, 0 >= 0 would also give 502.
    if (static_cast<int>(result->failed_urls.size()) >= result->total_registries)
      return WriteJSONError(res, 502, "all registries unreachable");
    WriteOrderedJSON(res, 200, ordered_json{{"failed", result->failed_urls}});
  }

  void status(Request&, Response& res) const {
    ordered_json list = ordered_json::array();
    for (const auto& s : r_.status->RegistryStatus()) list.push_back(statusJSON(s));
    WriteOrderedJSON(res, 200, ordered_json{{"registries", std::move(list)}});
  }

  void entry(Request& req, Response& res) const {
    std::string source = req.PathValue("source");
    if (source.empty()) return WriteJSONError(res, 400, "source is required");
    // Without a reader or a current configuration the entry is still served, just without
    // instances and with an empty pin.
    auto cfg = r_.config ? r_.config->Current() : nullptr;
    ordered_json instances = ordered_json::array();
    std::string pinned;
    if (cfg && cfg->servers) {
      // The servers map is ordered by alias, so the first registry found is the pin.
      for (const auto& [alias, server] : *cfg->servers) {
        if (server.source != source) continue;
        // Every matching alias is listed, even after the pin is found; a server that names no
        // registry does not set the pin.
        instances.push_back(ordered_json{{"alias", alias}});
        if (pinned.empty()) pinned = server.registry;
      }
    }
    auto found = r_.getter->GetEntry(req.ctx, source, "", pinned);
    if (!found) return WriteJSONError(res, MapErrorStatus(found.error()), found.error().Message());
    const registry::CatalogEntry& e = *found;
    ordered_json out{
        {"source", e.source},           {"version", e.version},           {"title", e.title},
        {"description", e.description}, {"registry_url", e.registry_url}, {"status", e.status}};
    if (auto pkg = resolvedPackage(e)) out["resolved_package"] = std::move(*pkg);
    if (!instances.empty()) out["instances"] = std::move(instances);
    if (!e.warnings.empty()) out["warnings"] = e.warnings;
    if (!e.settings_schema.empty()) out["settings_schema"] = settingsJSON(e.settings_schema);
    if (!e.min_version.empty()) out["min_version"] = e.min_version;
    WriteOrderedJSON(res, 200, out);
  }

  void search(Request& req, Response& res) const {
    std::string q = req.Query("q");
    int64_t offset = nonNegative(req.Query("offset"), 0);
    int64_t limit = nonNegative(req.Query("limit"), kDefaultLimit);
    std::string registry_url = req.Query("registry");
    std::vector<std::string> urls = r_.metadata->RegistryURLs();
    // One hit more than the page needs shows whether another page follows: offset 0 and limit 24
    // ask for 25. Both values are at most 1073741822, so the sum is at most 2147483645 and the
    // cast keeps it whole.
    const int window = static_cast<int>(offset + limit + 1);
    std::vector<registry::SearchResult> hits;
    if (!registry_url.empty()) {
      // The URL must match exactly, even to a trailing slash. Without this check a mistyped one
      // would look like a registry with no hits.
      if (std::find(urls.begin(), urls.end(), registry_url) == urls.end())
        return WriteJSONError(res, 422, "unknown registry: " + registry_url);
      // Filtering before the search lets the window count only this registry's hits; cutting the
      // mixed list afterwards could lose some of them.
      std::vector<registry::RegistryCache> caches = r_.searcher->Caches();
      std::erase_if(caches, [&](const auto& c) { return c.registry_url != registry_url; });
      hits = registry::Search(caches, q, window);
    } else {
      hits = r_.searcher->Search(req.ctx, q, window);
    }
    // An offset past the end is cut to the hit count, so the subtraction below gives 0 and can't
    // wrap around.
    size_t skip = std::min(hits.size(), static_cast<size_t>(offset));
    size_t rest = hits.size() - skip;
    size_t keep = std::min(rest, static_cast<size_t>(limit));
    ordered_json results = ordered_json::array();
    for (size_t i = skip; i < skip + keep; ++i) results.push_back(searchResultJSON(hits[i]));
    ordered_json out{{"results", std::move(results)},
                     {"has_more", rest > static_cast<size_t>(limit)},
                     {"registries", urls}};
    if (auto last = r_.metadata->LastRefreshed()) out["last_refreshed"] = timeText(*last);
    WriteOrderedJSON(res, 200, out);
  }

 private:
  const Route r_;
};

}  // namespace

// Is also matches an error that adds its own text to the sentinel, as NewMinVersionError does.
int MapErrorStatus(const base::Error& err) {
  if (base::Is(err, registry::kErrSourceUnavailable)) return 404;
  if (base::Is(err, registry::kErrMinVersionIncompatible)) return 422;
  return 500;
}

base::Error Route::Register(Router& router) const {
  auto h = std::make_shared<const handlers>(*this);
  const std::pair<const char*, void (handlers::*)(Request&, Response&) const> table[] = {
      {"POST /api/catalog/refresh", &handlers::refresh},
      {"GET /api/catalog/status", &handlers::status},
      {"GET /api/catalog/{source...}", &handlers::entry},
      {"GET /api/catalog", &handlers::search},
  };
  // Stops at the first pattern that fails; those registered before it are not taken back.
  for (const auto& [pattern, method] : table)
    if (base::Error err = router.Handle(
            pattern, [h, method](Request& req, Response& res) { ((*h).*method)(req, res); }))
      return err;
  return {};
}

}  // namespace qov::httpserver::cataloghandler
