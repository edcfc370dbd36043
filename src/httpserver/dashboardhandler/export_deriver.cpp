/*
 * Turns an alias into the server declaration that manifest derivation needs. The lookup given to
 * NewDeriver takes a snapshot on each call and passes it to serverDeclarationForAlias, so a
 * changed configuration takes effect at the next lookup without a new deriver.
 */
#include "httpserver/dashboardhandler/export_deriver.h"

#include <string>

#include "config/model.h"
#include "dashboard/artifact/derive.h"

namespace qov::httpserver::dashboardhandler {

std::optional<registry::ServerDeclaration> serverDeclarationForAlias(const config::Config* snapshot,
                                                                     std::string_view alias) {
  if (snapshot == nullptr || !snapshot->servers) return std::nullopt;
  auto it = snapshot->servers->find(std::string(alias));
  if (it == snapshot->servers->end()) return std::nullopt;
  const config::Server& entry = it->second;
  // The entry's env and enabled are not carried over, so a disabled server yields the same
  // declaration as an enabled one.
  registry::ServerDeclaration d;
  d.source = entry.source;
  d.registry = entry.registry;
  d.version = entry.version;
  d.url = entry.url;
  d.command = entry.command;
  d.args = entry.args.value_or(config::TextList{});
  d.image = entry.image;
  d.transport = entry.transport;
  return d;
}

std::shared_ptr<const dashboard::artifact::Deriver> ProvideExportDeriver(
    std::function<std::shared_ptr<const config::Config>()> current,
    registry::ClassifyProvenanceFunc classify) {
  return dashboard::artifact::NewDeriver(
      [current = std::move(current)](std::string_view alias) {
        if (!current) return std::optional<registry::ServerDeclaration>{};
        // The shared pointer keeps this configuration alive while the raw pointer is in use, even
        // if the current one is replaced meanwhile.
        std::shared_ptr<const config::Config> snapshot = current();
        return serverDeclarationForAlias(snapshot.get(), alias);
      },
      std::move(classify));
}

}  // namespace qov::httpserver::dashboardhandler
