/*
 * Serves one tool call by decoding it into configureParams, checking it, building a ConfigPatch
 * and passing that to the configurer's Configure. Checks come before that call, so a refusal
 * leaves the entry unwritten. A re-pin takes a longer path: the version is resolved first, and
 * repinInputGate may end the call with a list of what is still needed. Secret-looking environment
 * values leave the patch just before the write. The handler keeps its dependencies and nothing
 * else between calls, so the configuration and catalog are consulted anew each time.
 */
#include "mgmt/configure_server.h"

#include <fmt/format.h>

#include "base/format.h"
#include "mgmt/input_checks.h"
#include "mgmt/json_values.h"
#include "mgmt/results.h"
#include "mgmt/secret_checks.h"
#include "mgmt/settings_presentation.h"
#include "registry/version.h"

namespace qov::mgmt {

using base::Error;
using detail::Json;

namespace {

// The writer nests by call order, so prop may run only while the "properties" object is open. Just
// "name" is listed as required, which lets a call carry no more than what it changes.
mcp::JsonObject definition() {
  base::json::Writer s;
  auto prop = [&s](std::string_view name, std::string_view type, std::string_view description) {
    s.Key(name).BeginObject().Member("type", type).Member("description", description).EndObject();
  };
  s.BeginObject().Member("type", "object").Key("properties").BeginObject();
  prop("name", "string", "Server alias");
  prop("inputs", "object",
       "Deep merge-patch for [servers.<alias>.inputs] \u2014 nested per-input value / variables "
       "structure");
  prop("remote", "object",
       "Deep merge-patch for [servers.<alias>.remote] \u2014 carries variables for "
       "remote-transport templating");
  prop("env", "object",
       "Merge-patch for environment variables: provided keys are set, null deletes");
  s.Key("args")
      .BeginObject()
      .Member("type", "array")
      .Key("items")
      .BeginObject()
      .Member("type", "string")
      .EndObject()
      .Member("description", "Full replacement for command-line arguments (custom servers only)")
      .EndObject();
  // The type is a pair because null has its own meaning here: it clears the override, while
  // leaving the key out keeps it.
  s.Key("tools")
      .BeginObject()
      .Key("type")
      .BeginArray()
      .String("object")
      .String("null")
      .EndArray()
      .Member("description",
              "Full replacement for tool visibility config (default \u2208 {enabled,disabled}, "
              "enabled and disabled override arrays). Set to null to clear.")
      .EndObject();
  prop("version", "string",
       "Re-pin a registry-sourced server to a new version (an exact pin like \"1.2.0\" or a "
       "semver range like \"^1.2.0\"). Use the version reported in qov__status update_available "
       "to apply an advertised update. Triggers a restart onto the new version. Registry-sourced "
       "servers only.");
  // The first EndObject closes "properties" and the last one closes the schema, so "required"
  // lands beside the properties and not among them.
  s.EndObject().Key("required").BeginArray().String("name").EndArray().EndObject();
  mcp::JsonObject tool;
  tool.SetString("name", kConfigureServerToolName)
      .SetString("description",
                 "Update inputs, environment variables, arguments, tool filtering, or the pinned "
                 "version for a server. Deep-merge semantics on the nested inputs tree: omitted "
                 "keys are left unchanged, null values delete keys. To apply an available update, "
                 "pass version with the new value. Changes that affect execution trigger a server "
                 "restart.")
      .Set("inputSchema", s.Take());
  return tool;
}

// The optionals keep an absent key apart from an empty value: without "args" the list stays as it
// is, while "args":[] replaces it with an empty one.
struct configureParams {
  std::string name;
  base::json::RawJson inputs, remote;  // JSON objects, or empty
  std::optional<Json> env;             // an object of any values
  std::optional<config::TextList> args;
  std::optional<base::json::RawJson> tools;  // the raw value when the key is present
  std::optional<std::string> version;
};

// Stops at the first member of the wrong type, so the error names one problem even when there are
// several.
base::Result<configureParams> decodeParams(std::string_view params) {
  auto args = detail::DecodeArguments(params);
  if (!args) return base::Fail(args.error());
  configureParams p;
  auto name = detail::StringMember(*args, "name");
  if (!name) return base::Fail(name.error());
  p.name = std::move(*name);
  // The pairs hold pointers into p, so both members go through the same check. An absent one
  // leaves its text empty, which later steps read as nothing given.
  for (auto [key, target] : {std::pair{"inputs", &p.inputs}, std::pair{"remote", &p.remote}}) {
    auto v = detail::OptionalMember(*args, key, Json::value_t::object);
    if (!v) return base::Fail(v.error());
    if (*v) *target = detail::Dump(**v);
  }
  auto env = detail::OptionalMember(*args, "env", Json::value_t::object);
  if (!env) return base::Fail(env.error());
  if (*env) p.env = **env;
  auto list = detail::OptionalMember(*args, "args", Json::value_t::array);
  if (!list) return base::Fail(list.error());
  if (*list) {
    config::TextList out;
    for (const Json& item : **list) {
      // Elements are not converted: [1] fails with "got an element of type number" and the whole
      // call is refused.
      if (!item.is_string())
        return base::Fail(base::Errorf(
            "args: expected an array of strings, got an element of type {}", item.type_name()));
      out.push_back(item.get<std::string>());
    }
    p.args = std::move(out);
  }
  // Looked up directly because null must survive here. {"tools":null} stores the text "null",
  // which can later clear the override, while a missing key leaves the optional unset.
  if (auto it = args->find("tools"); it != args->end()) p.tools = detail::Dump(*it);
  auto version = detail::OptionalMember(*args, "version", Json::value_t::string);
  if (!version) return base::Fail(version.error());
  if (*version) p.version = (*version)->get<std::string>();
  return p;
}

// An environment value as the entry keeps it; null deletes the variable.
std::string envText(const Json& value) {
  // A null and an empty string both become "", so after this point the two can't be told apart.
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Integers go through double as well and take its short form: 8080 gives "8080", 0.5 gives "0.5"
  // and 1000000 gives "1e+06".
  if (value.is_number()) return base::FormatFloat(value.get<double>());
  return detail::PlainText(value);
}

std::string notFound(std::string_view alias) {
  return fmt::format("server {} not found in config \u2014 add it first with qov__add_server",
                     base::Quote(alias));
}

// Picks the sentence by the kind of error, not by its text. Errors that match none of the known
// kinds fall through to the last line with their own message.
std::string versionRepinToolError(std::string_view alias, std::string_view version,
                                  const Error& err) {
  if (base::Is(err, kErrVersionEmpty) || base::Is(err, kErrVersionInvalid))
    return fmt::format(
        "invalid version {}: must be a semver constraint (an exact pin like \"2025.1\" or a range "
        "like \"^2025.1\")",
        base::Quote(version));
  if (base::Is(err, kErrServerNotFound)) return notFound(alias);
  if (base::Is(err, kErrVersionNotRegistry))
    return fmt::format(
        "cannot set version on custom server {} \u2014 version applies only to registry-sourced "
        "servers",
        base::Quote(alias));
  // This means the catalog could not answer, so a retry can help. kErrSourceUnavailable below
  // means it has no such version, and the text says so without suggesting a retry.
  if (base::Is(err, kErrSchemaUnavailable))
    return fmt::format(
        "catalog unavailable: cannot resolve a version for {}; retry when the "
        "catalog is reachable",
        alias);
  if (base::Is(err, registry::kErrSourceUnavailable))
    return fmt::format("version {} not found for {} in the catalog", base::Quote(version), alias);
  // The typed error carries both versions, for example "requires QOV 2099.1 (running 2026.3)".
  if (const auto* min = base::As<registry::MinVersionError>(err))
    return fmt::format("incompatible: {} {} requires QOV {} (running {})", alias, version,
                       min->required, min->running);
  return "catalog lookup failed: " + err.Message();
}

// The entry's inputs as the raw objects a request sends.
Json configInputsToRaw(const config::Server& entry) {
  Json out = Json::object();
  // An entry without inputs gives {} and not null, so the merge and the required-input check get
  // an object either way.
  if (!entry.inputs) return out;
  for (const auto& [name, input] : *entry.inputs) {
    Json item = Json::object();
    // Value and variables are written only when set, so the check can tell an unset value from one
    // that is present.
    if (input.value) item["value"] = *input.value;
    if (input.variables) {
      Json vars = Json::object();
      for (const auto& [var, value] : *input.variables) vars[var] = config::CoerceToString(value);
      item["variables"] = std::move(vars);
    }
    out[name] = std::move(item);
  }
  return out;
}

// Both sides' keys, the given side winning; "variables" merged key by key the same way.
Json mergeRawEntry(Json base, const Json& given) {
  // Works on its own copy of base. With base {"value":"a","variables":{"X":"1"}} and given
  // {"variables":{"Y":"2"}}, the result keeps the value and holds both X and Y. If either side's
  // "variables" is not an object, the given one replaces it whole.
  for (const auto& [key, value] : given.items()) {
    if (key == "variables" && value.is_object() && base.contains(key) && base[key].is_object()) {
      for (const auto& [var, v] : value.items()) base[key][var] = v;
      continue;
    }
    base[key] = value;
  }
  return base;
}

// Merges per input name and leaves the members of an input to mergeRawEntry.
// {"REGION":{"value":"eu"}} over a REGION that has variables keeps those variables; a given value
// that is not an object replaces the input whole.
Json mergeRawInputs(Json base, const Json& given) {
  if (!given.is_object()) return base;
  for (const auto& [key, value] : given.items()) {
    if (value.is_object() && base.contains(key) && base[key].is_object())
      base[key] = mergeRawEntry(base[key], value);
    else
      base[key] = value;
  }
  return base;
}

class configureHandler {
 public:
  explicit configureHandler(ConfigureServerDeps deps) : d_(std::move(deps)) {}

  // Refusals are returned as tool results with a text for the caller. p and alias refer into
  // decoded, so decoded has to stay in place until the method returns.
  mcp::JsonObject Handle(const base::Context& ctx, const mcp::ServerRequest& req) const {
    base::Result<configureParams> decoded = decodeParams(req.params);
    if (!decoded) return toolError("invalid parameters: " + decoded.error().Message());
    configureParams& p = *decoded;
    const std::string& alias = p.name;
    // A missing name decodes to an empty one, so this test covers both cases.
    if (alias.empty()) return toolError("name is required");
    if (p.env)
      if (auto refusal = validateEnvAny(detail::Dump(*p.env))) return *refusal;

    std::optional<VersionRepin> repin;
    std::string pin_text;
    if (p.version) {
      // Runs ahead of the other configuration and catalog lookups, so a bad version is reported
      // before unknown inputs or a bad tools value.
      auto checked =
          ValidateVersionRepin(ctx, alias, *p.version, d_.config.get(), d_.catalog.get());
      if (!checked) return toolError(versionRepinToolError(alias, *p.version, checked.error()));
      repin = std::move(*checked);
      // Shows the version as requested, not as resolved: "^2" reads "Pinned weather to version
      // ^2." Catalog warnings follow, joined by "; ".
      pin_text = fmt::format("Pinned {} to version {}.", alias, *p.version);
      if (!repin->warnings.empty())
        pin_text += fmt::format(" {}", fmt::join(repin->warnings, "; "));
    }

    // configured points into this snapshot, so the shared pointer must be held as long as
    // configured is used. A null configured is not refused here; Configure reports an unknown
    // alias itself.
    std::shared_ptr<const config::Config> current = d_.config ? d_.config->Current() : nullptr;
    const config::Server* configured = nullptr;
    if (current && current->servers)
      if (auto it = current->servers->find(alias); it != current->servers->end())
        configured = &it->second;
    // Stays empty for a custom server, which has no source, and when the lookup fails. Input names
    // then go unchecked instead of blocking the change.
    std::vector<registry::SettingsField> schema;
    if (d_.config && d_.catalog && configured && !configured->source.empty())
      if (auto latest = d_.catalog->GetEntry(ctx, configured->source, "", configured->registry))
        schema = latest->settings_schema;
    // The lookup above does not pass the pinned version, so a re-pin can bring along an input that
    // the currently pinned version lacks.
    if (!schema.empty()) {
      auto unknown = ValidateKnownInputs(schema, p.inputs, p.remote);
      if (!unknown.empty()) return toolError(formatUnknownInputKeysError(alias, unknown));
    }

    // Unset optionals are copied as unset, so the patch still says which parts the call did not
    // mention.
    ConfigPatch patch;
    patch.inputs = p.inputs;
    patch.remote = p.remote;
    patch.version = p.version;
    patch.args = p.args;
    if (p.env) {
      config::TextMap env;
      for (const auto& [key, value] : p.env->items()) env[key] = envText(value);
      patch.env = std::move(env);
    }
    if (p.tools) {
      // Parsed before the gate and the write, so a default such as "hidden" is refused while the
      // entry is still untouched.
      auto tools = ParseToolsPatch(*p.tools);
      if (!tools) return toolError(tools.error().Message());
      patch.tools = std::move(*tools);
    }

    // Comes after the parameter checks, so the caller is asked for missing inputs only once the
    // rest of the call is acceptable. The answer is not an error, but it ends the call before
    // Configure.
    if (repin && d_.config)
      if (auto answer = repinInputGate(ctx, alias, configured, *repin, p)) return *answer;

    std::vector<std::string> detected;
    // Empty values are deletions and are kept out of the detection. {"API_TOKEN":null} therefore
    // still removes the variable instead of turning its name into a secret.
    if (patch.env) {
      config::TextMap valued;
      for (const auto& [key, value] : *patch.env)
        if (!value.empty()) valued[key] = value;
      detected = DetectSecretKeys(valued);
      // Must happen before Configure: the value is dropped here, and just the name travels on in
      // patch.secrets.
      for (const std::string& key : detected) patch.env->erase(key);
      if (!detected.empty()) patch.secrets = detected;
    }

    // Tested this late so that the refusals above work without a configurer too.
    if (!d_.configurer) return toolError("config write failed: server manager not wired");
    base::Result<ConfigureResult> written = d_.configurer->Configure(ctx, alias, patch);
    if (!written) return toolError(mapConfigureError(alias, written.error()));

    // The schema shown comes from the entry as written, so it reflects this call's values. The
    // write is already done, so a failed lookup does not fail the call; the schema fetched earlier
    // is shown instead.
    std::vector<registry::SettingsField> overlaid;
    if (d_.catalog && !written->entry.source.empty())
      if (auto latest =
              d_.catalog->GetEntry(ctx, written->entry.source, "", written->entry.registry))
        overlaid = enrichSettingsSchema(ctx, d_.config.get(), d_.stored.get(), &*latest, alias,
                                        &written->entry);
    if (overlaid.empty()) overlaid = std::move(schema);
    return formatConfigureResponse(alias, detected, pin_text, overlaid);
  }

 private:
  // Validation messages go out unchanged, since they already describe the faulty value. The
  // catalog case differs from the re-pin one: here the catalog was needed to tell secret inputs
  // from plain ones.
  static std::string mapConfigureError(std::string_view alias, const Error& err) {
    if (base::Is(err, kErrServerNotFound)) return notFound(alias);
    if (base::Is(err, kErrValidation)) return err.Message();
    if (base::Is(err, kErrSchemaUnavailable))
      return fmt::format(
          "catalog unavailable: cannot determine which inputs are secret for server {}; retry "
          "when the catalog is reachable",
          alias);
    return "config write failed: " + err.Message();
  }

  // While the new version lacks inputs or secrets, nothing is written and the answer says
  // what is missing.
  std::optional<mcp::JsonObject> repinInputGate(const base::Context& ctx, const std::string& alias,
                                                const config::Server* configured,
                                                const VersionRepin& repin,
                                                const configureParams& p) const {
    const Json given_inputs = detail::ParseObject(p.inputs);
    const Json given_remote = detail::ParseObject(p.remote);
    // The check has to see the inputs as they would be after the write, so the entry's values come
    // first and the given ones go on top. A REGION configured earlier thus need not be sent again.
    Json inputs = configured ? configInputsToRaw(*configured) : Json::object();
    if (given_inputs.is_object()) inputs = mergeRawInputs(std::move(inputs), given_inputs);
    Json remote = given_remote.is_object() ? given_remote : Json::object();
    // Only the variables of the configured remote are carried into the check. Given members win
    // over them, and with no given remote they are used alone.
    if (configured && configured->remote && configured->remote->variables &&
        !configured->remote->variables->empty()) {
      Json vars = Json::object();
      for (const auto& [name, value] : *configured->remote->variables)
        vars[name] = config::CoerceToString(value);
      Json base = Json::object();
      base["variables"] = std::move(vars);
      remote = given_remote.is_object() && !given_remote.empty()
                   ? mergeRawEntry(std::move(base), given_remote)
                   : std::move(base);
    }
    // Checked against the schema of the version being moved to, not of the one now pinned.
    const auto missing = ValidateRequiredInputs(repin.entry.settings_schema, detail::Dump(inputs),
                                                detail::Dump(remote));
    const std::vector<config::SecretSlot>& slots = repin.entry.execution.secret_slots;
    std::vector<config::SecretPath> paths;
    for (const config::SecretSlot& slot : slots) paths.push_back(slot.path);
    // A version without slots needs no secrets, whatever the checker says. The checker is called
    // only when it is set; otherwise existing slots count as missing.
    const bool secrets_missing =
        !slots.empty() && (!d_.secrets || !d_.secrets(alias, paths).empty());
    // Both conditions must hold to go on. Stored secrets don't make up for a missing input, nor
    // the other way round.
    if (missing.empty() && !secrets_missing) return std::nullopt;

    const std::string source = configured ? configured->source : "";
    const auto schema = enrichSettingsSchema(ctx, d_.config.get(), d_.stored.get(), &repin.entry,
                                             alias, configured);
    Meta meta{{"qov_server", base::json::String(alias)},
              {"qov_source", base::json::String(source)}};
    if (!schema.empty()) meta["qov_settings_schema"] = settingsSchemaToMeta(schema);
    const std::string page = buildSecretURL(d_.dashboard_url, alias);
    // Without a dashboard URL there is no page to point to, so the link and its metadata are left
    // out.
    const bool show_secrets = secrets_missing && !d_.dashboard_url.empty();
    if (show_secrets) {
      meta["qov_missing_secrets"] = secretSlotsToMeta(slots);
      meta["qov_secret_url"] = base::json::String(page);
    }
    std::string text =
        fmt::format("Updating {} to version {} needs configuration before it can start:", alias,
                    repin.entry.version);
    for (const MissingInput& m : missing) {
      // A missing variable is shown under its input as name.variable. A plain input reads like
      // "REGION (env, required): where", with the description added if there is one.
      if (!m.variable_name.empty())
        text += fmt::format("\n  {}.{} ({}, required)", m.name, m.variable_name, m.kind);
      else
        text += fmt::format("\n  {} ({}, required)", m.name, m.kind);
      if (!m.description.empty()) text += ": " + m.description;
    }
    if (show_secrets) text += "\n\nEnter required secrets at " + page;
    // Nothing of this call was stored, so the next one must repeat the version along with the
    // inputs.
    text +=
        "\n\nProvide the values and call qov__configure_server again with the version and inputs.";
    return toolResult(text, meta);
  }

  mcp::JsonObject formatConfigureResponse(
      const std::string& alias, const std::vector<std::string>& detected,
      const std::string& pin_text, const std::vector<registry::SettingsField>& schema) const {
    Meta meta{{"qov_server", base::json::String(alias)}};
    if (!schema.empty()) meta["qov_settings_schema"] = settingsSchemaToMeta(schema);
    const std::string page = buildSecretURL(d_.dashboard_url, alias);
    std::string text;
    if (!detected.empty()) {
      base::json::Writer names;
      names.BeginArray();
      for (const std::string& n : detected) names.String(n);
      names.EndArray();
      // An array of plain names such as ["API_TOKEN"]. repinInputGate fills the same key with slot
      // objects, so a reader of this key meets both shapes.
      meta["qov_missing_secrets"] = names.Take();
      meta["qov_secret_url"] = base::json::String(page);
      text = fmt::format(
          "Configured {}. Detected potential secrets: {} \u2014 direct user to {} to "
          "enter them.",
          alias, fmt::join(detected, ", "), page);
    } else {
      // Quoted so that the suggested calls can be used as they stand, as in
      // qov__status(server="mine").
      const std::string q = base::Quote(alias);
      text = fmt::format(
          "Configured {}. Check qov__status(server={}) to confirm \u2014 running means the new "
          "settings are live; if it is stopped, qov__server_logs(server={}) shows why.",
          alias, q, q);
    }
    // The pin and its warnings go first, ahead of either text above.
    if (!pin_text.empty()) text = pin_text + " " + text;
    return toolResult(text, meta);
  }

  ConfigureServerDeps d_;
};

}  // namespace

// The callback shares ownership of the handler, which therefore lives as long as the callback or a
// copy of it. Refusals also arrive as a successful Result, with the error marked inside the tool
// result.
mcp::ToolEntry NewConfigureServerTool(ConfigureServerDeps deps) {
  auto handler = std::make_shared<const configureHandler>(std::move(deps));
  return {definition(),
          [handler](const base::Context& ctx, const mcp::ServerRequest& req)
              -> base::Result<mcp::JsonObject> { return handler->Handle(ctx, req); }};
}

}  // namespace qov::mgmt
