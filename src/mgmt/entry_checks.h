// The checks every writer of a server entry runs before anything is written. The
// management tools and the web app's server routes refuse the same input with the same
// texts: each check returns the refusal's text, or nothing when the input passes. The
// tools answer the text as an error result; the routes answer it with 422.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.h"
#include "mgmt/deps.h"
#include "mgmt/server_manager.h"
#include "registry/catalog_entry.h"

namespace qov::mgmt {

using Refusal = std::optional<std::string>;

// A remote endpoint is an absolute http or https URL with a host; anything else would be
// written and fail only at start. "invalid url %q: %s". The empty text passes (no url).
Refusal CheckServerURL(std::string_view url);

// "invalid env key %q: %s" for the first bad name, then "invalid env value for key %q:
// %s" for the first value with a line break or NUL (the file would not load again).
Refusal CheckEnv(const config::TextMap& env);
// The same over an object of any JSON values (`env_object`, JSON text): null deletes a
// variable and is not checked; other values count through their plain text form.
Refusal CheckEnvPatch(std::string_view env_object);

// The transports of a custom server: `url` excludes `command` and `image` ("url is
// mutually exclusive with command and image"); `json_config` excludes all three; the url
// must have its form (CheckServerURL).
Refusal CheckCustomTransports(std::string_view command, std::string_view url,
                              std::string_view image, bool has_json_config = false);

// A catalog server's inputs and remote variables against its settings schema: keys the
// schema does not declare (formatUnknownInputKeysError with `server`); then, when
// `require` is set, required inputs without a value (formatMissingInputsText).
Refusal CheckCatalogInputs(std::string_view server, const registry::CatalogEntry& entry,
                           std::string_view inputs, std::string_view remote, bool require);

// The required launch secrets of a catalog entry (a remote's Authorization header, say)
// that neither come with the write (`given`) nor resolve already (the checker; without
// one nothing counts as stored): "Missing required secrets:\n" and one line per secret.
Refusal CheckRequiredSecrets(std::string_view alias, const registry::CatalogEntry& entry,
                             const std::vector<SecretInput>& given, const SecretChecker& checker);

}  // namespace qov::mgmt
