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
};
extern "C" const QovUIAssetEntry qov_ui_assets[];
extern "C" const std::uint64_t qov_ui_asset_count;

namespace qov::ui {
namespace {

std::string_view nameOf(const QovUIAssetEntry& e) { return e.name; }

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
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

std::optional<AssetFile> Asset(std::string_view name) {
  const QovUIAssetEntry* begin = qov_ui_assets;
  const QovUIAssetEntry* end = qov_ui_assets + qov_ui_asset_count;
  const QovUIAssetEntry* it = std::lower_bound(
      begin, end, name, [](const QovUIAssetEntry& e, std::string_view n) { return nameOf(e) < n; });
  if (it == end || nameOf(*it) != name) return std::nullopt;
  return AssetFile{{reinterpret_cast<const char*>(it->data), static_cast<std::size_t>(it->size)},
                   ContentTypeFor(name)};
}

std::vector<std::string_view> AssetNames() {
  std::vector<std::string_view> names;
  names.reserve(qov_ui_asset_count);
  for (std::uint64_t i = 0; i < qov_ui_asset_count; ++i) names.push_back(qov_ui_assets[i].name);
  return names;
}

}  // namespace qov::ui
