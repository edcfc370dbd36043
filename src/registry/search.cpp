#include "registry/search.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "registry/selection.h"
#include "registry/version.h"

namespace qov::registry {

namespace {

// The C.UTF-8 character classes carry the Unicode simple case mappings; made once and
// never freed, like any other immutable table. Null when the locale is missing, and
// lower-casing then covers ASCII only.
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = unicodeLocale();
  if (!loc) return r;
  return char32_t(towlower_l(wint_t(r), loc));
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [rune, len] = base::DecodeRune(text, i);
    appendRune(out, lowerRune(rune));
    i += len;
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

int scoreMatch(std::string_view query, const ServerJSON& server) {
  if (query.empty()) return 1;
  std::string name = lower(server.name);
  if (name == query) return 3;
  if (contains(name, query) || contains(lower(server.title), query)) return 2;
  for (const Package& pkg : server.packages)
    for (const EnvironmentVariable& env : pkg.environment_variables)
      if (contains(lower(env.name), query)) return 2;
  if (contains(lower(server.description), query)) return 1;
  return 0;
}

struct ScoredEntry {
  const ServerResponse* record;
  int score;
  const std::string* registry_url;
};

// One hit per (registry, name): the highest version that matched, in the place where
// the pair was first seen. Hits whose version does not read are kept apart.
std::vector<ScoredEntry> deduplicateByVersion(std::vector<ScoredEntry> hits) {
  std::vector<ScoredEntry> out;
  std::map<std::pair<std::string, std::string>, std::pair<size_t, SemVer>> seen;
  for (ScoredEntry& hit : hits) {
    base::Result<SemVer> version = ParseSemVer(hit.record->server.version);
    if (!version) {
      out.push_back(hit);
      continue;
    }
    auto key = std::make_pair(*hit.registry_url, hit.record->server.name);
    auto it = seen.find(key);
    if (it == seen.end()) {
      seen.emplace(std::move(key), std::make_pair(out.size(), *version));
      out.push_back(hit);
      continue;
    }
    if (CompareSemVer(*version, it->second.second) > 0) {
      out[it->second.first] = hit;
      it->second.second = *version;
    }
  }
  return out;
}

std::string extractMinVersion(const ServerJSON& server) {
  if (server.meta.empty()) return "";
  nlohmann::json meta = nlohmann::json::parse(server.meta, nullptr, false);
  if (!meta.is_object()) return "";
  auto it = meta.find(std::string(kMinVersionMetaKey));
  if (it == meta.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

SearchResult toSearchResult(const ScoredEntry& hit) {
  const ServerJSON& server = hit.record->server;
  SearchResult r;
  r.source = server.name;
  r.version = server.version;
  r.title = server.title;
  r.description = server.description;
  r.registry_url = *hit.registry_url;
  r.status = OfficialMeta(*hit.record).status;
  if (r.status.empty()) r.status = "active";
  r.min_version = extractMinVersion(server);
  base::Result<PackageSelection> selection = SelectPackage(server);
  const Package* package = nullptr;
  if (selection) {
    r.compatible = true;
    if (selection->package) {
      package = &*selection->package;
      r.package_type = package->registry_type;
    } else {
      r.package_type = "remote";
    }
  }
  r.settings_schema = BuildSettingsSchema(package, server.remotes);
  r.score = hit.score;
  return r;
}

}  // namespace

std::vector<SearchResult> Search(std::span<const RegistryCache> caches, std::string_view query,
                                 int limit) {
  std::string q = lower(query);
  std::vector<ScoredEntry> hits;
  for (const RegistryCache& cache : caches)
    for (const ServerResponse& record : cache.servers)
      if (int score = scoreMatch(q, record.server); score > 0)
        hits.push_back({&record, score, &cache.registry_url});
  hits = deduplicateByVersion(std::move(hits));
  // Results of equal score have no defined order; a stable sort keeps them as found.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ScoredEntry& a, const ScoredEntry& b) { return a.score > b.score; });
  if (limit > 0 && size_t(limit) < hits.size()) hits.resize(size_t(limit));
  std::vector<SearchResult> out;
  out.reserve(hits.size());
  for (const ScoredEntry& hit : hits) out.push_back(toSearchResult(hit));
  return out;
}

}  // namespace qov::registry
