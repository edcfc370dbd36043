// The catalog's registry sources as the component graph builds them: the fetcher of
// each configurable registry type, and the built-in registry.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "registry/catalog_service.h"

namespace qov::registry::wiring {

// The base URL of the built-in registry (a build setting).
std::string_view BuiltinRegistryURL();

// "mcp-registry": a registry client over the default HTTP client (never fails);
// "devcatalog": the directory of the file:// URL's path, read as a directory catalog
// ("registry %q: %w" when the URL does not parse or the directory is refused).
FetcherFactories ProvideRegistryFetcherFactories();

// The built-in registry (a registry client for BuiltinRegistryURL(), type
// "mcp-registry"), or an empty carrier when QOV_SUPPRESS_BUILTIN_REGISTRY holds any
// non-empty value ("0" and "false" included). `ctx` is not used.
BuiltinFetcherCarrier ProvideBuiltinFetcher(const base::Context& ctx);

// The file path of a file URL's path: "/C:/catalog" gives "C:/catalog" (a drive
// letter after the leading slash); every other path is returned unchanged.
std::string URLPathToFilePath(std::string_view path);

}  // namespace qov::registry::wiring
