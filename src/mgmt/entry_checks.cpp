/*
 * Turns the input for a server entry into a refusal text or, when nothing is wrong, into nullopt;
 * none of the functions writes anything. Each stops at the first problem, so the order of the
 * steps decides which text the user sees. The environment checks share the same name and value
 * rules, and the transport check ends in the URL check. The catalog checks compare the input with
 * the entry's schema and secret slots, and the one for secrets also asks the caller's checker what
 * is stored.
 */
#include "mgmt/entry_checks.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"
#include "base/url.h"
#include "mgmt/input_checks.h"
#include "mgmt/json_values.h"
#include "mgmt/secret_checks.h"
#include "mgmt/settings_presentation.h"

namespace qov::mgmt {

Refusal CheckServerURL(std::string_view url) {
  if (url.empty()) return std::nullopt;
  auto refuse = [url](std::string_view reason) {
    return fmt::format("invalid url {}: {}", base::Quote(url), reason);
  };
  base::Result<base::Url> parsed = base::ParseUrl(url);
  if (!parsed) {
    // A URL error gives its bare reason, as `refuse` already names the url; another error falls
    // back to its whole message.
    const auto* why = base::As<base::UrlError>(parsed.error());
    return refuse(why ? why->reason : parsed.error().Message());
  }
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return refuse("must be an absolute http or https URL");
  if (parsed->Hostname().empty()) return refuse("must name a host");
  return std::nullopt;
}

// Names are checked in a pass of their own, so a bad name wins over a bad value wherever it
// stands: with A holding a line break and a variable named "B=C", the text is about "B=C".
Refusal CheckEnv(const config::TextMap& env) {
  for (const auto& [key, value] : env)
    if (std::string reason = EnvKeyReason(key); !reason.empty())
      return fmt::format("invalid env key {}: {}", base::Quote(key), reason);
  for (const auto& [key, value] : env)
    if (std::string reason = envValueReason(value); !reason.empty())
      return fmt::format("invalid env value for key {}: {}", base::Quote(key), reason);
  return std::nullopt;
}

Refusal CheckEnvPatch(std::string_view env_object) {
  const detail::Json env = detail::ParseObject(env_object);
  // Text that is not an object holds no variables to check and passes here.
  if (!env.is_object()) return std::nullopt;
  for (const auto& [key, value] : env.items()) {
    // The name is checked before null is skipped, so even deleting a variable with a bad name is
    // refused. Unlike CheckEnv this is a single pass, so the first bad entry is the one reported.
    if (std::string reason = EnvKeyReason(key); !reason.empty())
      return fmt::format("invalid env key {}: {}", base::Quote(key), reason);
    if (value.is_null()) continue;
    if (std::string reason = envValueReason(detail::PlainText(value)); !reason.empty())
      return fmt::format("invalid env value for key {}: {}", base::Quote(key), reason);
  }
  return std::nullopt;
}

Refusal CheckCustomTransports(std::string_view command, std::string_view url,
                              std::string_view image, bool has_json_config) {
  // `command` together with `image` is allowed; the conflict with `json_config` is reported before
  // the one between `url` and the others.
  const bool direct = !command.empty() || !url.empty() || !image.empty();
  if (direct && has_json_config)
    return "json_config is mutually exclusive with command, url, and image";
  if (!url.empty() && (!command.empty() || !image.empty()))
    return "url is mutually exclusive with command and image";
  return CheckServerURL(url);
}

Refusal CheckCatalogInputs(std::string_view server, const registry::CatalogEntry& entry,
                           std::string_view inputs, std::string_view remote, bool require) {
  // Without a schema nothing can be called unknown or missing, so such an entry passes even with
  // `require` set.
  if (entry.settings_schema.empty()) return std::nullopt;
  // Unknown keys come first so that a misspelt name is reported as such: POTR given for PORT is
  // refused as undeclared, not as a missing PORT.
  std::vector<std::string> unknown = ValidateKnownInputs(entry.settings_schema, inputs, remote);
  if (!unknown.empty()) return formatUnknownInputKeysError(server, unknown);
  if (!require) return std::nullopt;
  std::vector<MissingInput> missing = ValidateRequiredInputs(entry.settings_schema, inputs, remote);
  if (!missing.empty()) return formatMissingInputsText(server, missing);
  return std::nullopt;
}

Refusal CheckRequiredSecrets(std::string_view alias, const registry::CatalogEntry& entry,
                             const std::vector<SecretInput>& given, const SecretChecker& checker) {
  std::vector<config::SecretSlot> required;
  for (const config::SecretSlot& slot : entry.execution.secret_slots) {
    if (!slot.required) continue;
    // A secret given with an empty value does not count as given, so its slot still has to resolve
    // through the checker.
    const bool comes = std::any_of(given.begin(), given.end(), [&](const SecretInput& s) {
      return s.path == slot.path && !s.value.empty();
    });
    if (!comes) required.push_back(slot);
  }
  if (required.empty()) return std::nullopt;
  if (checker) {
    std::vector<config::SecretPath> paths;
    for (const config::SecretSlot& slot : required) paths.push_back(slot.path);
    const std::vector<config::SecretPath> unresolved = checker(alias, paths);
    // The checker returns what it could not resolve, so slots absent from its answer are dropped.
    // With A, B and C required, A given and C returned, only C is left to report.
    std::erase_if(required, [&](const config::SecretSlot& slot) {
      return std::find(unresolved.begin(), unresolved.end(), slot.path) == unresolved.end();
    });
    if (required.empty()) return std::nullopt;
  }
  std::string text =
      "Missing required secrets:\n" + narrateMissingSecrets(required, entry.settings_schema);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace qov::mgmt
