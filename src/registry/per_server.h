// The settings schema of one configured server, and the secret slots of a configured
// server.
//
// The catalog schema says what a user can configure; for one configured server the web
// app and the management tools also show which secrets are already stored and which
// values its configuration entry sets. Those facts are laid over a copy of the catalog
// schema: the catalog entry itself is shared and never changed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/model.h"
#include "registry/catalog_entry.h"
#include "registry/settings_schema.h"

namespace qov::registry {

// Which of a server's secret slots have a stored value.
class StoredLister {
 public:
  virtual ~StoredLister() = default;
  // One flag per slot, in slot order.
  virtual std::vector<bool> ListStored(const base::Context& ctx, std::string_view alias,
                                       const std::vector<config::SecretSlot>& slots,
                                       const config::Scope& scope) const = 0;
};

// The entry's schema (empty without an entry) with, when a lister is given, the
// `stored` flags of secret fields and secret template variables (a stored secret field
// previews as kSecretMask; a templated field with a stored secret variable is rendered
// again); then the configured values as previews: `inputs` (by field name, for every
// non-secret configurable field without template that is not a remote variable; empty
// values are skipped) and `remote_variables` (for non-secret configurable remote
// variables). A lister answering fewer flags than slots leaves the rest false; extra
// flags are ignored.
std::vector<SettingsField> BuildPerServerSchema(
    const base::Context& ctx, const CatalogEntry* entry, std::string_view alias,
    const config::Scope& scope, const StoredLister* lister,
    const std::map<std::string, std::optional<std::string>>& inputs,
    const std::map<std::string, std::string>& remote_variables);

struct ServerSecretSlotsResult {
  std::vector<config::SecretSlot> slots;
  bool found = false;  // the slots come from resolution or the catalog
};

// The secrets of a configured server: the slots resolution filled in; else, for a
// catalog server whose entry resolves (through `catalog`), the entry's launch slots
// followed by a "secret" slot for each name of `secrets` no catalog slot carries; else
// (found false) a "secret" slot per name of `secrets`. A failed lookup falls through
// silently.
ServerSecretSlotsResult ServerSecretSlots(const base::Context& ctx, const CatalogGetter* catalog,
                                          const config::Server& server);

}  // namespace qov::registry
