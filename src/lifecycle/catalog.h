// What starting a catalog-sourced server needs of the server catalog: the launch
// metadata of one entry, and a reading of the catalog's own failures. The catalog
// service implements it through a small adapter made at wiring time, so this module
// does not depend on the catalog.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "lifecycle/server_config.h"

namespace qov::lifecycle {

struct CatalogEntry {
  std::string description;
  // The selected package's or remote's launch metadata in the catalog form of a launch
  // description: command, args with their input names, env (defaults, "{NAME}" for a
  // required variable without one), image, runtime args with their input names, url,
  // headers, transport, registry values, secret slots and variable defaults.
  ServerConfig execution;
};

// How a lookup failed, as far as a start cares.
struct CatalogFailure {
  enum class Kind {
    kOther = 0,              // a registry fault, an unresolvable version, an ended context
    kSourceUnavailable = 1,  // no configured (or the pinned) registry holds the source
    kMinVersion = 2,         // the entry needs a newer program
    kNoCompatiblePackage = 3,
  };
  Kind kind = Kind::kOther;
  std::string required;  // kMinVersion: the minimum program version, when known
  std::string running;   // kMinVersion: this program's version, when known
};

class CatalogService {
 public:
  virtual ~CatalogService() = default;
  // Waits for the catalog's first fetch or the end of `ctx`. An empty version means the
  // latest; an empty registry lets any configured registry answer.
  virtual base::Result<CatalogEntry> GetEntry(const base::Context& ctx, std::string_view source,
                                              std::string_view version,
                                              std::string_view registry) const = 0;
  // Reads an error of GetEntry (anywhere in its chain).
  virtual CatalogFailure Classify(const base::Error& err) const = 0;
};

}  // namespace qov::lifecycle
