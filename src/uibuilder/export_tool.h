// ui_builder__export_dashboard: the tool through which an agent exports a dashboard, in
// two calls that share no state. The first (a name only) shows the derived requirements
// manifest with the export's advisories and writes nothing; the second sends the
// finalized manifest back in `requirements` and writes the archive under .qov/exports.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "dashboard/artifact/advisory.h"
#include "dashboard/artifact/caps.h"
#include "dashboard/artifact/manifest.h"
#include "dashboard/export.h"
#include "mcp/server.h"
#include "registry/provenance.h"
#include "uibuilder/servicer.h"

namespace qov::uibuilder {

mcp::ToolEntry NewExportDashboardTool(std::shared_ptr<DashboardServicer> servicer);

// The text builders of the tool's answers (pure).
struct advisoryPlacement {
  std::string entry;
  std::vector<std::string> messages;
};
std::string exportAdvisoryText(const std::vector<dashboard::artifact::Advisory>& advisories);
std::string archiveNoticeText(const std::vector<dashboard::artifact::Advisory>& archive_level);
std::string shadowRunLabel(int count);
std::string exportRefusalText(const base::Error& err);
std::string catalogUnavailableText(const registry::CatalogUnavailableError& err);
std::string registriesToRefresh(const std::vector<std::string>& registries);
std::string manifestInvalidText(const dashboard::ManifestInvalidError& err);
std::string capExceededText(const dashboard::artifact::CapExceededError& err);

}  // namespace qov::uibuilder
