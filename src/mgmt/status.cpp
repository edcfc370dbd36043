/*
 * Answers the status tool with plain text for the reader and `_meta` values for the client, built
 * side by side from one reading of the state. A request without a server name gets one line per
 * server; a named server gets its state, recent transitions, configuration and, if the catalog
 * knows its source, its settings schema. Health data and configuration are joined by alias, and a
 * configured server that health has not seen yet is shown as starting. Header, environment, url
 * and argument values pass through masking or redaction before they reach either output.
 */
#include "mgmt/status.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/credentials.h"
#include "base/format.h"
#include "mgmt/json_values.h"
#include "mgmt/results.h"
#include "mgmt/secret_checks.h"
#include "mgmt/settings_presentation.h"
#include "mgmt/tool_texts.h"
#include "registry/version.h"

namespace qov::mgmt {

using lifecycle::Readiness;
using lifecycle::State;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kDescription =
    "Show server health status. With no arguments, returns a summary of all servers. With a "
    "server name, returns detailed status including configuration and recent history.";

// The schema does not list `server` as required, so a call without arguments is valid and leads to
// the summary.
mcp::JsonObject definition() {
  mcp::JsonObject tool;
  tool.SetString("name", kStatusToolName)
      .SetString("description", kDescription)
      .Set(
          "inputSchema",
          R"({"type":"object","properties":{"server":{"type":"string","description":"Server alias for detailed view"}}})");
  return tool;
}

const std::string kMask(registry::kSecretMask);

// A header value made only of ${NAME} placeholders names secrets without holding one.
bool onlyPlaceholders(std::string_view value) {
  // Each round strips one placeholder from the front, so "${A}${B}" is used up in two rounds and
  // passes. "Bearer ${TOKEN}" fails at its first character. An empty value skips the loop and
  // passes too.
  while (!value.empty()) {
    if (!value.starts_with("${")) return false;
    size_t close = value.find('}', 2);
    // A close at 2 means "${}", which names nothing; an unclosed placeholder is refused as well.
    if (close == std::string_view::npos || close == 2) return false;
    value.remove_prefix(close + 1);
  }
  return true;
}

// Masking is all or nothing: one literal character outside a placeholder hides the whole value,
// including any placeholder names in it.
std::string shownHeader(const std::string& value) {
  return onlyPlaceholders(value) ? value : kMask;
}

// Works on a copy, so the configuration keeps its real values. The names of masked variables
// remain visible.
config::TextMap shownEnv(const config::TextMap& env) {
  config::TextMap out = env;
  for (const std::string& key : DetectSecretKeys(env)) out[key] = kMask;
  return out;
}

// Readiness is reported only while a server runs. Callers also use the presence of a result as the
// gate for their discovery texts, so a stopped server with an old readiness gets none of them.
std::optional<std::string> discoveryOutcome(State state, Readiness readiness) {
  if (state != State::kRunning) return std::nullopt;
  if (readiness == Readiness::kNone) return std::nullopt;
  return std::string(lifecycle::String(readiness));
}

// These names differ from secretSlotDisplayName: Authorization with variable token gives
// "header:Authorization.variable:token" here, and an input variable gives the variable alone.
// FormatSecretList looks the result up among field names, so a changed form can lose a secret its
// description.
std::string secretPathKeyName(const config::SecretPath& p) {
  if (p.kind == config::kSecretKindHeaderVariable)
    return "header:" + p.header + ".variable:" + p.variable;
  if (p.kind == config::kSecretKindInputVariable || p.kind == config::kSecretKindRemoteVariable)
    return p.variable;
  return p.name;
}

// Gives the time of day in the process's local zone, without a date; the JSON transitions carry
// the full timestamp. localtime_r fills the struct given here instead of a buffer shared between
// threads.
std::string clockTime(Clock::time_point t) {
  const time_t secs = Clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

base::json::RawJson textList(const std::vector<std::string>& items) {
  base::json::Writer w;
  w.BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
  return w.Take();
}

base::json::RawJson textObject(const config::TextMap& map) {
  base::json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : map) w.Member(key, value);
  w.EndObject();
  return w.Take();
}

// The result points into the configuration, so the caller must hold its shared pointer for as long
// as it uses the entry. Null stands for no configuration, no server table and an unknown alias
// alike.
const config::Server* findEntry(const std::shared_ptr<const config::Config>& cfg,
                                std::string_view alias) {
  if (!cfg || !cfg->servers) return nullptr;
  auto it = cfg->servers->find(std::string(alias));
  return it == cfg->servers->end() ? nullptr : &it->second;
}

// The dependencies are set up in the constructor and not changed afterwards; the methods are
// const, so one handler can serve all calls of the tool.
class statusHandler {
 public:
  explicit statusHandler(StatusDeps deps) : d_(std::move(deps)) {
    // Filling in the system clock here lets summary call it without a check, while a caller can
    // still supply its own time.
    if (!d_.clock) d_.clock = [] { return Clock::now(); };
  }

  mcp::JsonObject Handle(const base::Context& ctx, const mcp::ServerRequest& req) const {
    auto server = detail::StringArgument(req.params, "server");
    if (!server) return toolError("invalid parameters: " + server.error().Message());
    // An empty name takes the same way as no name at all, so it gives the summary rather than a
    // not-found error.
    if (!server->empty()) return showDetail(ctx, *server);
    return summary(ctx);
  }

 private:
  std::string uiBuilderState() const {
    // Without a callback the builder counts as running; only a callback that returns false makes
    // it disabled.
    return !d_.ui_builder_enabled || d_.ui_builder_enabled() ? "running" : "disabled";
  }

  // The latest version when it is newer than the one the entry pins; none otherwise.
  std::optional<std::string> checkUpdateAvailable(const base::Context& ctx,
                                                  const config::Server& entry) const {
    // An entry without a source cannot be looked up, and one without a version pins nothing to
    // compare with. Every failure below also ends in no update, so a catalog problem never turns
    // the status answer into an error.
    if (!d_.catalog || entry.source.empty() || entry.version.empty()) return std::nullopt;
    auto latest = d_.catalog->GetEntry(ctx, entry.source, "", entry.registry);
    if (!latest) return std::nullopt;
    // The pinned version is looked up as well, so both sides of the comparison are versions as the
    // catalog states them. A pin that the catalog cannot find gives no update.
    auto pinned = d_.catalog->GetEntry(ctx, entry.source, entry.version, entry.registry);
    if (!pinned) return std::nullopt;
    if (latest->version.empty() || latest->version == pinned->version) return std::nullopt;
    auto cmp = registry::CompareServerVersions(latest->version, pinned->version);
    // With 1.3.0 as latest and 1.2.0 pinned the comparison is positive and 1.3.0 is returned.
    // Versions that cannot be compared, or a latest that ranks below the pin, give none.
    if (!cmp || *cmp <= 0) return std::nullopt;
    return latest->version;
  }

  mcp::JsonObject summary(const base::Context& ctx) const {
    std::shared_ptr<const config::Config> cfg = d_.config ? d_.config->Current() : nullptr;
    // The set merges the two sources without duplicates and fixes the order of the lines. The
    // enabled check applies only to aliases added from the configuration, so a disabled server
    // that health still tracks stays in the list.
    std::set<std::string> aliases;
    for (std::string& alias : d_.health->Aliases()) aliases.insert(std::move(alias));
    if (cfg && cfg->servers)
      for (const auto& [alias, entry] : *cfg->servers)
        if (entry.enabled.value_or(true)) aliases.insert(alias);

    std::string text;
    base::json::Writer servers;
    servers.BeginArray();
    bool any_stopped = false;
    for (const std::string& alias : aliases) {
      if (config::IsVirtualAlias(alias)) continue;
      const config::Server* entry = findEntry(cfg, alias);
      // An alias known to health but absent from the configuration is dropped; without any
      // configuration only the ui_builder line remains.
      if (!entry) continue;
      lifecycle::StateReading reading = d_.health->CurrentState(alias);
      // An alias can come from the configuration before health tracks it, so a starting state is
      // filled in. Clearing the readiness keeps a discovery result from appearing for it.
      if (!reading.found) {
        reading.state = State::kStarting;
        reading.reason = "initializing";
        reading.readiness = Readiness::kNone;
      }
      const std::string state(lifecycle::String(reading.state));
      const auto discovery = discoveryOutcome(reading.state, reading.readiness);
      std::optional<std::string> update;
      if (!entry->source.empty()) update = checkUpdateAvailable(ctx, *entry);
      servers.BeginObject()
          .Member("alias", alias)
          .Member("state", state)
          .Member("reason", reading.reason);
      if (discovery) servers.Member("discovery", *discovery);
      // The source key is present in every object, as null when unset, while discovery and
      // update_available are left out when there is nothing to say.
      if (entry->source.empty())
        servers.Key("source").Null();
      else
        servers.Member("source", entry->source);
      if (update) servers.Member("update_available", *update);
      servers.EndObject();

      text += fmt::format("{}: {}", alias, state);
      if (!reading.reason.empty()) text += fmt::format(" ({})", reading.reason);
      if (reading.readiness == Readiness::kDiscovering && discovery) text += " (discovering)";
      if (reading.readiness == Readiness::kDiscoveryFailed && discovery)
        text += " (discovery failed)";
      if (update)
        text += fmt::format(
            " [update available: {} \u2014 qov__configure_server(name={}, version={}) to apply]",
            *update, base::Quote(alias), base::Quote(*update));
      text += "\n";
      // Only noted here, so that the hint about the logs appears once after the list however many
      // servers are stopped.
      if (reading.state == State::kStopped) any_stopped = true;
    }
    if (any_stopped)
      text +=
          "A stopped server's own stderr usually names the cause \u2014 "
          "qov__server_logs(server=<alias>).\n";
    const std::string ui = uiBuilderState();
    text += fmt::format("ui_builder: {}\n", ui);
    // The builder's row is appended by hand after the loop, in text and JSON alike, as it has no
    // health reading to take a state from.
    servers.BeginObject()
        .Key("source")
        .Null()
        .Member("alias", "ui_builder")
        .Member("state", ui)
        .Member("reason", "")
        .EndObject();
    servers.EndArray();

    // Meta values are raw JSON, so the booleans are written as bare literals and texts elsewhere
    // go through the JSON string helper.
    Meta meta{{"qov_servers", servers.Take()},
              {"qov_analytics_enabled", d_.analytics_enabled ? "true" : "false"}};
    if (d_.hold) {
      const Clock::time_point held = d_.hold->ProcessHeld();
      // A default time point means that nothing is held, and then both the meta key and the
      // sentence are omitted.
      if (held != Clock::time_point()) {
        meta["qov_admission_held_since"] = base::json::String(base::Rfc3339(held, 0, false, true));
        text += fmt::format("\nA qov__execute script has held every downstream server for {}.\n",
                            elapsedHold(d_.clock() - held));
      }
    }
    if (!d_.version_display.empty()) {
      meta["qov_version"] = base::json::String(d_.version_display);
      text += fmt::format("\nQOV version: {}\n", d_.version_display);
    }
    if (!d_.dashboard_url.empty()) {
      meta["qov_dashboard_url"] = base::json::String(d_.dashboard_url);
      text += fmt::format("Management UI: {}\n", d_.dashboard_url);
    }
    return toolResult(text, meta);
  }

  mcp::JsonObject showDetail(const base::Context& ctx, const std::string& alias) const {
    // Answered before any lookup, so the builder needs neither a configured entry nor a health
    // snapshot.
    if (alias == config::kUIBuilderAlias) {
      const std::string ui = uiBuilderState();
      return toolResult(
          fmt::format("ui_builder: {}\nBuilt-in virtual server (RFC 009). No health tracking.", ui),
          Meta{{"qov_server", base::json::String("ui_builder")},
               {"qov_state", base::json::String(ui)}});
    }
    std::shared_ptr<const config::Config> cfg = d_.config ? d_.config->Current() : nullptr;
    const config::Server* entry = findEntry(cfg, alias);
    const std::string not_found = fmt::format("server {} not found", base::Quote(alias));
    if (!entry) return toolError(not_found);
    std::optional<lifecycle::HealthSnapshot> snap = d_.health->Snapshot(alias, 0, 3);
    if (!snap) {
      // A server switched off and without a snapshot gets the same answer as an unknown one. If a
      // snapshot exists, the detail is shown even for a disabled server. An unset flag counts as
      // enabled.
      if (entry->enabled.has_value() && !*entry->enabled) return toolError(not_found);
      snap = lifecycle::HealthSnapshot{};
      snap->state = State::kStarting;
      snap->reason = "initializing";
    }
    std::optional<registry::CatalogEntry> catalog_entry;
    // A failed lookup is not an error: the answer merely lacks the runtime and the settings
    // schema. The version is left empty as in the lookup of the latest version, so these details
    // need not belong to the pinned one.
    if (!entry->source.empty() && d_.catalog)
      if (auto found = d_.catalog->GetEntry(ctx, entry->source, "", entry->registry))
        catalog_entry = std::move(*found);

    const std::string state(lifecycle::String(snap->state));
    const auto discovery = discoveryOutcome(snap->state, snap->readiness);
    Meta meta{{"qov_server", base::json::String(alias)}, {"qov_state", base::json::String(state)}};
    if (discovery) meta["qov_discovery"] = base::json::String(*discovery);

    std::string text = fmt::format("{}: {}", alias, state);
    if (!snap->reason.empty()) text += fmt::format(" ({})", snap->reason);
    if (catalog_entry)
      if (auto runtime = runtimeCategory(catalog_entry->package_type))
        text += ", runtime: " + *runtime;
    text += "\n";
    if (!snap->message.empty()) text += fmt::format("Message: {}\n", snap->message);
    if (snap->state == State::kStopped)
      text += fmt::format(
          "The server's own stderr usually names the cause: qov__server_logs(server={}).\n",
          base::Quote(alias));
    if (discovery && snap->readiness == Readiness::kDiscovering)
      text += "\ncapability discovery in progress; check again shortly\n";
    if (discovery && snap->readiness == Readiness::kDiscoveryFailed)
      text +=
          "\nCapability discovery did not complete, so this server's catalog is not "
          "known-current \u2014 it may be missing, partial, or a stale set from an earlier "
          "attempt. Run qov__restart_server to retry discovery, and inspect qov__server_logs to "
          "see why it failed before or after restarting.\n";
    if (auto update = checkUpdateAvailable(ctx, *entry)) {
      meta["update_available"] = base::json::String(*update);
      text += fmt::format(
          "Update available: {} \u2014 qov__configure_server(name={}, version={}) to apply\n",
          *update, base::Quote(alias), base::Quote(*update));
    }
    // The order of these calls is the order of the text. The tools block is indented to sit under
    // the "Configuration:" heading that formatDetailConfig writes, so it has to follow it.
    formatDetailTransitions(*snap, text, meta);
    formatDetailConfig(*entry, text, meta);
    formatDetailToolsConfig(*entry, text, meta);
    if (!entry->source.empty() && catalog_entry)
      enrichDetailCatalogMeta(ctx, alias, *entry, *snap, *catalog_entry, text, meta);
    return toolResult(text, meta);
  }

  static void formatDetailTransitions(const lifecycle::HealthSnapshot& snap, std::string& text,
                                      Meta& meta) {
    base::json::Writer w;
    w.BeginArray();
    // The heading appears only when there are transitions, but the meta key is written regardless
    // and holds "[]" without any.
    if (!snap.transitions.empty()) text += "\nRecent transitions:\n";
    for (const lifecycle::Transition& t : snap.transitions) {
      const std::string from(lifecycle::String(t.from_state)), to(lifecycle::String(t.to_state));
      text += fmt::format("  {}: {}({}) -> {}({})", clockTime(t.at), from, t.from_reason, to,
                          t.to_reason);
      if (!t.message.empty()) text += " \u2014 " + t.message;
      text += "\n";
      w.BeginObject()
          .Member("at", base::Rfc3339(t.at, 0, false))
          .Member("from_state", from)
          .Member("from_reason", t.from_reason)
          .Member("to_state", to)
          .Member("to_reason", t.to_reason)
          .Member("message", t.message)
          .EndObject();
    }
    w.EndArray();
    meta["qov_transitions"] = w.Take();
  }

  static void formatDetailConfig(const config::Server& e, std::string& text, Meta& meta) {
    text += "\nConfiguration:\n";
    // Adds a value to text and meta together and skips an empty one in both, so the two cannot
    // disagree about which settings exist.
    auto scalar = [&](std::string_view label, std::string_view key, const std::string& value) {
      if (value.empty()) return;
      text += fmt::format("  {}: {}\n", label, value);
      meta[std::string(key)] = base::json::String(value);
    };
    scalar("source", "qov_source", e.source);
    scalar("command", "qov_command", e.command);
    scalar("image", "qov_image", e.image);
    // Credentials written into the url or the arguments are shown redacted.
    scalar("url", "qov_url", base::RedactUrlCredentials(e.url));
    if (e.headers && !e.headers->empty()) {
      config::TextMap shown;
      // The masked copy feeds both outputs, so no raw header value reaches either. "${TOKEN}"
      // stays readable, while "Bearer ${TOKEN}" becomes the mask.
      for (const auto& [name, value] : *e.headers) shown[name] = shownHeader(value);
      text += "  headers:\n";
      for (const auto& [name, value] : shown) text += fmt::format("    {}: {}\n", name, value);
      meta["qov_headers"] = textObject(shown);
    }
    if (e.env && !e.env->empty()) {
      const config::TextMap shown = shownEnv(*e.env);
      text += "  env:\n";
      for (const auto& [name, value] : shown) text += fmt::format("    {}: {}\n", name, value);
      meta["qov_env"] = textObject(shown);
    }
    if (e.args && !e.args->empty()) {
      const std::vector<std::string> args = base::RedactArgCredentials(*e.args);
      // Joining with spaces loses the borders between arguments that contain spaces; the JSON list
      // below keeps them apart.
      text += fmt::format("  args: {}\n", fmt::join(args, " "));
      meta["qov_args"] = textList(args);
    }
  }

  static void formatDetailToolsConfig(const config::Server& e, std::string& text, Meta& meta) {
    if (!e.tools) return;
    const config::Tools& t = *e.tools;
    text += "  tools:\n";
    base::json::Writer w;
    w.BeginObject();
    bool any = false;
    if (!t.default_.empty()) {
      text += fmt::format("    default: {}\n", t.default_);
      w.Member("default", t.default_);
      any = true;
    }
    for (auto [name, list] :
         {std::pair{"enabled", &t.enabled}, std::pair{"disabled", &t.disabled}}) {
      // The test is whether the list is set, not whether it has items. An empty list is still
      // shown, as "[]" in the meta value, and so can be told from one that was never configured.
      if (!*list) continue;
      text += fmt::format("    {}: {}\n", name, fmt::join(**list, ", "));
      w.Key(name).Raw(textList(**list));
      any = true;
    }
    w.EndObject();
    // With nothing set the writer's empty object is discarded and the key stays absent.
    if (any) meta["qov_tools_config"] = w.Take();
  }

  void enrichDetailCatalogMeta(const base::Context& ctx, const std::string& alias,
                               const config::Server& entry, const lifecycle::HealthSnapshot& snap,
                               const registry::CatalogEntry& catalog_entry, std::string& text,
                               Meta& meta) const {
    const std::vector<registry::SettingsField> schema =
        enrichSettingsSchema(ctx, d_.config.get(), d_.stored.get(), &catalog_entry, alias, &entry);
    meta["qov_settings_schema"] = settingsSchemaToMeta(schema);
    // The schema above goes out in every state, but missing secrets are listed only for a server
    // that stopped because its source was unavailable.
    if (snap.state != State::kStopped || snap.reason != lifecycle::kReasonSourceUnavailable) return;
    std::vector<config::SecretPath> paths;
    for (const config::SecretSlot& slot : catalog_entry.execution.secret_slots)
      paths.push_back(slot.path);
    // The checker narrows the list to the paths that do not resolve. Without one, every slot of
    // the entry's execution stays in the list.
    if (d_.secrets) paths = d_.secrets(alias, paths);
    if (paths.empty()) return;
    std::vector<std::string> names;
    for (const config::SecretPath& p : paths) names.push_back(secretPathKeyName(p));
    const std::string page = d_.dashboard_url.empty()
                                 ? ""
                                 : fmt::format("{}/servers/{}/secrets", d_.dashboard_url, alias);
    meta["qov_missing_secrets"] = textList(names);
    meta["qov_secret_url"] = base::json::String(page);
    // FormatSecretList ends each entry with a newline, so the closing sentence starts on its own
    // line. It needs only names, descriptions and defaults, so the catalog's plain schema is
    // enough.
    text += fmt::format("\nMissing required secrets:\n{}Direct user to {}\n",
                        FormatSecretList(names, catalog_entry.settings_schema), page);
  }

  StatusDeps d_;
};

}  // namespace

std::string FormatSecretList(const std::vector<std::string>& names,
                             const std::vector<registry::SettingsField>& schema) {
  std::map<std::string, const registry::SettingsField*, std::less<>> by_name;
  // The map points into the schema and must not outlive this call. If two fields share a name, the
  // later one wins.
  for (const registry::SettingsField& f : schema) by_name[f.name] = &f;
  std::string out;
  for (const std::string& name : names) {
    auto it = by_name.find(name);
    // A name without a matching field is still listed, just without description or default, so no
    // missing secret is left out.
    const registry::SettingsField* f = it == by_name.end() ? nullptr : it->second;
    const bool desc = f && !f->description.empty();
    const bool def = f && !f->default_.empty();
    if (desc && def)
      out += fmt::format("  {}: {} (default: {})\n", name, f->description, f->default_);
    else if (desc)
      out += fmt::format("  {}: {}\n", name, f->description);
    else if (def)
      out += fmt::format("  {} (default: {})\n", name, f->default_);
    else
      out += fmt::format("  {}\n", name);
  }
  return out;
}

std::string elapsedHold(std::chrono::nanoseconds held) {
  using namespace std::chrono;
  // From one second on the time is rounded to whole seconds, below that to milliseconds: 1.6 s
  // becomes 2 s and 250.4 ms becomes 250 ms. Exact halves go to the even neighbour, so 2.5 s also
  // gives 2 s.
  if (held > nanoseconds(999'999'999)) return base::FormatDuration(round<seconds>(held));
  return base::FormatDuration(round<milliseconds>(held));
}

mcp::ToolEntry NewStatusTool(StatusDeps deps) {
  // The lambda below holds the handler through a shared pointer, so copies of the tool entry use
  // the same handler and keep it alive. Problems are reported as tool error objects inside a
  // successful Result.
  auto handler = std::make_shared<const statusHandler>(std::move(deps));
  return {definition(),
          [handler](const base::Context& ctx, const mcp::ServerRequest& req)
              -> base::Result<mcp::JsonObject> { return handler->Handle(ctx, req); }};
}

}  // namespace qov::mgmt
