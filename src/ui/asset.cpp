/*
 * Serves files built into the binary by looking names up in two generated tables, one of built
 * assets and one of web sources. Both lookups share one binary search, so each table has to stay
 * in ascending byte order of name. Results are views straight into the linked-in data, with
 * nothing copied, and no code here writes to the tables.
 */
#include "ui/asset.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

// Laid down by the generated embedded_assets.cpp, sorted by name.
struct QovUIAssetEntry {
  const char* name;
  const unsigned char* data;
  std::uint64_t size;
  const char* etag;  // null for the web sources
};
extern "C" const QovUIAssetEntry qov_ui_assets[];
extern "C" const std::uint64_t qov_ui_asset_count;
extern "C" const QovUIAssetEntry qov_ui_sources[];
extern "C" const std::uint64_t qov_ui_source_count;

namespace qov::ui {
namespace {

std::string_view nameOf(const QovUIAssetEntry& e) { return e.name; }

const QovUIAssetEntry* find(const QovUIAssetEntry* begin, std::uint64_t count,
                            std::string_view name) {
  const QovUIAssetEntry* end = begin + count;
  // lower_bound yields the first entry not less than `name`, which may be the end or a different
  // name. With a.js and c.js in the table, b.js lands on c.js, and the equality test below turns
  // it into a miss.
  const QovUIAssetEntry* it = std::lower_bound(
      begin, end, name, [](const QovUIAssetEntry& e, std::string_view n) { return nameOf(e) < n; });
  if (it == end || nameOf(*it) != name) return nullptr;
  return it;
}

std::string_view bytesOf(const QovUIAssetEntry& e) {
  return {reinterpret_cast<const char*>(e.data), static_cast<std::size_t>(e.size)};
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // A dot before the last slash belongs to a directory: in "files.d/noext" the dot is at 5 and the
  // slash at 7, so there is no extension.
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string_view ext = name.substr(dot);
  // The match is case-sensitive, so ".JS" gets the fallback type.
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

std::optional<AssetFile> Asset(std::string_view name) {
  const QovUIAssetEntry* it = find(qov_ui_assets, qov_ui_asset_count, name);
  if (!it) return std::nullopt;
  // The etag pointer becomes a string_view, which needs a non-null string, so source entries must
  // not take this path.
  return AssetFile{bytesOf(*it), ContentTypeFor(name), it->etag};
}

std::vector<std::string_view> AssetNames() {
  std::vector<std::string_view> names;
  names.reserve(qov_ui_asset_count);
  for (std::uint64_t i = 0; i < qov_ui_asset_count; ++i) names.push_back(qov_ui_assets[i].name);
  return names;
}

std::optional<std::string_view> WebSource(std::string_view path) {
  const QovUIAssetEntry* it = find(qov_ui_sources, qov_ui_source_count, path);
  if (!it) return std::nullopt;
  return bytesOf(*it);
}

std::vector<std::string_view> WebSourceNames() {
  std::vector<std::string_view> names;
  names.reserve(qov_ui_source_count);
  for (std::uint64_t i = 0; i < qov_ui_source_count; ++i) names.push_back(qov_ui_sources[i].name);
  return names;
}

}  // namespace qov::ui
