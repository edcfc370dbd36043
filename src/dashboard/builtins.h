// Fixed data of the dashboard service: the built-in component catalogue, the name
// patterns of file components and the design-system reference handed to agents.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/component.h"

namespace qov::dashboard {

// The catalogue: one row per exported component or context of the kit, sorted by name in
// byte order. Read-only after its first use; readers copy rows before changing them.
const std::vector<Component>& BuiltinComponents();

// A component name: an ASCII capital, then ASCII letters and digits.
bool IsComponentName(std::string_view name);

// The leftmost `export [default] function Name` whose name is a component name
// (white space: space, tab, line feed, form feed, carriage return).
struct ExportFunctionMatch {
  size_t offset;  // where `export` starts
  std::string name;
};
std::optional<ExportFunctionMatch> FindExportFunction(std::string_view text);

// "text (gloss)": a term followed by its plain-words explanation.
std::string Glossed(std::string_view text, std::string_view gloss);
// The rule for a server that an imported dashboard can be bound to, and the text shown
// under a requirement when the project offers no such server.
const std::string& UsableServerRule();
const std::string& NoUsableServerText();

// The design-system reference, the same Markdown text on every call.
std::string_view GetDesignSystem();
inline constexpr std::string_view kDesignSystemVersion = "1";

}  // namespace qov::dashboard
