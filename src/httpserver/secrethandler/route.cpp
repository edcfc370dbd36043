/*
 * Answers the three secret requests by checking the input, finding the server in the current
 * configuration and passing the work to the secret manager or the configurer. Register copies the
 * Route into one handlers object that the router callbacks share. A handler returns at its first
 * failed check, so a refused request has changed nothing. A successful store or delete ends in
 * touch, which must come last: the reload it sets off has to find the change already made.
 */
#include "httpserver/secrethandler/route.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "config/secret_ref.h"
#include "httpserver/ordered_json.h"
#include "registry/per_server.h"

namespace qov::httpserver::secrethandler {

using nlohmann::ordered_json;

namespace {

// A text member; absent and null read as empty, another type is refused.
base::Result<std::string> textMember(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  // Absent, null and "" all come out as one empty string, so postSecret needs a single test to
  // answer "value is required" for the three.
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return base::Fail(base::Errorf("{}: must be a string, got {}", key, it->type_name()));
  return it->get<std::string>();
}

// A secret path object, checked; nullopt when the member is absent or null.
base::Result<std::optional<config::SecretPath>> pathMember(const ordered_json& obj) {
  auto it = obj.find("path");
  // The outer Result reports a malformed path, the inner optional a missing one. Callers test them
  // in that order before they dereference twice.
  if (it == obj.end() || it->is_null()) return std::optional<config::SecretPath>();
  if (!it->is_object())
    return base::Fail(base::Errorf("path: must be an object, got {}", it->type_name()));
  config::SecretPath p;
  // Each JSON name is paired with the field it fills, so the loop writes straight into `p`. Other
  // members of the object are not read.
  for (auto [key, field] :
       {std::pair{"kind", &p.kind}, std::pair{"input", &p.input}, std::pair{"header", &p.header},
        std::pair{"variable", &p.variable}, std::pair{"name", &p.name}}) {
    auto text = textMember(*it, key);
    if (!text) return base::Fail(base::Wrap(text.error(), "path"));
    *field = std::move(*text);
  }
  // Checks the fields together, once all are filled: {"kind":"secret"} without a name fails here
  // with "path requires name".
  if (base::Error err = config::Validate(p)) return base::Fail(err);
  return std::optional<config::SecretPath>(std::move(p));
}

// The kind is always written, the other fields only when set, in the order of these lines:
// {"kind":"remote.variable","variable":"region"}.
ordered_json pathJSON(const config::SecretPath& p) {
  ordered_json out{{"kind", p.kind}};
  if (!p.input.empty()) out["input"] = p.input;
  if (!p.header.empty()) out["header"] = p.header;
  if (!p.variable.empty()) out["variable"] = p.variable;
  if (!p.name.empty()) out["name"] = p.name;
  return out;
}

// The result points into `cfg`, so the caller must hold its configuration pointer for as long as
// it uses the entry. Null stands for a missing configuration, a missing server map and an unknown
// alias alike.
const config::Server* findServer(const config::Config* cfg, std::string_view alias) {
  if (!cfg || !cfg->servers) return nullptr;
  auto it = cfg->servers->find(std::string(alias));
  return it == cfg->servers->end() ? nullptr : &it->second;
}

// `keys` split at every comma, without trimming; empty for an absent or empty parameter.
std::vector<std::string> splitKeys(const std::string& keys) {
  std::vector<std::string> out;
  // Without this the loop would return one empty key, and getSecrets would take an absent
  // parameter for a filter.
  if (keys.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = keys.find(',', start);
    // After the last comma `comma` is npos, and the huge count that results makes substr run to
    // the end. "B,,C" gives "B", "" and "C".
    out.push_back(keys.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Keeps the order of the slots, not of the keys, and a repeated key does not repeat a slot. Keys
// are compared with the path's name, not with the display key shown in the response.
std::vector<config::SecretSlot> filterSlotsByKeys(const std::vector<config::SecretSlot>& slots,
                                                  const std::vector<std::string>& keys) {
  if (keys.empty()) return slots;
  std::vector<config::SecretSlot> out;
  for (const auto& slot : slots)
    if (std::find(keys.begin(), keys.end(), slot.path.name) != keys.end()) out.push_back(slot);
  return out;
}

// Gives a bare key the same path as {"kind":"secret","name":...}, so both ways of naming a secret
// reach the same stored value.
config::SecretSlot namedSlot(std::string name) {
  config::SecretSlot slot;
  slot.path.kind = "secret";
  slot.path.name = std::move(name);
  return slot;
}

// Holds a const copy of the Route and has only const methods, so concurrent requests share it
// without a lock here.
class handlers {
 public:
  explicit handlers(Route route) : r_(std::move(route)) {}

  void postSecret(Request& req, Response& res) const {
    auto body = DecodeObjectBody(req.body);
    if (!body) return WriteJSONError(res, 422, body.error().Message());
    auto server = textMember(*body, "server");
    if (!server) return WriteJSONError(res, 422, server.error().Message());
    auto key = textMember(*body, "key");
    if (!key) return WriteJSONError(res, 422, key.error().Message());
    auto value = textMember(*body, "value");
    if (!value) return WriteJSONError(res, 422, value.error().Message());
    if (server->empty()) return WriteJSONError(res, 422, "server is required");
    if (value->empty()) return WriteJSONError(res, 422, "value is required");
    auto cfg = r_.config->Current();
    // findServer returns null for this case too, so it has to be tested first to tell 503 from
    // 404.
    if (!cfg || !cfg->servers) return WriteJSONError(res, 503, "configuration not loaded");
    if (!findServer(cfg.get(), *server))
      return WriteJSONError(res, 404,
                            fmt::format("server {} not found; create the server before storing its "
                                        "secrets",
                                        base::Quote(*server)));
    auto path = pathMember(*body);
    if (!path) return WriteJSONError(res, 422, path.error().Message());
    config::SecretPath target;
    // An explicit path wins. The key is then ignored, apart from the type check above.
    if (*path) {
      target = **path;
    } else {
      if (key->empty()) return WriteJSONError(res, 422, "path or key is required");
      target = namedSlot(*key).path;
    }
    // The scope is part of the stored key. List and delete ask ScopeFor as well, so that they look
    // where this value was put.
    config::Scope scope = r_.config->ScopeFor(*server);
    if (base::Error err = r_.manager->SetSecretByPath(req.ctx, scope, *server, target, *value))
      return WriteJSONError(res, 500, err.Message());
    touch("config touch after secret write failed");
    res.status = 204;
  }

  void getSecrets(Request& req, Response& res) const {
    std::string alias = req.PathValue("alias");
    // `entry` points into this snapshot, so `cfg` has to stay alive to the end of the method.
    auto cfg = r_.config->Current();
    const config::Server* entry = findServer(cfg.get(), alias);
    if (!entry) return WriteJSONError(res, 404, "server not found");
    auto known = registry::ServerSecretSlots(req.ctx, r_.catalog.get(), *entry);
    config::Scope scope = r_.config->ScopeFor(alias);
    std::vector<std::string> keys = splitKeys(req.Query("keys"));
    std::vector<config::SecretSlot> slots;
    // With known slots the keys can only narrow the list; a key that matches none adds nothing.
    // Otherwise the keys themselves become the list.
    if (known.found) {
      slots = filterSlotsByKeys(known.slots, keys);
    } else if (!keys.empty()) {
      // Repeats are dropped and the first occurrence sets the order: B,B,C lists B, then C.
      for (const auto& k : keys)
        if (std::none_of(slots.begin(), slots.end(),
                         [&](const config::SecretSlot& s) { return s.path.name == k; }))
          slots.push_back(namedSlot(k));
    } else {
      slots = known.slots;
    }
    ordered_json list = ordered_json::array();
    for (const auto& status : r_.manager->ListBySlots(alias, slots, scope)) {
      ordered_json one{{"key", status.key}};
      if (known.found) one["path"] = pathJSON(status.path);
      one["stored"] = status.found;
      // Both branches are made ordered_json because the conditional needs one type. A secret that
      // is not stored, or has no source name, gets null.
      one["source"] = status.found && !status.source.empty() ? ordered_json(status.source)
                                                             : ordered_json(nullptr);
      list.push_back(std::move(one));
    }
    WriteOrderedJSON(res, 200, ordered_json{{"secrets", std::move(list)}});
  }

  void deleteSecret(Request& req, Response& res) const {
    std::string alias = req.PathValue("alias");
    if (alias.empty()) return WriteJSONError(res, 422, "alias is required");
    auto cfg = r_.config->Current();
    if (!findServer(cfg.get(), alias)) return WriteJSONError(res, 404, "server not found");
    auto body = DecodeObjectBody(req.body);
    if (!body) return WriteJSONError(res, 422, body.error().Message());
    auto path = pathMember(*body);
    if (!path) return WriteJSONError(res, 422, path.error().Message());
    // Unlike postSecret, a bare `key` is not accepted here.
    if (!*path) return WriteJSONError(res, 422, "path is required");
    const config::SecretPath& target = **path;
    // Other kinds, and any kind when there is no configurer, go straight to the manager.
    if (target.kind == "secret" && r_.configurer) {
      // The name leaves the entry's secrets and env too, and the manager deletes its
      // stored value in the entry's scope.
      mgmt::ConfigPatch patch;
      std::string name = secrets::DisplayKeyForPath(target);
      patch.delete_secrets = {name};
      patch.env = config::TextMap{{name, ""}};
      auto configured = r_.configurer->Configure(req.ctx, alias, patch);
      if (!configured) return WriteJSONError(res, 500, configured.error().Message());
    } else {
      base::Error err =
          r_.manager->DeleteSecretByPath(req.ctx, r_.config->ScopeFor(alias), alias, target);
      // A secret that is already gone counts as deleted, so repeating the request gives 204 again.
      if (err && !base::Is(err, config::kErrSecretNotFound))
        return WriteJSONError(res, 500, err.Message());
    }
    touch("config touch after secret delete failed");
    res.status = 204;
  }

 private:
  // A failure is only logged: the secret has already been changed, and an error status would tell
  // the client otherwise.
  void touch(std::string_view failure) const {
    if (!r_.toucher) return;
    if (base::Error err = r_.toucher->Touch()) r_.logger.Warn(failure, logging::Err(err));
  }

  const Route r_;
};

}  // namespace

// The handlers object copies this Route and each callback shares ownership of it, so the Route may
// be destroyed after registration. The first pattern the router refuses ends the registration with
// its error.
base::Error Route::Register(Router& router) const {
  auto h = std::make_shared<const handlers>(*this);
  if (base::Error err = router.Handle(
          "POST /api/secrets", [h](Request& req, Response& res) { h->postSecret(req, res); }))
    return err;
  if (base::Error err =
          router.Handle("GET /api/servers/{alias}/secrets",
                        [h](Request& req, Response& res) { h->getSecrets(req, res); }))
    return err;
  return router.Handle("DELETE /api/servers/{alias}/secrets",
                       [h](Request& req, Response& res) { h->deleteSecret(req, res); });
}

}  // namespace qov::httpserver::secrethandler
