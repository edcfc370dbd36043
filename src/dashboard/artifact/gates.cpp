/*
 * Decides whether a dashboard's declaration may go on to export, and words the refusal when it may
 * not. Each gate returns an empty error on success; on failure it builds a typed error holding the
 * dashboard name and a long repair text, and ties it to a sentinel, so that a caller can match the
 * kind of refusal or pull out the details. The gates share no state and don't call each other, so
 * passing one says nothing about the other.
 */
#include "dashboard/artifact/gates.h"

#include <initializer_list>

#include <fmt/core.h>

#include "base/format.h"

namespace qov::dashboard::artifact {

const base::Error kErrIDAbsent = base::Error::New("dashboard has no id");
const base::Error kErrRequirementsAbsent =
    base::Error::New("dashboard has no requirements declaration");

namespace {

// The sentences joined by one space, every "{name}" replaced by the dashboard name.
std::string render(std::string_view name, std::initializer_list<std::string_view> sentences) {
  std::string joined;
  for (std::string_view s : sentences) {
    if (!joined.empty()) joined += ' ';
    joined += s;
  }
  constexpr std::string_view kPlaceholder = "{name}";
  std::string out;
  size_t from = 0;
  // Replacement is a plain search because the texts hold a literal {} that fmt::format would read
  // as a replacement field. For "sales", the first sentence has its placeholder at index 11, so
  // the text before it and the name are copied and the search goes on from 17. The inserted name
  // isn't scanned, so a name that itself holds "{name}" stays as it is.
  for (size_t at = joined.find(kPlaceholder); at != std::string::npos;
       at = joined.find(kPlaceholder, from)) {
    out.append(joined, from, at - from);
    out += name;
    from = at + kPlaceholder.size();
  }
  out.append(joined, from);
  return out;
}

}  // namespace

std::string IDAbsentError::Message() const {
  return fmt::format("dashboard {} has no id", base::Quote(dashboard));
}

std::string RequirementsAbsentError::Message() const {
  return fmt::format("dashboard {} has no requirements declaration", base::Quote(dashboard));
}

std::string IDAbsentDiagnostic(std::string_view dashboard) {
  return render(
      dashboard,
      {"Dashboard `{name}` has a `schema_version` but no `id`.",
       "An export file must carry an `id`, and import never matches a dashboard with no `id` "
       "to a dashboard the recipient already has.",
       "Restore the `id` from version control, since `dashboard.json` is a version-controlled "
       "file.",
       "If the value is unrecoverable, `ui_builder__duplicate_dashboard` mints a fresh `id`, "
       "at the cost that import will treat the copy as a different dashboard from the "
       "original."});
}

std::string RequirementsAbsentDiagnostic(std::string_view dashboard) {
  return render(
      dashboard,
      {"Dashboard `{name}` has a `schema_version` but no `requirements` object: the "
       "declaration is absent, not empty.",
       "Export ships the list of servers this dashboard needs as its author wrote it, and a "
       "missing list is not a list of nothing.",
       "Call `ui_builder__update_dashboard` with `requirements` to declare the dashboard's MCP "
       "servers; a dashboard with no MCP dependencies declares `\"requirements\": {}`."});
}

base::Error GateID(const Declaration& declaration) {
  if (!declaration.id.empty()) return {};
  return base::Error::Typed(IDAbsentError{declaration.name, IDAbsentDiagnostic(declaration.name)},
                            kErrIDAbsent);
}

base::Error GateDeclaration(const Declaration& declaration) {
  // The flag decides, not the map's size: an empty map looks the same whether the object was
  // absent or authored as {}.
  if (declaration.requirements_present) return {};
  return base::Error::Typed(
      RequirementsAbsentError{declaration.name, RequirementsAbsentDiagnostic(declaration.name)},
      kErrRequirementsAbsent);
}

}  // namespace qov::dashboard::artifact
