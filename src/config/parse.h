// Reading and validating one configuration layer file.
//
// A layer file is validated as soon as it is decoded, before it takes part in any merge,
// so a bad file is refused whole. Every message begins with the file's path and names
// the server and the key at fault; the first failing rule decides the message (only the
// `settings` rule lists every offending key at once). Callers test the sentinels below
// by identity (`base::Is`); the texts are the sentinels' own.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/model.h"

namespace qov::config {

// The sentinels and their texts:
//   kErrMalformedToml              "malformed TOML"
//   kErrVersionRequired            "version field is required"
//   kErrUnsupportedVersion         "unsupported version"
//   kErrAnalyticsNotGlobal         "analytics section is only valid in the global layer"
//   kErrUnknownRegistryType        "unknown registry type"
//   kErrInvalidRegistryUrl         "invalid registry URL"
//   kErrInvalidRegistryUrlScheme   "invalid registry URL scheme"
//   kErrDevcatalogPathNotAbsolute  "devcatalog file:// URL path must be absolute"
//   kErrInvalidServerAlias         "invalid server alias"
//   kErrReservedServerAlias        "reserved server alias"
//   kErrMutuallyExclusiveFields    "mutually exclusive fields"
//   kErrInvalidTransport           "invalid transport"
//   kErrInvalidToolsDefault        "invalid tools default"
//   kErrToolInMultipleLists        "tool in multiple override lists"
//   kErrSettingsUnsupported        "[settings] is no longer supported"
extern const base::Error kErrMalformedToml;
extern const base::Error kErrVersionRequired;
extern const base::Error kErrUnsupportedVersion;
extern const base::Error kErrAnalyticsNotGlobal;
extern const base::Error kErrUnknownRegistryType;
extern const base::Error kErrInvalidRegistryUrl;
extern const base::Error kErrInvalidRegistryUrlScheme;
extern const base::Error kErrDevcatalogPathNotAbsolute;
extern const base::Error kErrInvalidServerAlias;
extern const base::Error kErrReservedServerAlias;
extern const base::Error kErrMutuallyExclusiveFields;
extern const base::Error kErrInvalidTransport;
extern const base::Error kErrInvalidToolsDefault;
extern const base::Error kErrToolInMultipleLists;
extern const base::Error kErrSettingsUnsupported;

// Decodes one layer file and validates it for `layer`. A file that does not decode
// (bad syntax, or a value of the wrong type for its key) fails with
// "<path>: malformed TOML: <decoder message>", matching both kErrMalformedToml and the
// decoder's error. Nothing is defaulted: an absent key stays absent.
base::Result<Config> Parse(std::string_view data, std::string_view path, Layer layer);

// The alias rule: one to kMaxAliasLength of A-Z, a-z, 0-9, "-" and "_", without "__",
// and not a reserved alias. Errors match kErrInvalidServerAlias or kErrReservedServerAlias.
inline constexpr size_t kMaxAliasLength = 64;
base::Error ValidateAlias(std::string_view alias);

}  // namespace qov::config
