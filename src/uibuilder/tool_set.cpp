/*
 * Assembles the ordered list of ui_builder__ tools and supplies the result and URL helpers for
 * their handlers. NewToolSet calls one factory per tool and, when given an origin address, wraps
 * each handler so that an answer with a dashboard's URL also names that origin. The finished list
 * goes into a const ToolSet, which hands out copies.
 */
#include <fmt/core.h>

#include <optional>
#include <string_view>

#include "base/json.h"
#include "uibuilder/export_tool.h"
#include "uibuilder/import_tool.h"
#include "uibuilder/tools.h"

namespace qov::uibuilder {

std::vector<mcp::ToolEntry> ToolSet::Tools(bool include) const {
  if (!include) return {};
  return entries_;
}

namespace {

// The tool's answers that give a dashboard's URL (`qov_url`, or the list's) name the
// dashboards' origin beside it.
mcp::ToolEntry namingDashboardOrigin(mcp::ToolEntry entry, std::string origin) {
  // The old handler is moved into the capture before the assignment replaces it, so `inner` is the
  // tool's own handler.
  entry.handler = [inner = std::move(entry.handler), origin = std::move(origin)](
                      const base::Context& ctx,
                      const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    base::Result<mcp::JsonObject> result = inner(ctx, req);
    if (!result) return result;
    std::optional<std::string_view> raw = result->Get("_meta");
    // A refusal has no `_meta`; it ends up as nullopt, just like text that doesn't parse, and is
    // returned unchanged.
    std::optional<mcp::JsonObject> meta = raw ? mcp::JsonObject::Parse(*raw) : std::nullopt;
    if (!meta || !(meta->Has("qov_url") || meta->Has("qov_dashboards"))) return result;
    // `_meta` keys stay in ascending byte order.
    Meta members(meta->Members().begin(), meta->Members().end());
    // For a created dashboard the order becomes qov_dashboard_name, qov_dashboard_origin,
    // qov_files, qov_path, qov_url.
    members["qov_dashboard_origin"] = base::json::String(origin);
    mcp::JsonObject sorted;
    for (auto& [key, value] : members) sorted.Set(key, std::move(value));
    result->Set("_meta", sorted.Encode());
    return result;
  };
  return entry;
}

}  // namespace

std::shared_ptr<const ToolSet> NewToolSet(std::shared_ptr<DashboardServicer> servicer,
                                          std::string project_dir, std::string dashboard_url,
                                          std::string dashboard_origin_url) {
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
  // Runs once the list is complete, so no tool is missed; the wrapper then decides for each
  // answer.
  if (!dashboard_origin_url.empty())
    for (mcp::ToolEntry& entry : entries)
      entry = namingDashboardOrigin(std::move(entry), dashboard_origin_url);
  return std::make_shared<const ToolSet>(std::move(entries));
}

mcp::JsonObject toolError(std::string_view text) { return mcp::TextResult(text, true); }

mcp::JsonObject toolResult(std::string_view text, const std::optional<Meta>& meta) {
  return meta ? mcp::TextResultWithMeta(text, *meta) : mcp::TextResult(text);
}

std::string dashboardURL(std::string_view base_url, std::string_view name) {
  // `base_url` must not end in a slash, or two would follow each other. `name` is inserted without
  // escaping.
  return fmt::format("{}/dashboards/{}/", base_url, name);
}

}  // namespace qov::uibuilder
