#include "registry/wiring/fetchers.h"

#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/url.h"
#include "registry/sources/devcatalog/source.h"
#include "registry/sources/mcpregistry/client.h"

namespace qov::registry::wiring {

using base::Error;
using base::Fail;
using base::Result;

std::string_view BuiltinRegistryURL() { return QOV_BUILTIN_REGISTRY_URL; }

std::string URLPathToFilePath(std::string_view path) {
  bool letter =
      path.size() > 2 && ((path[1] >= 'a' && path[1] <= 'z') || (path[1] >= 'A' && path[1] <= 'Z'));
  if (letter && path[0] == '/' && path[2] == ':') return std::string(path.substr(1));
  return std::string(path);
}

FetcherFactories ProvideRegistryFetcherFactories() {
  std::shared_ptr<httpclient::RoundTripper> http = sources::mcpregistry::NewHttpClient();
  FetcherFactories factories;
  factories.emplace(
      config::kRegistryTypeMcp,
      [http](const config::Registry& r) -> Result<std::shared_ptr<const RegistryFetcher>> {
        return std::make_shared<sources::mcpregistry::Client>(
            sources::mcpregistry::NewClient(r.url, http));
      });
  factories.emplace(
      config::kRegistryTypeDevcatalog,
      [](const config::Registry& r) -> Result<std::shared_ptr<const RegistryFetcher>> {
        auto refuse = [&](const Error& cause) {
          return Fail(base::Wrapf(cause, "registry {}", base::Quote(r.url)));
        };
        Result<base::Url> url = base::ParseUrl(r.url);
        if (!url) return refuse(url.error());
        Result<sources::devcatalog::Source> source =
            sources::devcatalog::NewSource(URLPathToFilePath(url->path), r.url);
        if (!source) return refuse(source.error());
        return std::make_shared<sources::devcatalog::Source>(std::move(*source));
      });
  return factories;
}

BuiltinFetcherCarrier ProvideBuiltinFetcher(const base::Context&) {
  const char* suppress = std::getenv("QOV_SUPPRESS_BUILTIN_REGISTRY");
  if (suppress && *suppress) return {};
  std::string url(BuiltinRegistryURL());
  return {std::make_shared<sources::mcpregistry::Client>(sources::mcpregistry::NewClient(url)), url,
          std::string(config::kRegistryTypeMcp)};
}

}  // namespace qov::registry::wiring
