// The export deriver as start-up builds it: manifest derivation reads each declared
// server from the configuration current at the time of the export.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "registry/provenance.h"

namespace qov::config {
struct Config;
}
namespace qov::dashboard::artifact {
class Deriver;
}

namespace qov::httpserver::dashboardhandler {

// The launch description of the alias's server entry (enabled or not, the built-in
// ui_builder entry included); nullopt without a snapshot or such an entry.
std::optional<registry::ServerDeclaration> serverDeclarationForAlias(const config::Config* snapshot,
                                                                     std::string_view alias);

// A Deriver over serverDeclarationForAlias of the snapshot current at each lookup, and the
// catalog's classifier.
std::shared_ptr<const dashboard::artifact::Deriver> ProvideExportDeriver(
    std::function<std::shared_ptr<const config::Config>()> current,
    registry::ClassifyProvenanceFunc classify);

}  // namespace qov::httpserver::dashboardhandler
