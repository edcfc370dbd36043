// The ui_builder__ tools: the ordered set the in-process ui_builder server serves, the
// result builders every tool answers with, and the tools themselves.
//
// Every answer is one text block. A refusal is an isError result with one text and no
// `_meta`; a success carries machine-readable facts under `_meta`, keys "qov_...". No
// handler returns a protocol error. Arguments reach a handler undecoded; each handler
// checks what it needs (the advertised schemas are for clients only).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "dashboard/update.h"
#include "lifecycle/virtual_server.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "uibuilder/servicer.h"

namespace qov::uibuilder {

// The tools in the order they are listed to clients. The export and import tools take
// the two slots after update_dashboard once they exist.
class ToolSet final : public lifecycle::ToolSet {
 public:
  explicit ToolSet(std::vector<mcp::ToolEntry> entries) : entries_(std::move(entries)) {}
  // False: nothing; true: a fresh copy of every entry, in order.
  std::vector<mcp::ToolEntry> Tools(bool include) const;
  std::vector<mcp::ToolEntry> Entries() const override { return Tools(true); }

 private:
  const std::vector<mcp::ToolEntry> entries_;
};

// `project_dir` is the working directory; `dashboard_url` the local web server's base
// address ("http://localhost:PORT"). A non-empty `dashboard_origin_url`, where dashboards'
// code runs, is named as `_meta` `qov_dashboard_origin` in every answer that gives a
// dashboard's URL.
std::shared_ptr<const ToolSet> NewToolSet(std::shared_ptr<DashboardServicer> servicer,
                                          std::string project_dir, std::string dashboard_url,
                                          std::string dashboard_origin_url = {});

// `_meta` of a success: each key with its JSON value, written in ascending byte order.
using Meta = mcp::ResultMeta;
// isError, one text block, no `_meta`.
mcp::JsonObject toolError(std::string_view text);
// One text block and, when given, `meta` as `_meta`; isError false.
mcp::JsonObject toolResult(std::string_view text, const std::optional<Meta>& meta);

// "<base>/dashboards/<name>/".
std::string dashboardURL(std::string_view base_url, std::string_view name);

mcp::ToolEntry NewListDashboardsTool(std::shared_ptr<DashboardServicer> servicer,
                                     std::string base_url);
mcp::ToolEntry NewDeleteDashboardTool(std::shared_ptr<DashboardServicer> servicer);
mcp::ToolEntry NewRenameDashboardTool(std::shared_ptr<DashboardServicer> servicer,
                                      std::string base_url);
mcp::ToolEntry NewDuplicateDashboardTool(std::shared_ptr<DashboardServicer> servicer,
                                         std::string base_url);
mcp::ToolEntry NewListComponentsTool(std::shared_ptr<DashboardServicer> servicer);
mcp::ToolEntry NewGetDesignSystemTool();
mcp::ToolEntry NewValidateDashboardTool(std::shared_ptr<DashboardServicer> servicer);

// The authoring tools.
mcp::ToolEntry NewCreateDashboardTool(std::shared_ptr<DashboardServicer> servicer,
                                      std::string base_url);
mcp::ToolEntry NewCreateComponentTool(std::shared_ptr<DashboardServicer> servicer);
mcp::ToolEntry NewUpdateDashboardTool(std::shared_ptr<DashboardServicer> servicer);

// The answer to notes or bindings that name keys the dashboard does not declare.
std::string undeclaredKeysText(const dashboard::UndeclaredKeysError& err);

}  // namespace qov::uibuilder
