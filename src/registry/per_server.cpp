#include "registry/per_server.h"

#include <set>

namespace qov::registry {

using config::SecretSlot;

namespace {

struct SlotTarget {
  size_t field;
  int variable;  // -1 for the field itself
};

SecretSlot slotOf(std::string_view kind) {
  SecretSlot s;
  s.path.kind = std::string(kind);
  return s;
}

// A secret field's one slot; none for a destination row.
std::optional<SecretSlot> fieldSlot(const SettingsField& field) {
  if (field.kind == kFieldKindEnv || field.kind == kFieldKindArgument) {
    SecretSlot s = slotOf(config::kSecretKindInput);
    s.path.name = field.name;
    return s;
  }
  if (field.kind == kFieldKindHeader) {
    SecretSlot s = slotOf(config::kSecretKindHeader);
    s.path.name = field.name;
    return s;
  }
  if (field.kind == kFieldKindRemoteVariable) {
    SecretSlot s = slotOf(config::kSecretKindRemoteVariable);
    s.path.variable = field.name;
    return s;
  }
  return std::nullopt;
}

SecretSlot variableSlot(const SettingsField& field, const VariableField& var) {
  if (field.kind == kFieldKindHeader) {
    SecretSlot s = slotOf(config::kSecretKindHeaderVariable);
    s.path.header = field.name;
    s.path.variable = var.name;
    return s;
  }
  SecretSlot s = slotOf(config::kSecretKindInputVariable);
  s.path.input = field.name;
  s.path.variable = var.name;
  return s;
}

// The preview of a templated field once stored secrets are known. Fixed variable values
// are not part of VariableField, so a non-secret variable without default renders as
// its placeholder, and an unstored secret as the not-set text even with a default.
std::string rerenderTemplatedPreview(const std::string& template_text,
                                     const std::vector<VariableField>& variables) {
  TextMap values;
  std::set<std::string, std::less<>> secrets;
  for (const VariableField& var : variables) {
    if (var.secret) {
      secrets.insert(var.name);
      if (var.stored) values[var.name] = std::string(kSecretMask);
    } else if (!var.default_.empty()) {
      values[var.name] = var.default_;
    }
  }
  return RenderTemplate(template_text, values, secrets);
}

void markStored(const base::Context& ctx, std::vector<SettingsField>& schema,
                std::string_view alias, const config::Scope& scope, const StoredLister& lister) {
  std::vector<SecretSlot> slots;
  std::vector<SlotTarget> targets;
  for (size_t fi = 0; fi < schema.size(); ++fi) {
    const SettingsField& field = schema[fi];
    if (field.secret) {
      if (std::optional<SecretSlot> s = fieldSlot(field)) {
        slots.push_back(std::move(*s));
        targets.push_back({fi, -1});
      }
      continue;
    }
    for (size_t vi = 0; vi < field.variables.size(); ++vi)
      if (field.variables[vi].secret) {
        slots.push_back(variableSlot(field, field.variables[vi]));
        targets.push_back({fi, int(vi)});
      }
  }
  if (slots.empty()) return;
  std::vector<bool> stored = lister.ListStored(ctx, alias, slots, scope);
  for (size_t k = 0; k < targets.size() && k < stored.size(); ++k) {
    SettingsField& field = schema[targets[k].field];
    if (targets[k].variable < 0)
      field.stored = stored[k];
    else
      field.variables[size_t(targets[k].variable)].stored = stored[k];
  }
  for (SettingsField& field : schema) {
    if (field.secret && field.stored) {
      field.preview = std::string(kSecretMask);
      continue;
    }
    if (field.value_template.empty()) continue;
    for (const VariableField& var : field.variables)
      if (var.secret && var.stored) {
        field.preview = rerenderTemplatedPreview(field.value_template, field.variables);
        break;
      }
  }
}

}  // namespace

std::vector<SettingsField> BuildPerServerSchema(
    const base::Context& ctx, const CatalogEntry* entry, std::string_view alias,
    const config::Scope& scope, const StoredLister* lister,
    const std::map<std::string, std::optional<std::string>>& inputs,
    const std::map<std::string, std::string>& remote_variables) {
  if (!entry) return {};
  std::vector<SettingsField> schema = entry->settings_schema;
  if (lister && !schema.empty()) markStored(ctx, schema, alias, scope, *lister);
  for (SettingsField& field : schema) {
    if (field.secret || !field.configurable) continue;
    if (field.kind == kFieldKindRemoteVariable) {
      auto it = remote_variables.find(field.name);
      if (it != remote_variables.end() && !it->second.empty()) field.preview = it->second;
      continue;
    }
    if (!field.value_template.empty()) continue;
    auto it = inputs.find(field.name);
    if (it != inputs.end() && it->second && !it->second->empty()) field.preview = *it->second;
  }
  return schema;
}

ServerSecretSlotsResult ServerSecretSlots(const base::Context& ctx, const CatalogGetter* catalog,
                                          const config::Server& server) {
  if (!server.secret_slots.empty()) return {server.secret_slots, true};
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& names = server.secrets ? *server.secrets : kNone;
  if (!server.source.empty() && catalog) {
    base::Result<CatalogEntry> entry =
        catalog->GetEntry(ctx, server.source, server.version, server.registry);
    if (entry) {
      std::vector<SecretSlot> slots = entry->execution.secret_slots;
      size_t from_catalog = slots.size();
      for (const std::string& name : names) {
        bool carried = false;
        for (size_t i = 0; i < from_catalog && !carried; ++i) carried = slots[i].path.name == name;
        if (carried) continue;
        SecretSlot s = slotOf(config::kSecretKindSecret);
        s.path.name = name;
        slots.push_back(std::move(s));
      }
      if (!slots.empty()) return {std::move(slots), true};
    }
  }
  ServerSecretSlotsResult out;
  for (const std::string& name : names) {
    SecretSlot s = slotOf(config::kSecretKindSecret);
    s.path.name = name;
    out.slots.push_back(std::move(s));
  }
  return out;
}

}  // namespace qov::registry
