// The export and import routes of the dashboard route set: derive and download an
// export, and upload, review, plan, complete and cancel an import, with the two mappers
// that turn export and import refusals into coded answers.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "httpserver/dashboardhandler/route.h"
#include "httpserver/http.h"

namespace qov::httpserver::dashboardhandler {

// "the step submission is not one step"
extern const base::Error kErrNotOneStep;

void handleExportDerive(const Route& route, Request& req, Response& res);
void handleExportDownload(const Route& route, Request& req, Response& res);
void handleImportUpload(const Route& route, Request& req, Response& res);
// The four below answer only under /api/dashboards/import/{id}.
void handleImportState(const Route& route, Request& req, Response& res);
void handleImportStep(const Route& route, Request& req, Response& res);
void handleImportComplete(const Route& route, Request& req, Response& res);
void handleImportCancel(const Route& route, Request& req, Response& res);

std::optional<MappedError> mapArtifactDerivationRefusal(std::string_view name,
                                                        const base::Error& err);
std::optional<MappedError> mapArtifactIngestRefusal(std::string_view name, const base::Error& err);

}  // namespace qov::httpserver::dashboardhandler
