/*
 * Finds and removes secret values in environment maps and in the JSON inputs and remote maps,
 * collects placeholder names from headers, and checks environment entries and transport choices.
 * For the JSON maps, control goes from a public function through editObject, which parses the
 * text, into helpers that edit the parsed value, and editObject then writes a changed map back.
 * stripSchemaSecrets does this for a whole catalog entry inside one parse of each map, after the
 * catalog lookup has succeeded. Nothing is remembered between calls, but the caller's maps are
 * changed in place.
 */
#include "mgmt/secret_checks.h"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "base/format.h"
#include "mgmt/entry_checks.h"
#include "mgmt/json_values.h"
#include "mgmt/results.h"

namespace qov::mgmt {

using base::Error;
using detail::Json;

// Attached as a cause to the errors of stripSchemaSecrets, so a caller can recognise them with
// base::Is instead of comparing messages.
const Error kErrSchemaUnavailable = Error::New("schema unavailable");

namespace {

// These must stay in lower case, because DetectSecretKeys looks for them in a lower-cased copy of
// the key.
constexpr std::array<std::string_view, 5> kSecretWords = {"key", "token", "secret", "password",
                                                          "credential"};

// Only A-Z change, whatever the locale; the bytes of a multi-byte character pass through as they
// are.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Explicit ranges are used because isalpha depends on the locale and must not be given a negative
// char, which a UTF-8 byte can be.
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

config::SecretPath pathOf(std::string_view kind) {
  config::SecretPath path;
  path.kind = std::string(kind);
  return path;
}

// A secret field's own value out of the inputs map: the `value` of an object input (the
// input goes when nothing else remains in it), or the whole input when it is a text.
bool stripInputValue(Json& inputs, const std::string& name) {
  if (!inputs.is_object()) return false;
  auto it = inputs.find(name);
  if (it == inputs.end()) return false;
  if (it->is_object()) {
    // An object without `value` may still hold variables, so it is left alone and nothing is
    // reported.
    if (!it->contains("value")) return false;
    it->erase("value");
    // {"API_KEY":{"value":"sk"}} becomes {}, while an input that also has `variables` stays with
    // just those. `it` must not be used after this erase.
    if (it->empty()) inputs.erase(name);
    return true;
  }
  if (it->is_string()) {
    inputs.erase(name);
    return true;
  }
  // A number, boolean, array or null is not taken as a secret value and stays in the map.
  return false;
}

// Removes one member of the `variables` object, whatever type its value has, and drops the object
// once it is empty. The false returns come before the first change, so false means `remote` is as
// it was.
bool stripRemoteVariable(Json& remote, const std::string& name) {
  if (!remote.is_object()) return false;
  auto vars = remote.find("variables");
  if (vars == remote.end() || !vars->is_object() || !vars->contains(name)) return false;
  vars->erase(name);
  if (vars->empty()) remote.erase("variables");
  return true;
}

// Works like stripRemoteVariable, one level deeper. An input given as a plain text has no
// variables and yields false.
bool stripInputVariableJson(Json& inputs, const std::string& input, const std::string& variable) {
  if (!inputs.is_object()) return false;
  auto in = inputs.find(input);
  if (in == inputs.end() || !in->is_object()) return false;
  auto vars = in->find("variables");
  if (vars == in->end() || !vars->is_object() || !vars->contains(variable)) return false;
  vars->erase(variable);
  // Clean up from the inside out: the input can only turn out empty after its empty `variables`
  // has gone. {"DSN":{"variables":{"password":"p"}}} thus ends as {}, but an input that still has
  // a `value` stays.
  if (vars->empty()) in->erase("variables");
  if (in->empty()) inputs.erase(input);
  return true;
}

// Edits both parsed maps for one field and returns an entry for each value really removed. Callers
// rely on the order: the field's own value first, then its variables in schema order.
std::vector<DetectedSchemaSecret> stripFieldSecretsJson(const registry::SettingsField& field,
                                                        Json& inputs, Json& remote) {
  std::vector<DetectedSchemaSecret> found;
  // The kind decides which map is searched: environment, argument and header values sit in
  // `inputs`, remote variables in `remote`. A secret field of another kind has no own value
  // removed.
  if (field.secret) {
    if (field.kind == registry::kFieldKindEnv || field.kind == registry::kFieldKindArgument ||
        field.kind == registry::kFieldKindHeader) {
      if (stripInputValue(inputs, field.name)) {
        config::SecretPath path =
            pathOf(field.kind == registry::kFieldKindHeader ? config::kSecretKindHeader
                                                            : config::kSecretKindInput);
        // A header's own value is filed under `name` too; `header` is filled in only for a
        // header's variables below.
        path.name = field.name;
        found.push_back({field.name, std::move(path)});
      }
    } else if (field.kind == registry::kFieldKindRemoteVariable) {
      if (stripRemoteVariable(remote, field.name)) {
        config::SecretPath path = pathOf(config::kSecretKindRemoteVariable);
        path.variable = field.name;
        found.push_back({field.name, std::move(path)});
      }
    }
  }
  // Variables have their own secret flag, so they are looked at even when the field itself is not
  // secret. If the field's own value was a plain text, the whole input is already gone and nothing
  // is found here.
  for (const registry::VariableField& variable : field.variables) {
    // The flag is tested first, because the call on its right removes the value as a side effect.
    if (!variable.secret || !stripInputVariableJson(inputs, field.name, variable.name)) continue;
    config::SecretPath path;
    if (field.kind == registry::kFieldKindHeader) {
      path = pathOf(config::kSecretKindHeaderVariable);
      path.header = field.name;
    } else {
      path = pathOf(config::kSecretKindInputVariable);
      path.input = field.name;
    }
    path.variable = variable.name;
    found.push_back({field.name + " / " + variable.name, std::move(path)});
  }
  return found;
}

// Runs `change` over the parsed map and writes the text back when it changed something.
template <class F>
auto editObject(base::json::RawJson& text, F change) {
  // `change` gets a parsed value to edit and its result is passed on, whether or not the text is
  // rewritten.
  Json parsed = detail::ParseObject(text);
  if (parsed.is_discarded()) parsed = Json();  // holds nothing: no member is found
  // The copy allows the comparison below. Without a real change the caller's text keeps its exact
  // spelling, spacing included, and an absent map stays empty rather than turning into "{}" or
  // "null".
  const Json before = parsed;
  auto result = change(parsed);
  if (parsed.is_object() && parsed != before) text = detail::Dump(parsed);
  return result;
}

}  // namespace

std::vector<std::string> DetectSecretKeys(const config::TextMap& env) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : env) {
    const std::string lower = asciiLower(key);
    for (std::string_view word : kSecretWords) {
      if (lower.find(word) != std::string::npos) {
        keys.push_back(key);
        // One matching word is enough; without the break a key such as SECRET_TOKEN would be
        // listed twice.
        break;
      }
    }
  }
  return keys;
}

std::vector<std::string> StripSecretValues(config::TextMap& env) {
  // The keys are copied out before anything is erased, so the map is not changed while it is being
  // walked.
  std::vector<std::string> keys = DetectSecretKeys(env);
  for (const std::string& key : keys) env.erase(key);
  return keys;
}

std::vector<std::string> DetectHeaderSecrets(const config::TextMap& headers) {
  std::vector<std::string> names;
  for (const auto& [header, value] : headers) {
    // `at` is the position of the "$" of the current placeholder; each pass must move it forward
    // or the loop would not end.
    for (size_t at = value.find("${"); at != std::string::npos; at = value.find("${", at)) {
      const size_t close = value.find('}', at + 2);
      // Without a closing brace after it, no later placeholder has one either.
      if (close == std::string::npos) break;
      if (close == at + 2) {  // "${}" names nothing
        // One step past the "$" is enough, since the next search cannot match the same "${" again.
        // In "${}${REAL}" it goes from 0 to 1 and finds the next one at 3.
        ++at;
        continue;
      }
      // For "Bearer ${API_TOKEN}", `at` is 7 and `close` is 18, so 9 characters are taken from
      // position 9. A "${" inside the name is not treated specially: "${a${b}c}" gives "a${b".
      std::string name = value.substr(at + 2, close - at - 2);
      if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(std::move(name));
      at = close + 1;
    }
  }
  return names;
}

// The checks run from the most specific reason to the general pattern, and the first that fails is
// reported: "A B=C" is refused for its '=', not for the space.
std::string EnvKeyReason(std::string_view key) {
  if (key.empty()) return "must not be empty";
  if (key.find('=') != std::string_view::npos) return "must not contain '='";
  if (key.find_first_of(" \t\n\v\f\r") != std::string_view::npos)
    return "must not contain whitespace";
  // key[0] exists because the empty key has already been refused. A digit is allowed from the
  // second character on, so "1ABC" fails and "_X1" passes.
  bool valid = isAsciiLetter(key[0]) || key[0] == '_';
  for (size_t i = 1; valid && i < key.size(); ++i)
    valid = isAsciiLetter(key[i]) || isAsciiDigit(key[i]) || key[i] == '_';
  if (!valid) return "must match [A-Za-z_][A-Za-z0-9_]*";
  return "";
}

std::string envValueReason(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it. Other control characters, such as a tab, pass.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
    return "must not contain control characters (newline, carriage return, or null)";
  return "";
}

std::optional<mcp::JsonObject> validateEnvKeys(const config::TextMap& env) {
  // The map is walked in key order, so with several bad keys the one that sorts first is reported.
  for (const auto& [key, value] : env)
    if (std::string reason = EnvKeyReason(key); !reason.empty())
      return toolError(fmt::format("invalid env key {}: {}", base::Quote(key), reason));
  return std::nullopt;
}

std::optional<mcp::JsonObject> validateEnvValues(const config::TextMap& env) {
  for (const auto& [key, value] : env)
    if (std::string reason = envValueReason(value); !reason.empty())
      return toolError(fmt::format("invalid env value for key {}: {}", base::Quote(key), reason));
  return std::nullopt;
}

std::optional<mcp::JsonObject> validateEnvAny(std::string_view env_object) {
  if (Refusal refusal = CheckEnvPatch(env_object)) return toolError(*refusal);
  return std::nullopt;
}

AddTransports validateAddTransports(std::string_view command, std::string_view url,
                                    std::string_view image, bool has_json_config) {
  const bool direct = !command.empty() || !url.empty() || !image.empty();
  // Without a direct transport there is nothing to conflict with, so json_config is reported just
  // as given, even when that too is absent.
  if (!direct) return {false, has_json_config, std::nullopt};
  if (Refusal refusal = CheckCustomTransports(command, url, image, has_json_config))
    return {true, has_json_config, toolError(*refusal)};
  return {true, false, std::nullopt};
}

std::vector<DetectedSchemaSecret> StripFieldSecrets(const registry::SettingsField& field,
                                                    base::json::RawJson& inputs,
                                                    base::json::RawJson& remote) {
  // The edits are nested so that the helper sees both parsed maps at once. The remote text is
  // written back first, as the inner call ends, then the inputs text.
  return editObject(inputs, [&](Json& in) {
    return editObject(remote, [&](Json& rem) { return stripFieldSecretsJson(field, in, rem); });
  });
}

bool StripInputVariable(base::json::RawJson& inputs, std::string_view input,
                        std::string_view variable) {
  return editObject(inputs, [&](Json& in) {
    return stripInputVariableJson(in, std::string(input), std::string(variable));
  });
}

base::Result<SchemaSecrets> stripSchemaSecrets(const base::Context& ctx,
                                               const CatalogEntryGetter* catalog,
                                               std::string_view source, std::string_view version,
                                               base::json::RawJson& inputs,
                                               std::string_view registry,
                                               base::json::RawJson& remote) {
  // This must come before the catalog check: a server without a catalog source succeeds even where
  // no catalog is wired.
  if (source.empty()) return SchemaSecrets{};
  if (!catalog)
    return base::Fail(Error::WithCause(kErrSchemaUnavailable.Message() + ": catalog not wired",
                                       kErrSchemaUnavailable));
  // The lookup comes before any edit, so when it fails both maps still hold what the caller passed
  // in.
  base::Result<registry::CatalogEntry> entry = catalog->GetEntry(ctx, source, version, registry);
  if (!entry)
    return base::Fail(Error::WithCauses(
        fmt::format("{}: {}", kErrSchemaUnavailable.Message(), entry.error().Message()),
        {kErrSchemaUnavailable, entry.error()}));
  SchemaSecrets out;
  out.detected = editObject(inputs, [&](Json& in) {
    return editObject(remote, [&](Json& rem) {
      std::vector<DetectedSchemaSecret> all;
      for (const registry::SettingsField& field : entry->settings_schema)
        for (DetectedSchemaSecret& found : stripFieldSecretsJson(field, in, rem))
          all.push_back(std::move(found));
      return all;
    });
  });
  out.declared_names = declaredSecretNames(&*entry);
  // The version comes from the entry and can differ from the one asked for: "^1" may give "1.4.0".
  out.version = entry->version;
  return out;
}

std::vector<std::string> declaredSecretNames(const registry::CatalogEntry* entry) {
  std::vector<std::string> names;
  if (!entry) return names;
  // A linear search keeps the names in order of first appearance, which a sorted set would lose.
  auto add = [&names](std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  };
  for (const registry::SettingsField& field : entry->settings_schema) {
    if (field.secret && !field.name.empty()) add(field.name);
    for (const registry::VariableField& variable : field.variables)
      if (variable.secret) add(field.name + " / " + variable.name);
  }
  // Slots for variables leave `path.name` empty and are skipped. A slot named like a secret field
  // adds nothing new.
  for (const config::SecretSlot& slot : entry->all_secret_slots)
    if (!slot.path.name.empty()) add(slot.path.name);
  return names;
}

std::string Derive(std::string_view source) {
  // The test on `slash + 1` keeps a trailing slash from giving an empty alias: "a/b/" is used
  // whole and becomes "a-b-", while "team/My_Server" is cut to "My_Server".
  if (size_t slash = source.rfind('/');
      slash != std::string_view::npos && slash + 1 < source.size())
    source = source.substr(slash + 1);
  std::string out;
  out.reserve(source.size());
  for (size_t i = 0; i < source.size();) {
    // Decoding whole characters gives one "-" for each, however many bytes it has. `i` advances by
    // the decoded size, before `rune` is changed.
    auto [rune, size] = base::DecodeRune(source, i);
    i += size;
    // Of the letters outside ASCII only these two lower-case into it.
    if (rune == U'\u212A') rune = U'k';  // KELVIN SIGN
    if (rune == U'\u0130') rune = U'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    if (rune >= U'A' && rune <= U'Z') rune = rune - U'A' + U'a';
    const bool keep =
        (rune >= U'a' && rune <= U'z') || (rune >= U'0' && rune <= U'9') || rune == U'-';
    // The cast loses nothing, because each character that passes `keep` is ASCII.
    out.push_back(keep ? static_cast<char>(rune) : '-');
  }
  return out;
}

}  // namespace qov::mgmt
