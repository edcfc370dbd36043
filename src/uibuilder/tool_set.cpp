#include <fmt/core.h>

#include "base/json.h"
#include "uibuilder/export_tool.h"
#include "uibuilder/import_tool.h"
#include "uibuilder/tools.h"

namespace qov::uibuilder {

std::vector<mcp::ToolEntry> ToolSet::Tools(bool include) const {
  if (!include) return {};
  return entries_;
}

std::shared_ptr<const ToolSet> NewToolSet(std::shared_ptr<DashboardServicer> servicer,
                                          std::string project_dir, std::string dashboard_url) {
  std::vector<mcp::ToolEntry> entries;
  entries.push_back(NewCreateDashboardTool(servicer, dashboard_url));
  entries.push_back(NewCreateComponentTool(servicer));
  entries.push_back(NewListDashboardsTool(servicer, dashboard_url));
  entries.push_back(NewDeleteDashboardTool(servicer));
  entries.push_back(NewRenameDashboardTool(servicer, dashboard_url));
  entries.push_back(NewDuplicateDashboardTool(servicer, dashboard_url));
  entries.push_back(NewListComponentsTool(servicer));
  entries.push_back(NewGetDesignSystemTool());
  entries.push_back(NewValidateDashboardTool(servicer));
  entries.push_back(NewUpdateDashboardTool(servicer));
  entries.push_back(NewExportDashboardTool(servicer));
  entries.push_back(NewImportDashboardTool(servicer, project_dir, dashboard_url));
  return std::make_shared<const ToolSet>(std::move(entries));
}

mcp::JsonObject toolError(std::string_view text) { return mcp::TextResult(text, true); }

mcp::JsonObject toolResult(std::string_view text, const std::optional<Meta>& meta) {
  return meta ? mcp::TextResultWithMeta(text, *meta) : mcp::TextResult(text);
}

std::string dashboardURL(std::string_view base_url, std::string_view name) {
  return fmt::format("{}/dashboards/{}/", base_url, name);
}

}  // namespace qov::uibuilder
