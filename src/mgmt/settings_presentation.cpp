/*
 * Turns settings fields and secret slots into two kinds of output: JSON metadata and indented
 * plain text. The field list comes from the registry, which is handed a server's scope, inputs and
 * remote variables gathered here. Slots and fields are tied together by display name, so the
 * naming function's result serves as the JSON label, the key of the resolved set and the lookup
 * key in the missing-secrets text. Nothing is kept between calls; keychain state enters through
 * the checker the caller passes in.
 */
#include "mgmt/settings_presentation.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/check.h"
#include "base/format.h"

namespace qov::mgmt {

using registry::SettingsField;

namespace {

// Omits the key entirely when the value is empty, so a reader of the JSON sees an unset value and
// an empty string alike.
void memberIfSet(base::json::Writer& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Member(key, value);
}

void choicesIfSet(base::json::Writer& w, const std::vector<std::string>& choices) {
  if (choices.empty()) return;
  w.Key("choices").BeginArray();
  for (const std::string& choice : choices) w.String(choice);
  w.EndArray();
}

void writeField(base::json::Writer& w, const SettingsField& f) {
  w.BeginObject()
      .Member("name", f.name)
      .Member("kind", f.kind)
      .Key("required")
      .Bool(f.required)
      .Key("secret")
      .Bool(f.secret)
      .Key("configurable")
      .Bool(f.configurable)
      .Key("stored")
      .Bool(f.stored);
  memberIfSet(w, "description", f.description);
  memberIfSet(w, "preview", f.preview);
  memberIfSet(w, "default", f.default_);
  memberIfSet(w, "format", f.format);
  choicesIfSet(w, f.choices);
  memberIfSet(w, "placeholder", f.placeholder);
  // Absence means false here, unlike the flags above, which are written even when false.
  if (f.repeated) w.Key("repeated").Bool(true);
  memberIfSet(w, "argumentType", f.argument_type);
  memberIfSet(w, "valueHint", f.value_hint);
  memberIfSet(w, "value", f.value);
  memberIfSet(w, "valueTemplate", f.value_template);
  if (!f.variables.empty()) {
    w.Key("variables").BeginArray();
    for (const registry::VariableField& v : f.variables) {
      w.BeginObject()
          .Member("name", v.name)
          .Key("required")
          .Bool(v.required)
          .Key("secret")
          .Bool(v.secret)
          .Key("stored")
          .Bool(v.stored);
      memberIfSet(w, "description", v.description);
      memberIfSet(w, "default", v.default_);
      memberIfSet(w, "format", v.format);
      choicesIfSet(w, v.choices);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

std::vector<config::SecretPath> slotPaths(const std::vector<config::SecretSlot>& slots) {
  std::vector<config::SecretPath> paths;
  paths.reserve(slots.size());
  for (const config::SecretSlot& slot : slots) paths.push_back(slot.path);
  return paths;
}

// Unnamed rows (the destination, most positional arguments) are never a slot's field.
const SettingsField* fieldNamed(const std::vector<SettingsField>& fields, std::string_view name) {
  // Without this guard an empty name would match the first unnamed row.
  if (name.empty()) return nullptr;
  // The first match wins if names repeat. The returned pointer refers into the vector, so it holds
  // only while the vector lives and is not resized.
  for (const SettingsField& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

// What a field the missing-secrets block names will render as.
std::string shownValue(const SettingsField& f) {
  // Tested first so that a secret's preview or default is not used as its shown text.
  if (f.secret) return registry::NotSetText(f.name);
  if (!f.preview.empty()) return f.preview;
  if (!f.default_.empty()) return f.default_;
  return "(unset)";
}

void narrateVariable(std::string& out, const registry::VariableField& v) {
  out += "       " + v.name;
  if (!v.format.empty()) out += " (" + v.format + ")";
  if (!v.description.empty()) out += ": " + v.description;
  out += "\n";
  if (!v.default_.empty()) out += "         Default: " + v.default_ + "\n";
}

}  // namespace

base::json::RawJson settingsSchemaToMeta(const std::vector<SettingsField>& schema) {
  // An empty schema gives a default-constructed RawJson, not "[]"; secretSlotsToMeta, by contrast,
  // writes an empty array when there are no slots.
  if (schema.empty()) return {};
  base::json::Writer w;
  w.BeginArray();
  for (const SettingsField& f : schema) writeField(w, f);
  w.EndArray();
  return w.Take();
}

base::json::RawJson secretSlotsToMeta(const std::vector<config::SecretSlot>& slots) {
  base::json::Writer w;
  w.BeginArray();
  for (const config::SecretSlot& slot : slots) {
    // Opens two objects, the slot and its nested path, which the paired EndObject calls below
    // close.
    w.BeginObject().Member("name", secretSlotDisplayName(slot)).Key("path").BeginObject();
    w.Member("kind", slot.path.kind);
    memberIfSet(w, "name", slot.path.name);
    memberIfSet(w, "input", slot.path.input);
    memberIfSet(w, "header", slot.path.header);
    memberIfSet(w, "variable", slot.path.variable);
    w.EndObject().EndObject();
  }
  w.EndArray();
  return w.Take();
}

// Variables of inputs and headers are qualified by their owner: header "X-Auth" with variable
// "token" gives "X-Auth.token". A remote variable keeps its bare name.
std::string secretSlotDisplayName(const config::SecretSlot& slot) {
  const config::SecretPath& p = slot.path;
  if (p.kind == config::kSecretKindInput || p.kind == config::kSecretKindHeader ||
      p.kind == config::kSecretKindSecret)
    return p.name;
  if (p.kind == config::kSecretKindInputVariable) return p.input + "." + p.variable;
  if (p.kind == config::kSecretKindHeaderVariable) return p.header + "." + p.variable;
  if (p.kind == config::kSecretKindRemoteVariable) return p.variable;
  // A kind added to the config needs its own branch above, or it ends up here.
  QOV_UNREACHABLE("mgmt: unhandled SecretKind: " + base::Quote(p.kind));
}

std::map<std::string, std::string> projectRemoteVariables(const config::Server* server) {
  std::map<std::string, std::string> out;
  // The order of these tests matters, since each one guards the dereference in the next. Any
  // missing level yields an empty map.
  if (!server || !server->remote || !server->remote->variables) return out;
  for (const auto& [name, value] : *server->remote->variables)
    out[name] = config::CoerceToString(value);
  return out;
}

std::vector<SettingsField> enrichSettingsSchema(
    const base::Context& ctx, const ConfigReader* config, const registry::StoredLister* stored,
    const registry::CatalogEntry* entry, std::string_view alias, const config::Server* server) {
  if (!entry) return {};
  // Without a config reader the schema is built against a default Scope.
  const config::Scope scope = config ? config->ScopeFor(alias) : config::Scope();
  std::map<std::string, std::optional<std::string>> inputs;
  if (server && server->inputs)
    for (const auto& [name, input] : *server->inputs) inputs[name] = input.value;
  return registry::BuildPerServerSchema(ctx, entry, alias, scope, stored, inputs,
                                        projectRemoteVariables(server));
}

// Returns nullopt when nothing could be checked, which differs from an empty set, meaning that
// every slot was checked and found missing. With slots a and b and b reported missing, the result
// is {a}.
std::optional<SecretNameSet> resolvedSecretSet(const std::vector<config::SecretSlot>& slots,
                                               const SecretChecker& checker,
                                               std::string_view alias) {
  if (!checker || slots.empty()) return std::nullopt;
  const std::vector<config::SecretPath> missing = checker(alias, slotPaths(slots));
  SecretNameSet resolved;
  for (const config::SecretSlot& slot : slots)
    if (std::find(missing.begin(), missing.end(), slot.path) == missing.end())
      resolved.insert(secretSlotDisplayName(slot));
  return resolved;
}

// The first source that applies wins: request value, template preview, secret state, plain
// preview, default, then "(unset)".
std::string renderFieldPreviewWithUserSettings(const SettingsField& field,
                                               const RequestInputValues* values,
                                               const SecretNameSet* resolved) {
  if (values) {
    // An empty request value counts as not supplied and falls through. A supplied secret is shown
    // as the mask, not echoed.
    if (auto it = values->find(field.name); it != values->end() && !it->second.empty())
      return field.secret ? std::string(registry::kSecretMask) : it->second;
  }
  // Has to precede the secret test, or a templated secret would lose its preview to the mask or
  // the not-set text.
  if (!field.value_template.empty()) return field.preview;
  if (field.secret) {
    // A null set, meaning no check was made, reads the same as a missing secret.
    if (resolved && resolved->contains(field.name)) return std::string(registry::kSecretMask);
    return registry::NotSetText(field.name);
  }
  if (!field.preview.empty()) return field.preview;
  if (!field.default_.empty()) return field.default_;
  return "(unset)";
}

std::string narrateConfiguredInputs(const std::vector<SettingsField>& fields,
                                    const std::vector<config::SecretSlot>& slots,
                                    const RequestInputValues* values, const SecretChecker& checker,
                                    std::string_view alias) {
  const std::optional<SecretNameSet> resolved = resolvedSecretSet(slots, checker, alias);
  // Borrows from the local optional above, which outlives the loop.
  const SecretNameSet* names = resolved ? &*resolved : nullptr;
  std::string out = "Configured inputs:";
  bool any = false;
  bool credentials = false;
  for (const SettingsField& f : fields) {
    if (f.kind == registry::kFieldKindDestination) continue;
    // Skips values the user cannot change; a non-configurable field with no value is still listed.
    if (!f.configurable && !f.value.empty()) continue;
    out += fmt::format("\n  {}: {}", f.name, renderFieldPreviewWithUserSettings(f, values, names));
    any = true;
    // Depends on the checked slots alone, so a secret given only in the request values does not
    // trigger the keychain sentence.
    if (f.secret && names && names->contains(f.name)) credentials = true;
  }
  // With no rows listed, the heading is dropped too and the caller gets an empty string.
  if (!any) return "";
  if (credentials) out += "\n\nAPI credentials resolved from keychain.";
  return out;
}

std::string narrateMissingSecrets(const std::vector<config::SecretSlot>& slots,
                                  const std::vector<SettingsField>& fields) {
  std::string out;
  for (const config::SecretSlot& slot : slots) {
    const std::string display = secretSlotDisplayName(slot);
    const SettingsField* f = fieldNamed(fields, display);
    // Falls back to the slot's own name when the display name matches no field, as can happen with
    // a qualified name such as "X-Auth.token". An empty path name finds nothing.
    if (!f) f = fieldNamed(fields, slot.path.name);
    // A slot with no matching field is still reported, by display name only.
    if (!f) {
      out += "  " + display + "\n";
      continue;
    }
    out += fmt::format("  {} ({}", display, f->kind);
    if (f->required) out += ", required";
    out += ")";
    if (!f->description.empty()) out += ": " + f->description;
    if (!f->default_.empty()) out += " (default: " + f->default_ + ")";
    out += "\n";
    std::string shown;
    if (!f->value_template.empty()) {
      out += "     Template: " + f->value_template + "\n";
      if (!f->variables.empty()) {
        out += "     Variables:\n";
        for (const registry::VariableField& v : f->variables) narrateVariable(out, v);
      }
      // Templated fields bypass shownValue, so a secret one shows its preview instead of the
      // not-set text.
      shown = f->preview;
    } else {
      shown = shownValue(*f);
    }
    out += "     Will render as: " + shown + "\n";
  }
  return out;
}

}  // namespace qov::mgmt
