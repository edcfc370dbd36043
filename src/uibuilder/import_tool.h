// ui_builder__import_dashboard: an agent stages an export file another project wrote,
// relays the review to the user, and publishes it with the user's plan.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dashboard/import.h"
#include "mcp/server.h"
#include "uibuilder/servicer.h"

namespace qov::uibuilder {

mcp::ToolEntry NewImportDashboardTool(std::shared_ptr<DashboardServicer> servicer,
                                      std::string project_dir, std::string dashboard_url);

// Where the artifact text points: "~" and "~/..." below the home directory, an absolute
// path as it stands, anything else below the project; always lexically cleaned. The
// file system is not consulted.
base::Result<std::string> resolveArtifactPath(std::string_view project_dir,
                                              std::string_view artifact);
// The refusal of a failed open or status query of `path`.
std::string artifactSourceText(std::string_view path, const base::Error& err);

// The staged answer's text and its `_meta` review object, for `file_name` (the last
// element of the resolved path).
struct StagedAnswer {
  std::string text;
  std::string review_json;  // qov_import_review
};
StagedAnswer formatStagedResponse(std::string_view file_name, std::string_view id,
                                  const dashboard::ImportReview& review);

// "", "a", "a and b", "a, b and c".
std::string importNameList(const std::vector<std::string>& names);

}  // namespace qov::uibuilder
