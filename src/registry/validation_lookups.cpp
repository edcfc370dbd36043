#include "registry/validation_lookups.h"

#include "registry/catalog_service.h"

namespace qov::registry {

namespace {

bool isInputKind(std::string_view kind) {
  return !kind.starts_with("remote") && kind != kFieldKindDestination;
}

}  // namespace

std::vector<SettingsField> CatalogSchemaReader::schema(std::string_view source) const {
  if (!catalog_) return {};
  base::Result<CatalogEntry> entry = catalog_->GetEntry(ctx_, source, "", "");
  if (!entry) {
    catalog_->Logger().Warn("catalog lookup failed during validation",
                            logging::String("source", source), logging::Err(entry.error()));
    return {};
  }
  return std::move(entry->settings_schema);
}

TemplatedInput CatalogTemplatedInputLookup::IsInputTemplated(std::string_view source,
                                                             std::string_view input) const {
  for (const SettingsField& f : schema(source))
    if (f.name == input && !f.value_template.empty()) return {true, f.value_template};
  return {};
}

std::string CatalogVariableFormatLookup::VariableFormat(std::string_view source,
                                                        std::string_view input,
                                                        std::string_view variable) const {
  for (const SettingsField& f : schema(source)) {
    if (f.name != input) continue;
    for (const VariableField& v : f.variables)
      if (v.name == variable) return v.format;
    return "";
  }
  return "";
}

std::string CatalogVariableFormatLookup::RemoteVariableFormat(std::string_view source,
                                                              std::string_view variable) const {
  for (const SettingsField& f : schema(source))
    if (f.kind == kFieldKindRemoteVariable && f.name == variable) return f.format;
  return "";
}

std::optional<std::set<std::string>> CatalogInputDeclarationLookup::DeclaredVariablesForInput(
    std::string_view source, std::string_view input) const {
  for (const SettingsField& f : schema(source)) {
    if (f.name != input || f.variables.empty()) continue;
    std::set<std::string> names;
    for (const VariableField& v : f.variables) names.insert(v.name);
    return names;
  }
  return std::nullopt;
}

bool CatalogInputDeclarationLookup::IsInputDeclared(std::string_view source,
                                                    std::string_view input) const {
  for (const SettingsField& f : schema(source))
    if (f.name == input && isInputKind(f.kind)) return true;
  return false;
}

bool CatalogInputDeclarationLookup::IsInputNonConfigurable(std::string_view source,
                                                           std::string_view input) const {
  for (const SettingsField& f : schema(source))
    if (f.name == input && isInputKind(f.kind)) return !f.configurable && f.value_template.empty();
  return false;
}

bool CatalogInputDeclarationLookup::IsRemoteVariableDeclared(std::string_view source,
                                                             std::string_view variable) const {
  for (const SettingsField& f : schema(source))
    if (f.kind == kFieldKindRemoteVariable && f.name == variable) return true;
  return false;
}

}  // namespace qov::registry
