// The built browser assets carried in the binary (React, the component kit, the browser
// MCP client, the design-system style sheet, fonts and logos), served under /qov/.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace qov::ui {

struct AssetFile {
  std::string_view bytes;
  // Follows the name's extension, as a static file server would.
  std::string_view content_type;
  // The strong entity tag of the bytes (as httpserver::StrongETag gives it), made when
  // the assets were built.
  std::string_view etag;
};

// The asset under a name relative to the assets' root, such as "react.js" or
// "files/noto-sans-latin-400-normal.woff2"; nullopt when there is none.
std::optional<AssetFile> Asset(std::string_view name);

// Every asset name, sorted.
std::vector<std::string_view> AssetNames();

// The Content-Type for a file name by its extension; "application/octet-stream" for an
// unknown one.
std::string_view ContentTypeFor(std::string_view name);

// The web app's page sources as the page renderer reads them: a path below the sources'
// root such as "src/pages/app.tsx"; nullopt when there is none. Tests are not carried.
std::optional<std::string_view> WebSource(std::string_view path);

// Every web source path, sorted.
std::vector<std::string_view> WebSourceNames();

}  // namespace qov::ui
