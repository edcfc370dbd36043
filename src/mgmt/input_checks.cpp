/*
 * Checks client input against a catalog schema and turns the findings into texts or errors. The
 * input validators parse the two JSON texts, walk the schema and return lists of what is unknown
 * or missing, which the format functions then render. The tools and version checks instead return
 * a result whose error wraps one of the sentinels defined here or comes from a callee. No state is
 * kept between calls, so a caller may run them in whatever order suits it.
 */
#include "mgmt/input_checks.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "mgmt/json_values.h"
#include "mgmt/results.h"
#include "mgmt/secret_checks.h"
#include "mgmt/server_manager.h"
#include "mgmt/settings_presentation.h"
#include "registry/version.h"

namespace qov::mgmt {

using base::Error;
using detail::Json;
using registry::SettingsField;

// Except for kErrVersionEmpty, which is returned bare, these messages serve as the prefix of a
// longer one: the functions below append the detail and keep the sentinel as the cause.
const Error kErrVersionEmpty = Error::New("version must be a non-empty semver constraint");
const Error kErrVersionInvalid = Error::New("version must be a valid semver constraint");
const Error kErrVersionNotRegistry = Error::New("version applies only to registry-sourced servers");
const Error kErrInvalidToolsDefault = Error::New("invalid tools.default value");
const Error kErrToolInMultipleLists = Error::New("tool appears in multiple override lists");

namespace {

// The kinds whose values arrive in the inputs map. Remote variables and destinations are left out,
// so an input named after one of those is reported as unknown.
bool isInputKind(std::string_view kind) {
  return kind == registry::kFieldKindEnv || kind == registry::kFieldKindHeader ||
         kind == registry::kFieldKindArgument;
}

// A value that counts as given: anything but null, and a text only when non-empty.
bool present(const Json& value) {
  if (value.is_null() || value.is_discarded()) return false;
  // Numbers, booleans, arrays and objects all count, so 0 and false are given values.
  return !value.is_string() || !value.get_ref<const std::string&>().empty();
}

// The input has a value: a non-empty text given directly, or an object whose `value`
// counts. A number or boolean given directly does not.
bool hasInputValue(const Json& inputs, const std::string& name) {
  if (!inputs.is_object()) return false;
  auto it = inputs.find(name);
  if (it == inputs.end()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (!it->is_object()) return false;
  auto value = it->find("value");
  return value != it->end() && present(*value);
}

// Looks up inputs[name].variables[variable]. An input given directly as text has no variables, so
// it cannot satisfy one.
bool hasInputVariable(const Json& inputs, const std::string& name, const std::string& variable) {
  if (!inputs.is_object()) return false;
  auto it = inputs.find(name);
  if (it == inputs.end() || !it->is_object()) return false;
  auto variables = it->find("variables");
  if (variables == it->end() || !variables->is_object()) return false;
  auto value = variables->find(variable);
  return value != variables->end() && present(*value);
}

// Null stands both for absent variables and for a member that is not an object. The pointer
// reaches into `remote` and is good only while that value lives.
const Json* remoteVariables(const Json& remote) {
  if (!remote.is_object()) return nullptr;
  auto it = remote.find("variables");
  if (it == remote.end() || !it->is_object()) return nullptr;
  return &*it;
}

bool hasRemoteVariable(const Json& remote, const std::string& name) {
  const Json* variables = remoteVariables(remote);
  if (!variables) return false;
  auto it = variables->find(name);
  return it != variables->end() && present(*it);
}

// Anything that is not an object counts as empty too, whatever it holds.
bool emptyMap(const Json& map) { return !map.is_object() || map.empty(); }

std::vector<config::SecretPath> slotPaths(const std::vector<config::SecretSlot>& slots) {
  std::vector<config::SecretPath> paths;
  for (const config::SecretSlot& slot : slots) paths.push_back(slot.path);
  return paths;
}

// A list member of the tools object: absent or null leaves it unset.
base::Result<std::optional<config::TextList>> decodeList(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<config::TextList>();
  if (!it->is_array())
    return base::Fail(
        base::Errorf("{}: expected an array of strings, got {}", key, it->type_name()));
  config::TextList out;
  for (const Json& item : *it) {
    if (!item.is_string())
      return base::Fail(base::Errorf("{}: expected an array of strings, got an element of type {}",
                                     key, item.type_name()));
    out.push_back(item.get<std::string>());
  }
  // An empty array gets here and gives a list that is set but empty, which stays distinct from the
  // unset result above.
  return std::optional<config::TextList>(std::move(out));
}

// Members other than the three read here are ignored. The errors name the faulty member but not
// the whole; ParseToolsPatch adds the "invalid tools object" prefix.
base::Result<config::Tools> decodeTools(std::string_view raw) {
  // Nesting is checked on the raw text first, so input that is too deep is refused before a tree
  // is built from it.
  if (Error err = base::json::CheckDepth(raw)) return base::Fail(err);
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before the value is used.
  Json parsed = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return base::Fail(Error::New("invalid JSON"));
  if (!parsed.is_object())
    return base::Fail(base::Errorf("expected an object, got {}", parsed.type_name()));
  config::Tools tools;
  if (auto it = parsed.find("default"); it != parsed.end() && !it->is_null()) {
    if (!it->is_string())
      return base::Fail(base::Errorf("default: expected a string, got {}", it->type_name()));
    tools.default_ = it->get<std::string>();
  }
  // When both lists are malformed, the error about `enabled` is the one returned.
  auto enabled = decodeList(parsed, "enabled");
  if (!enabled) return base::Fail(enabled.error());
  auto disabled = decodeList(parsed, "disabled");
  if (!disabled) return base::Fail(disabled.error());
  tools.enabled = std::move(*enabled);
  tools.disabled = std::move(*disabled);
  return tools;
}

}  // namespace

// Sorts the schema's names into two sets by kind and reports each given key that its own set
// lacks. The sets are kept apart so that a name declared as an input is still unknown under
// remote.variables, and the reverse.
std::vector<std::string> ValidateKnownInputs(const std::vector<SettingsField>& schema,
                                             std::string_view inputs, std::string_view remote) {
  const Json in = detail::ParseObject(inputs);
  const Json rem = detail::ParseObject(remote);
  std::vector<std::string> unknown;
  // With nothing given there is nothing to refuse, even against an empty schema.
  if (emptyMap(in) && emptyMap(rem)) return unknown;
  std::set<std::string, std::less<>> declared_inputs, declared_remote;
  for (const SettingsField& f : schema) {
    if (isInputKind(f.kind)) declared_inputs.insert(f.name);
    if (f.kind == registry::kFieldKindRemoteVariable) declared_remote.insert(f.name);
  }
  if (in.is_object())
    for (const auto& [key, _] : in.items())
      if (!declared_inputs.contains(key)) unknown.push_back("inputs." + key);
  // Only the members of `variables` are compared; other members of the remote object are not
  // reported.
  if (const Json* variables = remoteVariables(rem))
    for (const auto& [key, _] : variables->items())
      if (!declared_remote.contains(key)) unknown.push_back("remote.variables." + key);
  return unknown;
}

std::string formatUnknownInputKeysError(std::string_view server,
                                        const std::vector<std::string>& keys) {
  return fmt::format(
      "Server {} does not declare the following inputs in its catalog schema: {}. Use "
      "qov__search_catalog to see the declared inputs.",
      server, fmt::join(keys, ", "));
}

// Each field takes one of three routes: a remote variable is looked up in `remote`, a templated
// field is judged by its variables, and the rest need a value or a default of their own.
std::vector<MissingInput> ValidateRequiredInputs(const std::vector<SettingsField>& schema,
                                                 std::string_view inputs, std::string_view remote) {
  const Json in = detail::ParseObject(inputs);
  const Json rem = detail::ParseObject(remote);
  std::vector<MissingInput> missing;
  for (const SettingsField& f : schema) {
    // Secret fields are not asked for here; the launch secrets are reported separately, through
    // the entry's secret slots, in formatMissingInputsResponse.
    if (!f.required || f.secret || !f.configurable) continue;
    if (f.kind == registry::kFieldKindDestination) continue;
    if (f.kind == registry::kFieldKindRemoteVariable) {
      if (!hasRemoteVariable(rem, f.name)) missing.push_back({f.name, f.kind, f.description, ""});
      // Leaving here keeps a remote variable away from the default test at the end, which would
      // let it pass without a value.
      continue;
    }
    // For "--region={region}-{zone}" with only region given, one entry is added, for zone. A
    // `value` given for the whole field does not help, since only its variables are looked at.
    if (!f.value_template.empty()) {
      for (const registry::VariableField& v : f.variables) {
        if (!v.required || v.secret || !v.default_.empty()) continue;
        if (hasInputVariable(in, f.name, v.name)) continue;
        missing.push_back({f.name, f.kind, v.description, v.name});
      }
      // Without this, a templated field whose variables are complete would be reported again for
      // having no value of its own.
      continue;
    }
    if (!hasInputValue(in, f.name) && f.default_.empty())
      missing.push_back({f.name, f.kind, f.description, ""});
  }
  return missing;
}

std::string buildSecretURL(std::string_view dashboard_url, std::string_view alias) {
  if (dashboard_url.empty()) return "";
  return fmt::format("{}/servers/{}/secrets", dashboard_url, alias);
}

// PORT of kind env gives "  PORT (env, required): listen port", and variable region of region_arg
// gives "  region_arg.region (argument, required)". Each entry brings its own leading newline, so
// a blank line follows the heading and the text ends without a newline.
std::string formatMissingInputsText(std::string_view source,
                                    const std::vector<MissingInput>& missing) {
  std::string text =
      fmt::format("Server {} requires the following inputs before it can start:\n", source);
  for (const MissingInput& m : missing) {
    if (!m.variable_name.empty())
      text += fmt::format("\n  {}.{} ({}", m.name, m.variable_name, m.kind);
    else
      text += fmt::format("\n  {} ({}", m.name, m.kind);
    text += ", required)";
    if (!m.description.empty()) text += ": " + m.description;
  }
  return text;
}

// The text comes from the missing inputs, while the metadata describes the server. Alias and
// source are always in it; the schema and the secret members are added only when there is
// something to show.
mcp::JsonObject formatMissingInputsResponse(std::string_view alias, std::string_view source,
                                            const registry::CatalogEntry& entry,
                                            const std::vector<SettingsField>& schema,
                                            const SecretChecker& checker,
                                            const std::vector<MissingInput>& missing,
                                            std::string_view dashboard_url) {
  Meta meta{{"qov_server", base::json::String(alias)}, {"qov_source", base::json::String(source)}};
  if (!schema.empty()) meta["qov_settings_schema"] = settingsSchemaToMeta(schema);
  const std::vector<config::SecretSlot>& slots = entry.execution.secret_slots;
  if (!slots.empty()) {
    // The order matters: a null checker already counts as unresolved, so the second half never
    // calls it.
    const bool unresolved = !checker || !checker(alias, slotPaths(slots)).empty();
    if (unresolved && !dashboard_url.empty()) {
      meta["qov_missing_secrets"] = secretSlotsToMeta(slots);
      meta["qov_secret_url"] = base::json::String(buildSecretURL(dashboard_url, alias));
    }
  }
  std::string text = formatMissingInputsText(source, missing);
  text +=
      "\n\nPlease ask the user for values and call qov__enable_server again with them under the "
      "inputs parameter.";
  return toolResult(text, meta);
}

// The result has three outcomes: an error, an empty optional that clears the override, and a
// filled one that replaces it. Callers must not take the empty optional for a failure.
base::Result<std::optional<config::Tools>> ParseToolsPatch(std::string_view raw) {
  const std::string_view trimmed = base::json::Trim(raw);
  if (trimmed == "null") return std::optional<config::Tools>();
  if (auto text = base::json::AsString(trimmed); text && *text == "null")
    return std::optional<config::Tools>();
  // Everything else must be an object, so an empty text is an error and does not clear the
  // override.
  base::Result<config::Tools> tools = decodeTools(trimmed);
  if (!tools) return base::Fail(base::Wrap(tools.error(), "invalid tools object"));
  // This runs before the default is examined, so an override with a duplicate tool and a bad
  // default reports the duplicate.
  if (Error err = ValidateToolOverrideLists(tools->enabled, tools->disabled))
    return base::Fail(std::move(err));
  // An absent, null or empty default has arrived here as "", and is filled in before the check
  // below would refuse it.
  if (tools->default_.empty()) tools->default_ = "enabled";
  if (tools->default_ != "enabled" && tools->default_ != "disabled")
    return base::Fail(Error::WithCause(
        fmt::format("{}: tools.default must be {} or {}, got {}", kErrInvalidToolsDefault.Message(),
                    base::Quote("enabled"), base::Quote("disabled"), base::Quote(tools->default_)),
        kErrInvalidToolsDefault));
  return std::optional<config::Tools>(std::move(*tools));
}

base::Error ValidateToolOverrideLists(const std::optional<config::TextList>& enabled,
                                      const std::optional<config::TextList>& disabled) {
  // Maps each tool to the name of the list where it was first met, which the error text needs. The
  // names are string literals, so holding plain pointers is fine.
  std::map<std::string, const char*, std::less<>> first_seen;
  // `enabled` is walked first, so a tool present in both lists is reported as "in both enabled and
  // disabled". The pairs hold addresses, which avoids copying the lists.
  for (auto [list, name] : {std::pair{&enabled, "enabled"}, std::pair{&disabled, "disabled"}}) {
    if (!*list) continue;
    for (const std::string& tool : **list) {
      auto [it, inserted] = first_seen.emplace(tool, name);
      if (inserted) continue;
      // One map serves both lists, so a repeat inside a single list lands here too: enabled
      // ["a","a"] gives "in both enabled and enabled".
      return Error::WithCause(
          fmt::format("{}: {} in both {} and {}", kErrToolInMultipleLists.Message(),
                      base::Quote(tool), it->second, name),
          kErrToolInMultipleLists);
    }
  }
  return {};
}

// The tests that need only the arguments and the configuration come first, so the catalog is asked
// only for a known registry server and a constraint that parses.
base::Result<VersionRepin> ValidateVersionRepin(const base::Context& ctx, std::string_view alias,
                                                std::string_view version,
                                                const ConfigReader* config,
                                                const registry::CatalogGetter* catalog) {
  if (version.empty()) return base::Fail(kErrVersionEmpty);
  if (!config || !catalog) return base::Fail(kErrSchemaUnavailable);
  // `current` must stay alive to the end: `entry` points into this snapshot and is still read for
  // the catalog call.
  auto current = config->Current();
  const config::Server* entry = nullptr;
  if (current && current->servers)
    if (auto it = current->servers->find(std::string(alias)); it != current->servers->end())
      entry = &it->second;
  auto withQuoted = [](const Error& sentinel, std::string_view what) {
    return Error::WithCause(sentinel.Message() + ": " + base::Quote(what), sentinel);
  };
  if (!entry) return base::Fail(withQuoted(kErrServerNotFound, alias));
  if (entry->source.empty()) return base::Fail(withQuoted(kErrVersionNotRegistry, alias));
  if (!registry::Constraint::Parse(version))
    return base::Fail(withQuoted(kErrVersionInvalid, version));
  // The constraint goes to the catalog as given, together with the server's own registry. A
  // failure is returned without wrapping, so callers see the catalog's error itself.
  base::Result<registry::CatalogEntry> found =
      catalog->GetEntry(ctx, entry->source, version, entry->registry);
  if (!found) return base::Fail(found.error());
  VersionRepin out;
  // The warnings are copied before the entry is moved on the next line; the other way round they
  // would be read from a moved-from object.
  out.warnings = found->warnings;
  out.entry = std::move(*found);
  return out;
}

}  // namespace qov::mgmt
