/*
 * Answers the JSON API that reads, adds, changes, removes, enables, disables and restarts
 * configured servers. Route::Register binds each pattern to a method of one shared `handlers`
 * object through `guarded`, which turns a badBody thrown by the opt readers into a 422. Adding and
 * changing follow one path: decode the body, check it, take secret-looking values out of the
 * environment and headers, then hand the result to a service held by Route, whose errors
 * MapErrorStatus turns into a status. Reading and changing answer with toServerJSON, completed
 * from the catalog by attachCatalogMetadata. The shared object holds just a const copy of Route,
 * so it adds no mutable state between requests.
 */
#include "httpserver/serverhandler/route.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/credentials.h"
#include "base/format.h"
#include "base/json.h"
#include "base/redactor.h"
#include "httpserver/ordered_json.h"
#include "mgmt/entry_checks.h"
#include "mgmt/header_credentials.h"
#include "mgmt/secret_checks.h"
#include "registry/catalog_json.h"
#include "registry/version.h"

namespace qov::httpserver::serverhandler {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// parseEnvPatch wraps this error and the next one, so base::Is can still recognise them while the
// message names the key concerned.
const base::Error kErrInvalidEnvKey = base::Error::New("invalid env key name");
const base::Error kErrEnvValueType = base::Error::New("env value must be a string or null");
// The answer when a request needs version_repin or tools_patch and Route has none set.
const base::Error kErrNotAvailableYet = base::Error::New("not available in this build");

namespace {

// The deadline given to each catalog lookup, on top of the request's own context, so that a slow
// catalog does not hold the answer for long.
constexpr auto kCatalogLookupTimeout = 5s;

// A request body that does not have the shape the record needs.
struct badBody {
  std::string message;
};

// The API's JSON answer: the value and a newline, with <, >, & and the line and
// paragraph separators escaped so the text is safe wherever it is pasted.
// Members by type; a present member of another type is refused, null counts as absent.
std::optional<std::string> optString(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  // Thrown rather than returned, so callers can chain value_or on the result; `guarded` turns it
  // into the 422.
  if (!it->is_string())
    throw badBody{fmt::format("{}: must be a string, got {}", key, it->type_name())};
  return it->get<std::string>();
}

// [] gives an empty list while an absent or null member gives nullopt, so a patch can tell "make
// it empty" from "not sent". One element of another type refuses the whole list: ["a", 1] fails on
// the 1.
std::optional<config::TextList> optList(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_array())
    throw badBody{fmt::format("{}: must be a list of strings, got {}", key, it->type_name())};
  config::TextList out;
  for (const auto& v : *it) {
    if (!v.is_string())
      throw badBody{fmt::format("{}: must be a list of strings, got an element of type {}", key,
                                v.type_name())};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Works like optList for an object of strings. The refusal names the key and the type found but
// not the value, which may be a secret.
std::optional<config::TextMap> optMap(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_object())
    throw badBody{fmt::format("{}: must be an object of strings, got {}", key, it->type_name())};
  config::TextMap out;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string())
      throw badBody{
          fmt::format("{}[{}]: must be a string, got {}", key, base::Quote(k), v.type_name())};
    out[k] = v.get<std::string>();
  }
  return out;
}

// Returns the member as JSON text and leaves its shape to later checks. The empty text stands for
// absent or null; a sent {} comes back as "{}", which is not empty and so counts as sent.
base::json::RawJson optRaw(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return it->dump();
}

// Keeps the order and skips names already present: A, B with B, C added becomes A, B, C. Handlers
// collect secret names from several sources, and this keeps a name from being listed twice.
void appendMissing(config::TextList& to, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (std::find(to.begin(), to.end(), n) == to.end()) to.push_back(n);
}

// Arrays and tables recurse, so the JSON nests as deeply as the config value does.
ordered_json valueToJson(const config::Value& v) {
  switch (v.type) {
    case config::Value::Type::kInteger:
      return v.integer;
    case config::Value::Type::kFloat:
      return v.number;
    case config::Value::Type::kBoolean:
      return v.boolean;
    case config::Value::Type::kArray: {
      ordered_json out = ordered_json::array();
      for (const auto& e : v.array) out.push_back(valueToJson(e));
      return out;
    }
    case config::Value::Type::kTable: {
      ordered_json out = ordered_json::object();
      for (const auto& [k, e] : v.table) out[k] = valueToJson(e);
      return out;
    }
    // A type without a case of its own comes out as its text.
    default:
      return v.text;
  }
}

ordered_json tableToJson(const config::ValueTable& table) {
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : table) out[k] = valueToJson(v);
  return out;
}

// The entry as the API shows it. alias, enabled, env and args are always present, the last two as
// {} and [] when unset, so a client can read them without a test. The other members appear only
// when the entry has them, and version only together with source.
ordered_json toServerJSON(std::string_view alias, const config::Server& e) {
  ordered_json out = ordered_json::object();
  out["alias"] = std::string(alias);
  // An entry that does not say counts as enabled.
  out["enabled"] = e.enabled.value_or(true);
  if (!e.source.empty()) {
    out["source"] = e.source;
    if (!e.version.empty()) out["version"] = e.version;
  }
  if (!e.command.empty()) out["command"] = e.command;
  if (!e.image.empty()) out["image"] = e.image;
  // Credentials written into the url, the arguments or a header's value (by hand, or
  // before they were kept out of the file) are shown redacted.
  if (!e.url.empty()) out["url"] = base::RedactUrlCredentials(e.url);
  out["env"] = e.env ? ordered_json(*e.env) : ordered_json::object();
  out["args"] = e.args ? ordered_json(base::RedactArgCredentials(*e.args)) : ordered_json::array();
  if (e.inputs) {
    ordered_json inputs = ordered_json::object();
    for (const auto& [name, in] : *e.inputs) {
      // An input with neither value nor variables still keeps its name, with an empty object.
      ordered_json one = ordered_json::object();
      if (in.value) one["value"] = *in.value;
      if (in.variables) one["variables"] = tableToJson(*in.variables);
      inputs[name] = std::move(one);
    }
    out["inputs"] = std::move(inputs);
  }
  if (e.remote && e.remote->variables)
    out["remote"] = ordered_json{{"variables", tableToJson(*e.remote->variables)}};
  if (e.secrets) out["secrets"] = *e.secrets;
  if (e.tools) {
    // Unset lists are written as [], so the client finds both members whenever tools is there.
    out["tools"] = ordered_json{
        {"default", e.tools->default_},
        {"enabled", e.tools->enabled ? ordered_json(*e.tools->enabled) : ordered_json::array()},
        {"disabled", e.tools->disabled ? ordered_json(*e.tools->disabled) : ordered_json::array()}};
  }
  if (e.headers) {
    // The redaction works on a copy: the entry may belong to the current config, and its real
    // value is needed again when the client sends the redacted one back.
    config::TextMap shown = *e.headers;
    for (auto& [name, value] : shown)
      if (mgmt::IsLiteralHeaderCredential(name, value)) value = std::string(base::kRedacted);
    out["headers"] = shown;
  }
  if (e.volumes) out["volumes"] = *e.volumes;
  return out;
}

// A redacted value that the client read and sends back unchanged stands for the value
// it hides (an edit form submits every argument, also those it was shown redacted).
config::TextList restoreRedactedArgs(config::TextList given, const config::TextList* current) {
  // Arguments are matched by position. One takes the stored value only when it equals what was
  // shown at its index and what was shown differs from what is stored. Arguments past the end of
  // the current list stay as sent.
  if (!current) return given;
  const config::TextList shown = base::RedactArgCredentials(*current);
  for (size_t i = 0; i < given.size() && i < current->size(); ++i)
    if (given[i] == shown[i] && shown[i] != (*current)[i]) given[i] = (*current)[i];
  return given;
}

// Only a url equal to the whole redacted form is swapped for the stored one; any other text is
// taken as the new url.
std::string restoreRedactedURL(std::string given, const config::Server* current) {
  if (!current || current->url.empty()) return given;
  if (given == base::RedactUrlCredentials(current->url)) return current->url;
  return given;
}

// Headers are matched by name, not by position, and `given` is changed in place. A value counts as
// redacted only when it is exactly the marker, and a header the entry does not have stays as sent.
void restoreRedactedHeaders(config::TextMap& given, const config::Server* current) {
  if (!current || !current->headers) return;
  for (auto& [name, value] : given) {
    if (value != base::kRedacted) continue;
    auto it = current->headers->find(name);
    if (it != current->headers->end()) value = it->second;
  }
}

// An unset environment gives an empty set, so callers need no case of their own for it.
std::set<std::string> envNames(const std::optional<config::TextMap>& env) {
  std::set<std::string> out;
  if (env)
    for (const auto& [key, _] : *env) out.insert(key);
  return out;
}

// The counterpart of parseSecretPath: members are written under the names it reads, so a client
// can send a path it received back in secret_values. Empty parts are left out; kind is always
// there.
ordered_json secretPathJson(const config::SecretPath& p) {
  ordered_json out{{"kind", p.kind}};
  if (!p.input.empty()) out["input"] = p.input;
  if (!p.header.empty()) out["header"] = p.header;
  if (!p.variable.empty()) out["variable"] = p.variable;
  if (!p.name.empty()) out["name"] = p.name;
  return out;
}

// A member that is missing or not a string reads as empty, and config::Validate then decides
// whether the combination makes a valid path.
base::Result<config::SecretPath> parseSecretPath(const ordered_json& j) {
  if (!j.is_object()) return base::Fail(base::Error::New("path: must be an object"));
  config::SecretPath p;
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  p.kind = text("kind");
  p.input = text("input");
  p.header = text("header");
  p.variable = text("variable");
  p.name = text("name");
  if (base::Error err = config::Validate(p)) return base::Fail(err);
  return p;
}

// The pointer leads into `cfg` and is good only while the caller holds that config. Null means no
// config, no servers or no such alias.
const config::Server* findServer(const config::Config* cfg, std::string_view alias) {
  if (!cfg || !cfg->servers) return nullptr;
  auto it = cfg->servers->find(std::string(alias));
  return it == cfg->servers->end() ? nullptr : &it->second;
}

// Unlike MapErrorStatus, an unknown error here counts as a bad request (422), not as a server
// failure (500).
int versionRepinStatus(const base::Error& err) {
  if (base::Is(err, mgmt::kErrServerNotFound)) return 404;
  if (base::Is(err, mgmt::kErrSchemaUnavailable)) return 503;
  return 422;
}

// `state` is a fixed text chosen by the handler, not something read back from the server.
ordered_json accepted(std::string_view alias, std::string_view state) {
  return ordered_json{{"alias", std::string(alias)}, {"state", std::string(state)}};
}

// The methods behind the routes, all const, since one object serves all requests. version_repin,
// tools_patch, secret_purger, removal_notifier and versions may be unset and are tested before
// use. The config, the catalog and the services that add, enable, change, remove, disable or
// restart are used without a test, so Route must have them.
class handlers {
 public:
  explicit handlers(Route route) : r_(std::move(route)) {}

  void getServer(Request& req, Response& res) const {
    std::string alias = req.PathValue("alias");
    // `cfg` must stay in scope until the answer is built, because `entry` points into it.
    auto cfg = r_.config->Current();
    const config::Server* entry = findServer(cfg.get(), alias);
    if (!entry) return WriteJSONError(res, 404, "server not found");
    std::string version = req.Query("version");
    // A version asked for in the query must pass version_repin before the answer describes the
    // entry at that version. For an entry without a source the query has no effect.
    if (!version.empty() && !entry->source.empty()) {
      if (!r_.version_repin) return WriteJSONError(res, 422, kErrNotAvailableYet.Message());
      if (base::Error err = r_.version_repin(req.ctx, alias, version))
        return WriteJSONError(res, versionRepinStatus(err), err.Message());
    }
    ordered_json out = toServerJSON(alias, *entry);
    // Must follow toServerJSON, since it rewrites the inputs and remote members already in `out`.
    attachCatalogMetadata(req.ctx, out, alias, *entry, version);
    WriteOrderedJSON(res, 200, out);
  }

  // The same checks as the management tools', with their texts, all before anything is
  // written: a bad env, url or transport, undeclared or missing inputs, a required secret
  // that does not come with the request.
  void postServer(Request& req, Response& res) const {
    auto body = DecodeObjectBody(req.body);
    if (!body) return WriteJSONError(res, 422, body.error().Message());
    const ordered_json& b = *body;
    // A missing, null or empty alias ends in the same refusal.
    std::string alias = optString(b, "alias").value_or("");
    if (alias.empty()) return WriteJSONError(res, 422, "alias is required");
    std::string source = optString(b, "source").value_or("");
    config::TextList secrets = optList(b, "secrets").value_or(config::TextList{});
    auto secret_inputs = toSecretInputs(b);
    if (!secret_inputs) return WriteJSONError(res, 422, secret_inputs.error().Message());
    std::optional<config::TextMap> env = optMap(b, "env");
    // Checks the environment as it was sent, before StripSecretValues below takes variables out of
    // it.
    if (env)
      if (mgmt::Refusal refusal = mgmt::CheckEnv(*env)) return WriteJSONError(res, 422, *refusal);
    // Collected before the stripping, so the set still holds the names of variables about to
    // leave; SecureHeaderCredentials gets it further down.
    const std::set<std::string> env_names = envNames(env);
    // Secret values come only in secret_values: a secret-looking variable leaves the
    // environment and becomes a secret name.
    if (env) appendMissing(secrets, mgmt::StripSecretValues(*env));
    std::optional<config::TextMap> headers = optMap(b, "headers");

    base::Error err;
    // With a source the entry comes from the catalog and is enabled; without one the body itself
    // must describe how the server is reached, and the entry is added as a custom one.
    if (!source.empty()) {
      if (headers) appendMissing(secrets, mgmt::DetectHeaderSecrets(*headers));
      auto lookup = base::WithTimeout(req.ctx, kCatalogLookupTimeout);
      auto entry = r_.catalog->GetEntry(lookup.ctx, source, "", "");
      if (!entry) {
        // This error gets a 422 with advice for the user; other lookup errors go through
        // MapErrorStatus.
        if (base::Is(entry.error(), registry::kErrSourceUnavailable))
          return WriteJSONError(res, 422,
                                "catalog entry not found, return to the catalog to see available "
                                "entries");
        return WriteJSONError(res, MapErrorStatus(entry.error()), entry.error().Message());
      }
      // Both are kept as JSON text, the form that the checks, the stripping and Enable all take.
      base::json::RawJson inputs = optRaw(b, "inputs");
      base::json::RawJson remote = optRaw(b, "remote");
      if (mgmt::Refusal refusal = mgmt::CheckCatalogInputs(source, *entry, inputs, remote, true))
        return WriteJSONError(res, 422, *refusal);
      // Changes `inputs` and `remote` in place. It has to come after CheckCatalogInputs, which
      // judges them as sent, and before Enable, which gets what is left.
      for (const auto& field : entry->settings_schema)
        (void)mgmt::StripFieldSecrets(field, inputs, remote);
      // Reads the secret inputs while they are still whole: the call to Enable below moves them
      // away.
      if (mgmt::Refusal refusal =
              mgmt::CheckRequiredSecrets(alias, *entry, *secret_inputs, r_.secrets))
        return WriteJSONError(res, 422, *refusal);
      err = r_.enabler->Enable(req.ctx, alias, source, secrets, env.value_or(config::TextMap{}),
                               inputs, remote, std::move(*secret_inputs));
    } else {
      mgmt::ServerConfig server;
      server.command = optString(b, "command").value_or("");
      server.args = optList(b, "args");
      server.image = optString(b, "image").value_or("");
      server.url = optString(b, "url").value_or("");
      // Runs before the rest of the entry is filled in, so an unusable command, url or image is
      // refused before Add is reached.
      if (mgmt::Refusal refusal =
              mgmt::CheckCustomTransports(server.command, server.url, server.image))
        return WriteJSONError(res, 422, *refusal);
      server.env = env;
      if (headers) {
        // A literal credential is stored as a secret with the entry and written as its
        // ${NAME} placeholder, as qov__add_server does.
        for (auto& input : mgmt::SecureHeaderCredentials(*headers, env_names, secrets))
          secret_inputs->push_back(std::move(input));
        // Runs after the credentials have been replaced, so it sees the headers in the form they
        // will be stored in; names already in `secrets` are not added again.
        appendMissing(secrets, mgmt::DetectHeaderSecrets(*headers));
      }
      // Copied only now, because the lines above may have changed the header values.
      server.headers = headers;
      server.volumes = optList(b, "volumes");
      // An empty list leaves the member unset, and toServerJSON then shows no secrets at all.
      if (!secrets.empty()) server.secrets = secrets;
      err = r_.adder->Add(req.ctx, alias, std::move(server), std::move(*secret_inputs));
    }
    if (err) return WriteJSONError(res, MapErrorStatus(err), err.Message());
    WriteOrderedJSON(res, 201, accepted(alias, "starting"));
  }

  // Gathers the whole body into one ConfigPatch and applies it with a single call to Configure, so
  // a refusal on the way there means that no part of the patch has been applied. Members not sent
  // stay unset in the patch.
  void patchServer(Request& req, Response& res) const {
    std::string alias = req.PathValue("alias");
    auto body = DecodeObjectBody(req.body);
    if (!body) return WriteJSONError(res, 422, body.error().Message());
    const ordered_json& b = *body;
    mgmt::ConfigPatch patch;
    patch.inputs = optRaw(b, "inputs");
    patch.remote = optRaw(b, "remote");
    auto cfg = r_.config->Current();
    // Null when the alias is not configured. The uses below allow for that, and the handler leaves
    // the answer for such an alias to Configure.
    const config::Server* current = findServer(cfg.get(), alias);
    if (auto args = optList(b, "args"))
      patch.args = restoreRedactedArgs(std::move(*args),
                                       current && current->args ? &*current->args : nullptr);
    std::vector<std::string> detected_env;
    // A null env counts as not sent, while a null inside it has a meaning of its own; see
    // parseEnvPatch.
    if (auto it = b.find("env"); it != b.end() && !it->is_null()) {
      auto parsed =
          parseEnvPatch(*it, current && current->secrets ? *current->secrets : config::TextList{});
      if (!parsed) return WriteJSONError(res, 422, parsed.error().Message());
      // Given the JSON as sent, where null and "" still differ; in the parsed map both have become
      // "".
      if (mgmt::Refusal refusal = mgmt::CheckEnvPatch(it->dump()))
        return WriteJSONError(res, 422, *refusal);
      patch.env = std::move(parsed->env);
      // Kept apart for the answer, because patch.secrets goes on to collect names from other
      // members too.
      detected_env = parsed->detected;
      if (!parsed->detected.empty()) patch.secrets = parsed->detected;
      if (!parsed->to_delete.empty()) patch.delete_secrets = parsed->to_delete;
    }
    // Secret names to declare on the entry; their values go through the secret routes.
    if (auto names = optList(b, "secrets")) appendMissing(patch.secrets, *names);
    // Unlike the members read with optString or optList, a null here is not treated as absent: it
    // is passed on to tools_patch as the text null.
    if (auto it = b.find("tools"); it != b.end()) {
      if (!r_.tools_patch)
        return WriteJSONError(res, 422, "tools: " + kErrNotAvailableYet.Message());
      auto tools = r_.tools_patch(it->dump());
      if (!tools) return WriteJSONError(res, 422, tools.error().Message());
      patch.tools = std::move(*tools);
    }
    // patch.version is set only once version_repin has accepted the version.
    if (auto version = optString(b, "version")) {
      if (!r_.version_repin)
        return WriteJSONError(res, 422, "version: " + kErrNotAvailableYet.Message());
      if (base::Error err = r_.version_repin(req.ctx, alias, *version))
        return WriteJSONError(res, versionRepinStatus(err), err.Message());
      patch.version = *version;
    }
    // Only an entry from the catalog has declared inputs to compare with. When the lookup fails,
    // this check is skipped and the patch goes on, so an edit does not depend on the catalog being
    // reachable.
    if (current && !current->source.empty() && (!patch.inputs.empty() || !patch.remote.empty())) {
      auto lookup = base::WithTimeout(req.ctx, kCatalogLookupTimeout);
      if (auto latest = r_.catalog->GetEntry(lookup.ctx, current->source, "", current->registry))
        if (mgmt::Refusal refusal =
                mgmt::CheckCatalogInputs(alias, *latest, patch.inputs, patch.remote, false))
          return WriteJSONError(res, 422, *refusal);
    }
    patch.command = optString(b, "command");
    patch.image = optString(b, "image");
    if (auto url = optString(b, "url")) {
      // Restored before the check, so CheckServerURL judges the url that will be stored and not
      // its redacted form.
      patch.url = restoreRedactedURL(std::move(*url), current);
      if (mgmt::Refusal refusal = mgmt::CheckServerURL(*patch.url))
        return WriteJSONError(res, 422, *refusal);
    }
    patch.headers = optMap(b, "headers");
    patch.volumes = optList(b, "volumes");
    // The order counts. Redacted values first get their stored text back, then literal credentials
    // move to secret_values and leave placeholders, and the secret names are detected last.
    // Without the first step the redaction marker itself would go on as the header's value.
    if (patch.headers) {
      restoreRedactedHeaders(*patch.headers, current);
      patch.secret_values = mgmt::SecureHeaderCredentials(
          *patch.headers, envNames(current ? current->env : std::nullopt), patch.secrets);
      appendMissing(patch.secrets, mgmt::DetectHeaderSecrets(*patch.headers));
    }

    auto result = r_.configurer->Configure(req.ctx, alias, patch);
    if (!result)
      return WriteJSONError(res, MapErrorStatus(result.error()), result.error().Message());
    // Built from the entry Configure returned, since `current` still shows the state before the
    // change.
    ordered_json out = toServerJSON(alias, result->entry);
    attachCatalogMetadata(req.ctx, out, alias, result->entry, "");
    // Tells the client which names were taken for secrets, from the environment and from
    // Configure, so it can send their values separately. If API_TOKEN was detected in env, it gets
    // {"key":"API_TOKEN","path":{"kind":"secret","name":"API_TOKEN"}}, without the value.
    ordered_json detected = ordered_json::array();
    for (const auto& name : detected_env)
      detected.push_back({{"key", name}, {"path", {{"kind", "secret"}, {"name", name}}}});
    for (const auto& s : result->detected)
      detected.push_back({{"key", s.key}, {"path", secretPathJson(s.path)}});
    if (!detected.empty()) out["detected_secrets"] = std::move(detected);
    WriteOrderedJSON(res, 200, out);
  }

  // The entry goes first; its stored secrets are purged only once it is gone, so a
  // refused removal (say of an entry only another layer holds) loses no secret.
  void deleteServer(Request& req, Response& res) const {
    std::string alias = req.PathValue("alias");
    if (config::IsVirtualAlias(alias))
      return WriteJSONError(res, 409,
                            base::Quote(alias) + " is a built-in server and cannot be removed");
    // The slots and the scope are read while the entry is still configured; after Remove there
    // would be nothing left to derive them from.
    std::vector<config::SecretSlot> slots;
    config::Scope scope;
    // Without a purger `slots` stays empty, so the loop that calls it below does not run.
    if (r_.secret_purger) {
      auto cfg = r_.config->Current();
      if (const config::Server* entry = findServer(cfg.get(), alias)) {
        scope = r_.config->ScopeFor(alias);
        slots = registry::ServerSecretSlots(req.ctx, r_.catalog.get(), *entry).slots;
      }
    }
    if (base::Error err = r_.remover->Remove(req.ctx, alias))
      return WriteJSONError(res, MapErrorStatus(err), err.Message());
    // Sent before the purge, so it goes out even when deleting a secret fails.
    if (r_.removal_notifier) r_.removal_notifier->NotifyServerRemoved(alias);
    for (const auto& slot : slots) {
      base::Error err = r_.secret_purger->DeleteSecretByPath(req.ctx, scope, alias, slot.path);
      // A slot that holds no stored value is no failure. Any other error ends the loop, with the
      // later slots not tried, and the message tells the client that the server itself is already
      // gone.
      if (err && !base::Is(err, config::kErrSecretNotFound)) {
        base::Error wrapped =
            base::Wrapf(err, "server {} removed, but its stored secrets", base::Quote(alias));
        return WriteJSONError(res, MapErrorStatus(wrapped), wrapped.Message());
      }
    }
    res.status = 204;
  }

  void enableServer(Request& req, Response& res) const {
    std::string alias = req.PathValue("alias");
    if (base::Error err = r_.reenabler->Reenable(req.ctx, alias))
      return WriteJSONError(res, MapErrorStatus(err), err.Message());
    WriteOrderedJSON(res, 202, accepted(alias, "starting"));
  }

  void disableServer(Request& req, Response& res) const {
    std::string alias = req.PathValue("alias");
    if (base::Error err = r_.disabler->Disable(req.ctx, alias))
      return WriteJSONError(res, MapErrorStatus(err), err.Message());
    // Sent only after Disable has succeeded. Whoever is notified hears of a disabled server in the
    // same way as of a removed one.
    if (r_.removal_notifier) r_.removal_notifier->NotifyServerRemoved(alias);
    WriteOrderedJSON(res, 202, accepted(alias, "disabled"));
  }

  // A restart of an alias nobody configured would be accepted and then do nothing.
  void restartServer(Request& req, Response& res) const {
    std::string alias = req.PathValue("alias");
    // Built-in aliases skip the lookup, which knows configured entries only. The config that
    // Current returns lives until the condition has been evaluated, long enough because the
    // pointer is only tested for null.
    if (!config::IsVirtualAlias(alias) && !findServer(r_.config->Current().get(), alias))
      return WriteJSONError(res, 404, mgmt::kErrServerNotFound.Message());
    r_.restarter->RestartServer(alias);
    WriteOrderedJSON(res, 202, accepted(alias, "restarting"));
  }

 private:
  // An env patch split in three: `env` holds the variables to write, `detected` the names withheld
  // from it as secrets, and `to_delete` the declared secrets whose stored value should go.
  struct envPatch {
    config::TextMap env;
    std::vector<std::string> detected;
    config::TextList to_delete;
  };

  static base::Result<envPatch> parseEnvPatch(const ordered_json& env,
                                              const config::TextList& listed) {
    // Suppose {"MODE":"x","OLD":null} arrives, OLD is among the entry's secrets and MODE is not
    // taken for a secret. Then `env` becomes MODE="x" and OLD="", `detected` stays empty and
    // `to_delete` holds OLD. One bad key or value refuses the whole patch.
    if (!env.is_object())
      return base::Fail(base::Errorf("env: must be an object, got {}", env.type_name()));
    envPatch out;
    std::vector<std::string> nulled;
    for (const auto& [key, value] : env.items()) {
      if (std::string reason = mgmt::EnvKeyReason(key); !reason.empty())
        return base::Fail(
            base::Wrapf(kErrInvalidEnvKey, "env[{}]: key {}", base::Quote(key), reason));
      if (value.is_null()) {
        // A null is written as "", so the key is also remembered in `nulled`; afterwards the two
        // could not be told apart.
        out.env[key] = "";
        nulled.push_back(key);
      } else if (value.is_string()) {
        out.env[key] = value.get<std::string>();
      } else {
        return base::Fail(
            base::Wrapf(kErrEnvValueType, "env[{}]: got {}", base::Quote(key), value.type_name()));
      }
    }
    // Only variables with a value are screened. A secret-looking name sent as null or "" therefore
    // stays in `env` and is not reported as a new secret.
    config::TextMap non_empty;
    for (const auto& [k, v] : out.env)
      if (!v.empty()) non_empty[k] = v;
    for (const auto& key : mgmt::DetectSecretKeys(non_empty)) {
      // The value is dropped here and only the name goes on, so a detected secret does not reach
      // the patch's environment.
      out.env.erase(key);
      out.detected.push_back(key);
    }
    // Only a null asks for deletion, and only for a name the entry lists as a secret; an empty
    // string clears the variable without touching a stored value.
    for (const auto& key : nulled)
      if (std::find(listed.begin(), listed.end(), key) != listed.end())
        out.to_delete.push_back(key);
    return out;
  }

  base::Result<std::vector<mgmt::SecretInput>> toSecretInputs(const ordered_json& b) const {
    std::vector<mgmt::SecretInput> out;
    auto it = b.find("secret_values");
    // No secret_values at all is fine and gives an empty list.
    if (it == b.end() || it->is_null()) return out;
    if (!it->is_array()) return base::Fail(base::Error::New("secret_values: must be a list"));
    for (const auto& element : *it) {
      if (!element.is_object())
        return base::Fail(base::Error::New("secret_values: every element must be an object"));
      auto value = element.find("value");
      // An element without a non-empty string value is skipped before its path is looked at, so a
      // form may submit fields left blank, even with an incomplete path.
      if (value == element.end() || !value->is_string() || value->get<std::string>().empty())
        continue;
      auto path = element.find("path");
      // A missing path is passed on as JSON null, which parseSecretPath refuses as not being an
      // object.
      auto parsed = parseSecretPath(path == element.end() ? ordered_json() : *path);
      if (!parsed) return base::Fail(parsed.error());
      out.push_back({std::move(*parsed), value->get<std::string>()});
    }
    return out;
  }

  void attachCatalogMetadata(const base::Context& ctx, ordered_json& out, std::string_view alias,
                             const config::Server& entry,
                             const std::string& version_override) const {
    // An entry without a source has no catalog entry to describe it.
    if (entry.source.empty()) return;
    std::string version = entry.version;
    // Shows the entry as it would look at another version: stored at 1.0 and asked for with 2.0,
    // both the version in the answer and the catalog lookup use 2.0.
    if (!version_override.empty()) {
      out["version"] = version_override;
      version = version_override;
    }
    auto lookup = base::WithTimeout(ctx, kCatalogLookupTimeout);
    auto found = r_.catalog->GetEntry(lookup.ctx, entry.source, version, entry.registry);
    // The metadata is an extra: when the lookup fails, the answer goes out without settings_schema
    // instead of turning into an error.
    if (found) {
      // An input without a value stays in the map as nullopt, which keeps it distinct from one set
      // to "".
      std::map<std::string, std::optional<std::string>> inputs;
      if (entry.inputs)
        for (const auto& [name, in] : *entry.inputs) inputs[name] = in.value;
      std::map<std::string, std::string> remote;
      if (entry.remote && entry.remote->variables)
        for (const auto& [name, v] : *entry.remote->variables)
          remote[name] = config::CoerceToString(v);
      auto schema = registry::BuildPerServerSchema(ctx, &*found, alias, r_.config->ScopeFor(alias),
                                                   r_.stored_lister.get(), inputs, remote);
      out["settings_schema"] = ordered_json(schema);
      // An absent member becomes the empty text. replaceOrDrop does not add members, so it stays
      // absent in the answer.
      base::json::RawJson raw_inputs = out.contains("inputs") ? out["inputs"].dump() : "";
      base::json::RawJson raw_remote = out.contains("remote") ? out["remote"].dump() : "";
      for (const auto& field : found->settings_schema)
        (void)mgmt::StripFieldSecrets(field, raw_inputs, raw_remote);
      replaceOrDrop(out, "inputs", raw_inputs);
      replaceOrDrop(out, "remote", raw_remote);
    }
    // Separate from the lookup above, so the versions can be listed even when that one found
    // nothing.
    if (r_.versions) {
      auto versions = r_.versions->AvailableVersions(ctx, entry.source, entry.registry);
      if (!versions.empty()) out["available_versions"] = ordered_json(versions);
    }
  }

  // Puts the stripped text back under its key, or removes the key when nothing is left: empty
  // text, null and {} all drop the member. A key that `out` does not have is not created.
  static void replaceOrDrop(ordered_json& out, const char* key, const base::json::RawJson& raw) {
    if (!out.contains(key)) return;
    ordered_json value = raw.empty() ? ordered_json() : ordered_json::parse(raw);
    if (value.is_null() || (value.is_object() && value.empty()))
      out.erase(key);
    else
      out[key] = std::move(value);
  }

  // A copy, so the handlers do not depend on the Route object that registered them staying alive.
  const Route r_;
};

// A body of the wrong shape is the client's mistake (422), whichever handler reads it.
Handler guarded(std::shared_ptr<const handlers> h,
                void (handlers::*method)(Request&, Response&) const) {
  // The lambda holds a shared_ptr, so the handlers object lives as long as a route registered with
  // it. Only badBody is caught; any other exception passes on to the server's outer guard, which
  // answers 500.
  return [h, method](Request& req, Response& res) {
    try {
      ((*h).*method)(req, res);
    } catch (const badBody& bad) {
      WriteJSONError(res, 422, bad.message);
    }
  };
}

}  // namespace

// base::Is also matches wrapped errors, so callers may add context before mapping. An error of no
// known kind counts as the server's own failure, hence the 500 at the end.
int MapErrorStatus(const base::Error& err) {
  if (base::Is(err, mgmt::kErrAliasExists) || base::Is(err, mgmt::kErrReservedAlias)) return 409;
  if (base::Is(err, mgmt::kErrServerNotFound)) return 404;
  if (base::Is(err, mgmt::kErrValidation)) return 422;
  if (base::Is(err, mgmt::kErrSchemaUnavailable)) return 503;
  return 500;
}

// All patterns share one handlers object. Registration stops at the first pattern the router
// refuses and returns that error; patterns added before it are not taken back.
base::Error Route::Register(Router& router) const {
  auto h = std::make_shared<const handlers>(*this);
  const std::pair<const char*, void (handlers::*)(Request&, Response&) const> table[] = {
      {"GET /api/servers/{alias}", &handlers::getServer},
      {"POST /api/servers", &handlers::postServer},
      {"PATCH /api/servers/{alias}", &handlers::patchServer},
      {"DELETE /api/servers/{alias}", &handlers::deleteServer},
      {"POST /api/servers/{alias}/enable", &handlers::enableServer},
      {"POST /api/servers/{alias}/disable", &handlers::disableServer},
      {"POST /api/servers/{alias}/restart", &handlers::restartServer},
  };
  for (const auto& [pattern, method] : table)
    if (base::Error err = router.Handle(pattern, guarded(h, method))) return err;
  return {};
}

}  // namespace qov::httpserver::serverhandler
