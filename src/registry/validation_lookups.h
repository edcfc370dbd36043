// The catalog's answers to the input checks of input_validation.h, read from the
// settings schema of the source's latest catalog entry.
//
// Every call looks the entry up afresh (nothing is cached). A lookup made before the
// catalog's first load waits for it, bounded by the context given at construction (the
// run context, so a lookup never outlives shutdown). A failed lookup is logged at WARN
// ("catalog lookup failed during validation") and answers as an empty schema.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "registry/input_validation.h"
#include "registry/settings_schema.h"

namespace qov::registry {

class CatalogService;

// The schema lookup the three share; without a catalog the schema is empty and nothing
// is logged.
class CatalogSchemaReader {
 public:
  CatalogSchemaReader(std::shared_ptr<const CatalogService> catalog, base::Context ctx)
      : catalog_(std::move(catalog)), ctx_(std::move(ctx)) {}

 protected:
  std::vector<SettingsField> schema(std::string_view source) const;

 private:
  std::shared_ptr<const CatalogService> catalog_;
  base::Context ctx_;
};

class CatalogTemplatedInputLookup final : public TemplatedInputLookup, CatalogSchemaReader {
 public:
  using CatalogSchemaReader::CatalogSchemaReader;
  // The first field named `input`, of any kind, that has a value template.
  TemplatedInput IsInputTemplated(std::string_view source, std::string_view input) const override;
};

class CatalogVariableFormatLookup final : public VariableFormatLookup, CatalogSchemaReader {
 public:
  using CatalogSchemaReader::CatalogSchemaReader;
  // Only the first field named `input` (any kind) is looked at.
  std::string VariableFormat(std::string_view source, std::string_view input,
                             std::string_view variable) const override;
  std::string RemoteVariableFormat(std::string_view source,
                                   std::string_view variable) const override;
};

// Input kinds are every kind but the remote variables and the destination row.
class CatalogInputDeclarationLookup final : public InputDeclarationLookup, CatalogSchemaReader {
 public:
  using CatalogSchemaReader::CatalogSchemaReader;
  // The variables of the first field named `input` (any kind) that has any.
  std::optional<std::set<std::string>> DeclaredVariablesForInput(
      std::string_view source, std::string_view input) const override;
  bool IsInputDeclared(std::string_view source, std::string_view input) const override;
  bool IsInputNonConfigurable(std::string_view source, std::string_view input) const override;
  bool IsRemoteVariableDeclared(std::string_view source, std::string_view variable) const override;
};

}  // namespace qov::registry
