/*
 * Enables a server from the catalog for the project and reports how its start went. A call is
 * decoded, then matched against the configured aliases: a disabled entry is switched back on and
 * an enabled one is just reported, both without the catalog. Otherwise the catalog entry is looked
 * up, environment and inputs are checked against it, and only then is the entry written. After the
 * write the handler waits on the health registry and words the answer by the settled state, adding
 * missing secrets, tools and settings. Every refusal is a tool error, and those before the write
 * leave the configuration as it was.
 */
#include "mgmt/enable_server.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "mgmt/input_checks.h"
#include "mgmt/json_values.h"
#include "mgmt/results.h"
#include "mgmt/secret_checks.h"
#include "mgmt/settings_presentation.h"
#include "mgmt/tool_texts.h"
#include "registry/version.h"

namespace qov::mgmt {

using base::Error;
using detail::Json;
using lifecycle::State;
using registry::CatalogEntry;

namespace {

constexpr std::string_view kDescription =
    "Enable an MCP server from the registry for this project. Before calling, use "
    "qov__search_catalog to learn the server's inputs. Collect non-secret input values (and "
    "per-variable overrides for templated inputs) from the user and pass them under the inputs "
    "parameter. Writes to project config and starts the server. Blocks until the server reaches "
    "a stable state (running or failed). If secrets are missing, returns qov_missing_secrets "
    "with a browser URL for secret entry.";

mcp::JsonObject definition() {
  base::json::Writer schema;
  // Appends one member to the object the writer has open, so it may be called only between the
  // BeginObject of "properties" and its EndObject.
  auto property = [&schema](std::string_view name, std::string_view type,
                            std::string_view description) {
    schema.Key(name)
        .BeginObject()
        .Member("type", type)
        .Member("description", description)
        .EndObject();
  };
  schema.BeginObject().Member("type", "object").Key("properties").BeginObject();
  property("source", "string", "Fully-qualified registry name (e.g., com.brimvale/quillstone)");
  property("alias", "string", "Config alias (default: last path component of source)");
  property("inputs", "object",
           "Nested object matching [servers.<alias>.inputs] \u2014 per-input value (for "
           "non-templated inputs) or variables map (for templated inputs). See RFC 008 "
           "\u00a7Inputs.");
  property("remote", "object",
           "Nested object matching [servers.<alias>.remote] \u2014 carries variables for "
           "remote-transport templating.");
  property("env", "object",
           "Pre-configure ad-hoc environment variables (not registry-declared) at enable time");
  // Only the source is required; the alias can be derived from it, and the other members may be
  // left out.
  schema.EndObject().Key("required").BeginArray().String("source").EndArray().EndObject();
  mcp::JsonObject tool;
  tool.SetString("name", kEnableServerToolName)
      .SetString("description", kDescription)
      .Set("inputSchema", schema.Take());
  return tool;
}

// Inputs and remote stay JSON text because their shape depends on the catalog entry, which is not
// known at decoding; env is flat, so it is decoded fully.
struct enableParams {
  std::string source;
  std::string alias;
  base::json::RawJson inputs;  // a JSON object, or empty
  base::json::RawJson remote;  // a JSON object, or empty
  config::TextMap env;
};

// The call's arguments; members not listed are ignored, null counts as absent, and a
// value of the wrong JSON type fails with a message naming the member.
base::Result<enableParams> decodeParams(std::string_view params) {
  enableParams out;
  Json args = Json::object();
  // Missing or null arguments leave an empty object, so such a call ends in "source is required"
  // rather than in a decoding error.
  if (auto raw = base::json::Member(params, "arguments"); raw && !base::json::IsNull(*raw)) {
    // The nesting depth is bounded before the text is parsed into a tree.
    if (Error err = base::json::CheckDepth(*raw)) return base::Fail(base::Wrap(err, "arguments"));
    args = Json::parse(*raw, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, malformed text yields a discarded value instead of a throw, so it must
    // be tested before any other use.
    if (args.is_discarded()) return base::Fail(Error::New("arguments are not valid JSON"));
    if (!args.is_object())
      return base::Fail(base::Errorf("arguments: expected an object, got {}", args.type_name()));
  }
  // The pointer refers into `args` and is valid only while that stays alive and unchanged; null
  // stands for both an absent member and a JSON null.
  auto member = [&args](const char* key) -> const Json* {
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
  };
  for (auto [key, target] : {std::pair{"source", &out.source}, std::pair{"alias", &out.alias}}) {
    if (const Json* v = member(key)) {
      if (!v->is_string())
        return base::Fail(base::Errorf("{}: expected a string, got {}", key, v->type_name()));
      *target = v->get<std::string>();
    }
  }
  // Only the outer type is checked here; the members are checked against the entry's schema later,
  // in Handle.
  for (auto [key, target] : {std::pair{"inputs", &out.inputs}, std::pair{"remote", &out.remote}}) {
    if (const Json* v = member(key)) {
      if (!v->is_object())
        return base::Fail(base::Errorf("{}: expected an object, got {}", key, v->type_name()));
      *target = detail::Dump(*v);
    }
  }
  if (const Json* env = member("env")) {
    if (!env->is_object())
      return base::Fail(base::Errorf("env: expected an object, got {}", env->type_name()));
    for (const auto& [key, value] : env->items()) {
      // Numbers and booleans are not converted: {"PORT":8080} fails with "env.PORT: expected a
      // string, got number", and the client has to send "8080".
      if (!value.is_string())
        return base::Fail(
            base::Errorf("env.{}: expected a string, got {}", key, value.type_name()));
      out.env[key] = value.get<std::string>();
    }
  }
  return out;
}

// Gives a bare name the same form as a slot declared by the entry, so that both kinds can be
// merged, checked and narrated together.
config::SecretSlot detectedSlot(const std::string& name) {
  config::SecretSlot slot;
  slot.path.kind = config::kSecretKindSecret;
  slot.path.name = name;
  return slot;
}

std::vector<config::SecretSlot> detectedSlots(const std::vector<std::string>& names) {
  std::vector<config::SecretSlot> out;
  for (const std::string& name : names) out.push_back(detectedSlot(name));
  return out;
}

// The entry's launch slots, then each detected slot whose display name is new.
std::vector<config::SecretSlot> mergeSecretSlots(const std::vector<config::SecretSlot>& launch,
                                                 const std::vector<std::string>& detected) {
  std::vector<config::SecretSlot> merged = launch;
  SecretNameSet names;
  // Names are compared as displayed, since that is what the user would see twice. With launch
  // slots shown as A and B and detected names shown as B and C, the result is A, B, C.
  for (const config::SecretSlot& slot : launch) names.insert(secretSlotDisplayName(slot));
  for (const std::string& name : detected) {
    config::SecretSlot slot = detectedSlot(name);
    if (names.insert(secretSlotDisplayName(slot)).second) merged.push_back(std::move(slot));
  }
  return merged;
}

// The merged slots that have no resolvable value (every one without a checker). The same
// selection serves before a start has failed (predictive) and after it (confirmed).
std::vector<config::SecretSlot> missingSecretSlots(const std::vector<config::SecretSlot>& launch,
                                                   const std::vector<std::string>& detected,
                                                   const SecretChecker& checker,
                                                   std::string_view alias) {
  std::vector<config::SecretSlot> merged = mergeSecretSlots(launch, detected);
  // Without a checker nothing can be shown to be resolvable, so all slots count as missing and the
  // user is asked for them.
  if (!checker) return merged;
  std::vector<config::SecretPath> paths;
  for (const config::SecretSlot& slot : merged) paths.push_back(slot.path);
  const std::vector<config::SecretPath> unresolved = checker(alias, paths);
  std::vector<config::SecretSlot> out;
  // Walking the merged list rather than the checker's answer keeps the launch slots ahead of the
  // detected ones and keeps the full slot, not just its path.
  for (config::SecretSlot& slot : merged)
    if (std::find(unresolved.begin(), unresolved.end(), slot.path) != unresolved.end())
      out.push_back(std::move(slot));
  return out;
}

// The answer adds its own line break after the narrated list, so breaks at the end of the list
// would show as blank lines.
std::string trimTrailingNewlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The values the request gave, for the narration: texts, and the `value` member of an
// object (only a text shows, so only texts are kept).
RequestInputValues requestInputValues(std::string_view inputs) {
  RequestInputValues out;
  const Json in = detail::ParseObject(inputs);
  if (!in.is_object()) return out;
  // For example {"region":"eu","port":{"value":"80"},"size":5} yields region=eu and port=80; the
  // number is dropped, as is an object without a text under "value".
  for (const auto& [name, value] : in.items()) {
    if (value.is_string()) {
      out[name] = value.get<std::string>();
    } else if (value.is_object()) {
      if (auto it = value.find("value"); it != value.end() && it->is_string())
        out[name] = it->get<std::string>();
    }
  }
  return out;
}

// Shared by the checks before the write and by the enabler's own clash error, so the client reads
// the same message for both.
std::string aliasClash(std::string_view alias) {
  return fmt::format("alias {} already in use, specify a different alias", base::Quote(alias));
}

// Holds the tool's dependencies and no state between calls. A missing catalog or enabler ends in
// an error once it is needed, while a missing alias checker, state checker, health registry or
// tool lister just leaves out the step that would use it.
class enableHandler {
 public:
  explicit enableHandler(EnableServerDeps deps) : d_(std::move(deps)) {}

  mcp::JsonObject Handle(const base::Context& ctx, const mcp::ServerRequest& req) const {
    base::Result<enableParams> decoded = decodeParams(req.params);
    if (!decoded) return toolError("invalid parameters: " + decoded.error().Message());
    enableParams& p = *decoded;
    if (p.source.empty()) return toolError("source is required");

    std::optional<std::map<std::string, std::string>> alias_map;
    // Read once per call, so that all the alias checks below judge the same set of entries.
    if (d_.aliases) alias_map = d_.aliases();
    // A named empty map, so that the reference below has something to bind to that lives until the
    // end of the call.
    const std::map<std::string, std::string> no_aliases;
    const auto& aliases = alias_map ? *alias_map : no_aliases;

    // An alias the client names that another source already holds is that source's
    // entry: re-enabling or reporting it would answer for a server nobody asked for.
    if (d_.aliases && !p.alias.empty())
      if (auto it = aliases.find(p.alias); it != aliases.end() && it->second != p.source)
        return toolError(aliasClash(p.alias));

    // Runs ahead of the catalog lookup, so a server already in the configuration can be switched
    // on again while the catalog is unreachable.
    if (d_.aliases && d_.states)
      if (auto answer = checkLocalDisabledReenable(ctx, p, aliases)) return *answer;
    // Catches what the step above lets through: the same source enabled under an alias that is
    // neither named nor derived, and any enabled entry when there is no state checker.
    if (d_.aliases)
      if (auto answer = checkAlreadyEnabled(ctx, p, aliases)) return *answer;

    base::Result<CatalogEntry> entry =
        d_.catalog ? d_.catalog->GetEntry(ctx, p.source, "", "")
                   : base::Result<CatalogEntry>(base::Fail(Error::New("catalog not wired")));
    if (!entry) return toolError(lookupFailure(p.source, entry.error()));

    // By default the alias is the last path component of the source, so com.brimvale/quillstone
    // becomes quillstone.
    const std::string alias = p.alias.empty() ? Derive(p.source) : p.alias;
    // A derived alias was not covered by the clash check above. If quillstone already belongs to
    // another source, the call is refused here. An entry of the same source that is disabled may
    // pass: it is the one Reenable did not find in the project, and the new project entry
    // overrides it.
    if (d_.aliases)
      if (auto it = aliases.find(alias);
          it != aliases.end() && !(it->second == p.source && isDisabled(alias)))
        return toolError(aliasClash(alias));

    // Written keys and values must load again: a bad name or a line break would leave the
    // project file unreadable for every later change.
    if (auto refusal = validateEnvKeys(p.env)) return *refusal;
    if (auto refusal = validateEnvValues(p.env)) return *refusal;
    std::vector<std::string> detected;
    // The names found here go to the enabler together with the environment, and come back in the
    // answer as secrets the user still has to enter.
    if (!p.env.empty()) detected = StripSecretValues(p.env);

    // An entry without a settings schema gives nothing to check against, so its inputs go to the
    // enabler as they came.
    if (!entry->settings_schema.empty()) {
      // Unknown keys are reported before missing ones: if "region" is required and the client
      // sends "regoin", it learns of the misspelt key rather than only of a missing input.
      std::vector<std::string> unknown =
          ValidateKnownInputs(entry->settings_schema, p.inputs, p.remote);
      if (!unknown.empty()) return toolError(formatUnknownInputKeysError(p.source, unknown));
      std::vector<MissingInput> missing =
          ValidateRequiredInputs(entry->settings_schema, p.inputs, p.remote);
      // Nothing has been written yet, so the client can collect the listed inputs and repeat the
      // call with the same alias.
      if (!missing.empty())
        return formatMissingInputsResponse(alias, p.source, *entry,
                                           perServerSchema(ctx, *entry, alias), d_.secrets, missing,
                                           d_.dashboard_url);
    }

    // Tested this late so that a call with bad arguments gets its own message, whether or not an
    // enabler is present.
    if (!d_.enabler) return toolError("config write failed: server manager not wired");
    if (Error err =
            d_.enabler->Enable(ctx, alias, p.source, detected, p.env, p.inputs, p.remote, {}))
      return toolError(mapEnableError(alias, p.source, err));

    // A new entry has no health entry until the reconciler picks it up: it is answered at
    // once as starting, with the guidance to check its status.
    const StableState settled = wait(ctx, alias);
    // Built anew after the wait, from the configuration snapshot current by then, which may
    // already hold the new entry.
    const std::vector<registry::SettingsField> schema = perServerSchema(ctx, *entry, alias);
    const RequestInputValues values = requestInputValues(p.inputs);
    return formatEnableResponse(alias, p.source, settled, *entry,
                                values.empty() ? nullptr : &values, schema, detected);
  }

 private:
  // An alias the checker does not know is not taken as disabled, and without a checker no alias
  // is; callers then treat a configured entry as enabled.
  bool isDisabled(std::string_view alias) const {
    if (!d_.states) return false;
    DisabledState s = d_.states->IsDisabled(alias);
    return s.disabled && s.known;
  }

  // Without a health registry there is nothing to wait on, and the default state is returned at
  // once.
  StableState wait(const base::Context& ctx, std::string_view alias) const {
    if (!d_.health) return {};
    return waitForStable(ctx, *d_.health, alias);
  }

  std::vector<registry::SettingsField> perServerSchema(const base::Context& ctx,
                                                       const CatalogEntry& entry,
                                                       std::string_view alias) const {
    // The local shared pointer keeps the snapshot alive while `server` points into it. No reader,
    // no snapshot and no entry for the alias all leave `server` null, which is the normal case
    // before a first enable.
    std::shared_ptr<const config::Config> current = d_.config ? d_.config->Current() : nullptr;
    const config::Server* server = nullptr;
    if (current && current->servers)
      if (auto it = current->servers->find(std::string(alias)); it != current->servers->end())
        server = &it->second;
    return enrichSettingsSchema(ctx, d_.config.get(), d_.stored.get(), &entry, alias, server);
  }

  // The candidate of a re-enable: the named alias; else the source itself as an alias;
  // else the derived alias when it holds exactly this source.
  std::optional<std::string> resolveReenableCandidate(
      const enableParams& p, const std::map<std::string, std::string>& aliases) const {
    // A named alias is final: if it is not configured there is no fallback to the source, so the
    // client can add a second entry of one source under a new alias.
    if (!p.alias.empty()) {
      if (aliases.contains(p.alias)) return p.alias;
      return std::nullopt;
    }
    // Lets a client pass the alias of a configured server as the source, which is how a custom
    // server without a catalog source can be switched on again.
    if (aliases.contains(p.source)) return p.source;
    const std::string derived = Derive(p.source);
    // The source must match too, or the derived name could switch on an unrelated server that
    // happens to end in the same component.
    if (auto it = aliases.find(derived); it != aliases.end() && it->second == p.source)
      return derived;
    return std::nullopt;
  }

  // An empty result means that the ordinary enable should go on; a value is the final answer to
  // the call.
  std::optional<mcp::JsonObject> checkLocalDisabledReenable(
      const base::Context& ctx, const enableParams& p,
      const std::map<std::string, std::string>& aliases) const {
    std::optional<std::string> candidate = resolveReenableCandidate(p, aliases);
    if (!candidate) return std::nullopt;
    // The candidate is always a key of this map, so the lookup cannot throw. The answers use the
    // source held by the entry, because the requested one may have been an alias.
    const std::string& held_source = aliases.at(*candidate);
    if (!isDisabled(*candidate)) return alreadyEnabledResult(ctx, *candidate, held_source);
    if (!d_.enabler) return std::nullopt;
    // Only the alias is passed on: inputs, remote and env of this call play no part in a
    // re-enable.
    if (Error err = d_.enabler->Reenable(ctx, *candidate)) {
      // The disabled entry lies in another layer: a project entry will override it.
      if (base::Is(err, kErrServerNotFound)) return std::nullopt;
      return toolError("config write failed: " + err.Message());
    }
    return formatReenableResponse(*candidate, held_source, wait(ctx, *candidate));
  }

  std::optional<mcp::JsonObject> checkAlreadyEnabled(
      const base::Context& ctx, const enableParams& p,
      const std::map<std::string, std::string>& aliases) const {
    // With a named alias only that entry counts. The same source enabled under another name does
    // not stop the call, so one source can be configured twice.
    if (!p.alias.empty()) {
      auto it = aliases.find(p.alias);
      if (it != aliases.end() && it->second == p.source && !isDisabled(p.alias))
        return alreadyEnabledResult(ctx, p.alias, p.source);
      return std::nullopt;
    }
    // Without a named alias any enabled entry of the source answers the call; the map is sorted,
    // so among several it is the first alias by name.
    for (const auto& [alias, source] : aliases)
      if (source == p.source && !isDisabled(alias))
        return alreadyEnabledResult(ctx, alias, p.source);
    return std::nullopt;
  }

  mcp::JsonObject alreadyEnabledResult(const base::Context& ctx, const std::string& alias,
                                       const std::string& source) const {
    // The wait applies here too, so a server that is still on its way up is reported by the state
    // it settles in.
    const StableState s = wait(ctx, alias);
    Meta meta{{"qov_server", base::json::String(alias)}};
    // A custom server has an empty source, and the member is then left out rather than sent empty.
    if (!source.empty()) meta["qov_source"] = base::json::String(source);
    // No known health state means no state in the metadata either, rather than a default that
    // could be taken for a real one.
    if (!s.known) return toolResult(fmt::format("{} is already enabled.", alias), meta);
    meta["qov_state"] = base::json::String(lifecycle::String(s.state));
    if (s.reason.empty())
      return toolResult(fmt::format("{} is already enabled. Current state: {}.", alias,
                                    lifecycle::String(s.state)),
                        meta);
    return toolResult(fmt::format("{} is already enabled. Current state: {} ({}).", alias,
                                  lifecycle::String(s.state), s.reason),
                      meta);
  }

  mcp::JsonObject formatReenableResponse(const std::string& alias, const std::string& source,
                                         const StableState& s) const {
    Meta meta{{"qov_server", base::json::String(alias)},
              {"qov_state", base::json::String(lifecycle::String(s.state))}};
    if (!source.empty()) meta["qov_source"] = base::json::String(source);
    std::string text;
    switch (s.state) {
      case State::kStarting:
        text =
            fmt::format("Re-enabled {}. Server is still starting. {}", alias, startGuidance(alias));
        break;
      case State::kRunning:
        text = fmt::format("Re-enabled {}. Server is running.", alias);
        break;
      case State::kStopped:
        text = s.reason.empty()
                   ? fmt::format("Re-enabled {} but server stopped. {}", alias, stopHint(alias))
                   : fmt::format("Re-enabled {} but server stopped: {}. {}", alias, s.reason,
                                 stopHint(alias));
        break;
      // Right after a re-enable, a disabled state is worded as a start still to come, not as a
      // failure.
      case State::kDisabled:
        text = fmt::format(
            "Re-enabled {}. Server has not yet started -- use qov__status to check later.", alias);
        break;
    }
    return toolResult(text, meta);
  }

  // Tells apart a source no registry has, an entry that needs a newer program, and any other
  // failure, since the client can act on the first two.
  static std::string lookupFailure(std::string_view source, const Error& err) {
    if (base::Is(err, registry::kErrSourceUnavailable))
      return fmt::format("source {} not found in any configured registry", base::Quote(source));
    if (const auto* min = base::As<registry::MinVersionError>(err))
      return fmt::format("incompatible: {} requires QOV {} (running {})", source, min->required,
                         min->running);
    return "catalog lookup failed: " + err.Message();
  }

  static std::string mapEnableError(std::string_view alias, std::string_view source,
                                    const Error& err) {
    if (base::Is(err, kErrAliasExists)) return aliasClash(alias);
    // A validation message is meant for the client as it stands; the prefix used below would
    // wrongly blame the write.
    if (base::Is(err, kErrValidation)) return err.Message();
    if (base::Is(err, kErrSchemaUnavailable))
      return fmt::format(
          "catalog unavailable: cannot determine which inputs are secret for source {}; retry "
          "when the catalog is reachable",
          source);
    return "config write failed: " + err.Message();
  }

  mcp::JsonObject formatEnableResponse(const std::string& alias, const std::string& source,
                                       const StableState& s, const CatalogEntry& entry,
                                       const RequestInputValues* values,
                                       const std::vector<registry::SettingsField>& schema,
                                       const std::vector<std::string>& detected) const {
    const std::string secret_url = buildSecretURL(d_.dashboard_url, alias);
    const std::vector<config::SecretSlot>& launch = entry.execution.secret_slots;
    Meta meta{{"qov_server", base::json::String(alias)},
              {"qov_state", base::json::String(lifecycle::String(s.state))},
              {"qov_source", base::json::String(source)}};
    // Set before the state is looked at, so the detected names reach the client in the metadata
    // even where the text does not mention them. An answer about missing secrets replaces this
    // list with the fuller one.
    if (!detected.empty()) {
      meta["qov_missing_secrets"] = secretSlotsToMeta(detectedSlots(detected));
      meta["qov_secret_url"] = base::json::String(secret_url);
    }
    // Used both while the server starts, when the missing secrets are a prediction, and after it
    // stopped for want of them. It changes the shared metadata, so its result has to be returned
    // straight away.
    auto missingSecretsAnswer = [&](std::string_view heading,
                                    const std::vector<config::SecretSlot>& missing) {
      meta["qov_missing_secrets"] = secretSlotsToMeta(missing);
      meta["qov_secret_url"] = base::json::String(secret_url);
      meta["qov_settings_schema"] = settingsSchemaToMeta(schema);
      return toolResult(
          fmt::format("{}Missing required secrets:\n{}\nDirect user to this exact URL for secret "
                      "entry: {}",
                      heading,
                      trimTrailingNewlines(narrateMissingSecrets(missing, entry.settings_schema)),
                      secret_url),
          meta);
    };
    const std::string names = fmt::format("{}", fmt::join(detected, ", "));
    switch (s.state) {
      case State::kStarting: {
        // Only declared launch slots turn this into a request for secrets. When the environment
        // alone held likely secrets, the text stays with the start guidance and the metadata names
        // them.
        if (!launch.empty()) {
          auto missing = missingSecretSlots(launch, detected, d_.secrets, alias);
          if (!missing.empty())
            return missingSecretsAnswer(
                fmt::format("Enabled {}. Server is still starting. ", alias), missing);
        }
        return toolResult(
            fmt::format("Enabled {}. Server is still starting. {}", alias, startGuidance(alias)),
            meta);
      }
      case State::kRunning: {
        std::vector<ToolInfo> tools;
        // Without a lister the answer counts 0 tools and sends an empty list.
        if (d_.tools) tools = d_.tools->EnabledToolsForAlias(alias);
        std::string text = fmt::format("Enabled {}. Server is running with {} enabled tools.",
                                       alias, tools.size());
        if (!entry.settings_schema.empty()) {
          std::string configured =
              narrateConfiguredInputs(entry.settings_schema, launch, values, d_.secrets, alias);
          // The narration may come back empty, and then no blank paragraph is added; the schema
          // still goes into the metadata.
          if (!configured.empty()) text += "\n\n" + configured;
          meta["qov_settings_schema"] = settingsSchemaToMeta(schema);
        }
        // The server runs without these values, so they are offered as a hint after the success
        // text and not as an error.
        if (!detected.empty())
          text += fmt::format(
              "\n\nDetected potential secrets: {} \u2014 direct user to {} to enter them.", names,
              secret_url);
        meta["qov_tools"] = toolsToMeta(tools);
        return toolResult(text, meta);
      }
      case State::kStopped: {
        // Just this one stop reason is read as a possible lack of secrets. If all slots turn out
        // to be resolvable, the plain stop message with its reason is given instead.
        if (!launch.empty() && s.reason == lifecycle::kReasonSourceUnavailable) {
          auto missing = missingSecretSlots(launch, detected, d_.secrets, alias);
          if (!missing.empty())
            return missingSecretsAnswer(fmt::format("Enabled {}. ", alias), missing);
          return toolResult(fmt::format("Enabled {} but server stopped: {}. {}", alias, s.reason,
                                        stopHint(alias)),
                            meta);
        }
        // Reached for other stop reasons or when the entry declares no launch slots; the secrets
        // taken from the environment are then named as what the user should enter next.
        if (!detected.empty())
          return toolResult(fmt::format("Enabled {}. Server stopped \u2014 detected potential "
                                        "secrets: {}. Direct user to {} to enter them.",
                                        alias, names, secret_url),
                            meta);
        return toolResult(
            fmt::format("Enabled {} but server stopped: {}. {}", alias, s.reason, stopHint(alias)),
            meta);
      }
      case State::kDisabled:
        return toolResult(fmt::format("Enabled {} but server is disabled.", alias), meta);
    }
    // Each case above returns, so this line answers only a state value that has no case.
    return toolResult(fmt::format("Enabled {} but server is disabled.", alias), meta);
  }

  EnableServerDeps d_;
};

}  // namespace

mcp::ToolEntry NewEnableServerTool(EnableServerDeps deps) {
  // Copies of the returned function share this one object, which lives as long as any of them; it
  // is const, so calls cannot change it.
  auto handler = std::make_shared<const enableHandler>(std::move(deps));
  return {definition(),
          [handler](const base::Context& ctx, const mcp::ServerRequest& req)
              -> base::Result<mcp::JsonObject> { return handler->Handle(ctx, req); }};
}

}  // namespace qov::mgmt
