/*
 * Exercises the export and import routes through a router over a dashboard service built in the
 * test, then checks the error mapping separately with errors made by hand. The fixture fills the
 * project's options, creates the service from them and registers the routes; after that a request
 * is served in memory and its response is compared by status, code, details or error text. Upload
 * bodies are put together from small multipart helpers that agree on one boundary. The mapping
 * test uses no fixture and calls mapDashboardError directly, so it needs neither a stored
 * dashboard nor a staged import.
 */
#include "httpserver/dashboardhandler/transfer_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dashboard/artifact/archive.h"
#include "dashboard/artifact/caps.h"
#include "dashboard/artifact/derive.h"
#include "dashboard/artifact/pack.h"
#include "dashboard/export.h"
#include "dashboard/import.h"
#include "dashboard/importgate/binding.h"
#include "dashboard/importgate/gates.h"
#include "dashboard/importgate/satisfaction.h"
#include "dashboard/importstage/area.h"
#include "dashboard/testing.h"
#include "registry/provenance.h"

namespace qov::httpserver::dashboardhandler {
namespace {

using base::Error;
using nlohmann::json;
namespace artifact = dashboard::artifact;
namespace importgate = dashboard::importgate;

// A project whose store has its import collaborators, with no configured servers.
struct Fixture {
  // Declared first and so destroyed last: the router and the service go away before the project
  // whose root and options they were built from.
  dashboard::testing::Project project;
  std::shared_ptr<dashboard::Service> service;
  Router router;

  // The order matters: the import collaborators go into the options before NewService receives
  // them, and the route takes the finished service before it is registered.
  Fixture() {
    project.options.validator = project.validator;
    auto none = [] { return std::vector<importgate::Candidate>{}; };
    // This and resolve below fail on each call, so a case that came to depend on the catalog would
    // get an error instead of an invented provenance or version.
    auto classify = [](const base::Context&, const registry::ServerDeclaration&,
                       const registry::RequirementLabel&) -> base::Result<registry::ProvenanceTag> {
      return base::Fail(Error::New("no catalog in this test"));
    };
    auto resolve =
        [](const base::Context&, const registry::ServerDeclaration&,
           const registry::RequirementLabel&) -> base::Result<registry::EffectiveVersion> {
      return base::Fail(Error::New("no catalog in this test"));
    };
    project.options.import.schema =
        std::make_shared<const importgate::SchemaGate>(importgate::NewSchemaGate("1"));
    project.options.import.satisfaction = std::make_shared<const importgate::SatisfactionChecker>(
        importgate::NewSatisfactionChecker(none, classify, resolve));
    // Uses the same empty candidate source as the satisfaction checker above, so both work from
    // one view of the servers.
    project.options.import.alias_mapper = std::make_shared<const importgate::Mapper>(none);
    // The staging area lies under the project's own root, which lets a test look for leftovers by
    // path.
    project.options.import.area = std::make_shared<dashboard::importstage::Area>(
        dashboard::importstage::Root(project.Root()), project.Root());
    service = std::shared_ptr<dashboard::Service>(dashboard::NewService(project.options));
    Route route;
    route.working_dir = project.Root();
    route.service = service;
    route.thumbnail_dir = project.options.thumbnails_dir;
    // A false result means success. The ASSERT macros cannot be used in a constructor, since they
    // return from the function, so a failed registration is recorded here and the test body still
    // runs.
    EXPECT_FALSE(route.Register(router));
  }

  // Each call builds a fresh request and response, but the service and router are shared, so
  // whatever one call stores the next can see. The path is passed still percent-encoded, as in
  // /api/dashboards/Bad%20Name/export. Without the last argument the request has no headers, hence
  // no Content-Type.
  Response serve(const std::string& method, const std::string& path, const std::string& body = "",
                 const Headers& headers = {}) {
    Request req;
    req.method = method;
    req.raw_path = path;
    req.body = body;
    req.headers = headers;
    Response res;
    router.Serve(req, res);
    return res;
  }
};

// The boundary B has to match the "--B" that part() writes and the "--B--" that callers append.
Headers multipart() { return {{"Content-Type", "multipart/form-data; boundary=B"}}; }
// Writes one part and no closing delimiter, so calls can be joined and the caller ends the body
// with "--B--\r\n". The line break after the content belongs to the next delimiter, not to the
// content: part(kFilePart, "1") carries a file of one byte.
std::string part(std::string_view disposition, std::string_view content) {
  return "--B\r\nContent-Disposition: " + std::string(disposition) + "\r\n\r\n" +
         std::string(content) + "\r\n";
}
// The disposition of an export file. The form field named x in the cases has no filename, and an
// upload holding only that field is answered as carrying no export file.
const std::string kFilePart = "form-data; name=\"file\"; filename=\"a.zip\"";

// What every pattern of the export and import routes answers: status, then either the
// structured code or, for the plain refusals, the one-key error body (code empty).
TEST(TransferRoutesTest, CodeTable) {
  Fixture f;
  // The download cases on sales need an existing dashboard, so that their 422 comes from the body
  // rather than from a missing name. Nothing below is meaningful if this fails, hence the ASSERT.
  ASSERT_FALSE(f.service->Create(base::Context(), dashboard::Metadata{.name = "sales"}));
  // No case stages an import, so this id is unknown throughout. The step cases with a bad body
  // still expect 422 rather than import_not_staged, which fixes the order: the submission is
  // checked before the id is looked up.
  const std::string id = std::string(32, 'a');
  struct Case {
    std::string name;
    std::string method, path, body;
    Headers headers;
    int status;
    // A third value, "-", stands for the plain-text 404, which has no JSON body to inspect.
    std::string code;          // "" for a body of "error" alone
    // Left empty it accepts whatever text came back, since every string starts with the empty
    // string.
    std::string error_prefix;  // the start of the error text, when it matters
  };
  // Two rows depend on how much of the body is read. The download row sends 2 * 1048576 = 2097152
  // filler characters inside a JSON string; reading stops after 1048576 bytes, in the middle of
  // that string, so the answer is "not valid JSON" although the whole body is well formed. The
  // step row with trailing text is the reverse: the first JSON value is complete, the rest is
  // ignored, and the request gets as far as the 404 for the unknown id.
  std::vector<Case> cases = {
      {"derive: no such dashboard",
       "GET",
       "/api/dashboards/nope/export",
       "",
       {},
       404,
       "dashboard_not_found",
       ""},
      {"derive: a bad name",
       "GET",
       "/api/dashboards/Bad%20Name/export",
       "",
       {},
       422,
       "validation_failed",
       ""},
      {"download: an array is the wrong shape",
       "POST",
       "/api/dashboards/sales/export",
       "[]",
       {},
       422,
       "",
       "the list of servers this dashboard needs has the wrong shape: "},
      {"download: only the first MiB is read",
       "POST",
       "/api/dashboards/sales/export",
       "{\"gh\": {\"note\": \"" + std::string(2 * 1048576, 'x') + "\"}}",
       {},
       422,
       "",
       "the list of servers this dashboard needs is not valid JSON: "},
      {"download: no such dashboard",
       "POST",
       "/api/dashboards/nope/export",
       "",
       {},
       404,
       "dashboard_not_found",
       ""},
      {"upload: not multipart",
       "POST",
       "/api/dashboards/import",
       "PK",
       {},
       422,
       "",
       "the export file upload is not a single-file multipart request: "},
      {"upload: only a form field", "POST", "/api/dashboards/import",
       part("form-data; name=\"x\"", "y") + "--B--\r\n", multipart(), 422, "validation_failed",
       "the export file upload is not a single-file multipart request: the request carries no "
       "export file"},
      {"upload: two files", "POST", "/api/dashboards/import",
       part(kFilePart, "1") + part("form-data; name=\"x\"", "y") + part(kFilePart, "2") +
           "--B--\r\n",
       multipart(), 422, "validation_failed", ""},
      // The sender's fault, said as such.
      {"upload: not an archive", "POST", "/api/dashboards/import",
       part(kFilePart, "not a zip") + "--B--\r\n", multipart(), 400, "not_an_export_file",
       "not a dashboard export file: reading the archive: zip: not a valid zip file"},
      {"state: another first segment", "GET", "/api/dashboards/sales/" + id, "", {}, 404, "-", ""},
      {"state: not staged",
       "GET",
       "/api/dashboards/import/" + id,
       "",
       {},
       404,
       "import_not_staged",
       ""},
      {"step: both parts",
       "PATCH",
       "/api/dashboards/import/" + id,
       R"({"collision": {"resolution": "import_as_new", "name": "x"}, "mapping": {"bindings": {}}})",
       {},
       422,
       "validation_failed",
       ""},
      {"step: neither part",
       "PATCH",
       "/api/dashboards/import/" + id,
       "{}",
       {},
       422,
       "validation_failed",
       ""},
      {"step: replace with a name",
       "PATCH",
       "/api/dashboards/import/" + id,
       R"({"collision": {"resolution": "replace", "name": "x"}})",
       {},
       422,
       "validation_failed",
       ""},
      {"step: import as new without a name",
       "PATCH",
       "/api/dashboards/import/" + id,
       R"({"collision": {"resolution": "import_as_new"}})",
       {},
       422,
       "validation_failed",
       ""},
      {"step: an unknown key",
       "PATCH",
       "/api/dashboards/import/" + id,
       R"({"collision": {"resolution": "replace", "force": true}})",
       {},
       422,
       "",
       "the step submission is not valid JSON: "},
      {"step: an empty body",
       "PATCH",
       "/api/dashboards/import/" + id,
       "",
       {},
       422,
       "",
       "the step submission is not valid JSON: "},
      {"step: not staged",
       "PATCH",
       "/api/dashboards/import/" + id,
       R"({"mapping": {"bindings": {}}} trailing text is not read)",
       {},
       404,
       "import_not_staged",
       ""},
      {"step: another first segment",
       "PATCH",
       "/api/dashboards/sales/" + id,
       "{}",
       {},
       404,
       "-",
       ""},
      {"complete: not staged",
       "POST",
       "/api/dashboards/import/" + id,
       "",
       {},
       404,
       "import_not_staged",
       ""},
      {"complete: another first segment", "POST", "/api/dashboards/x/" + id, "", {}, 404, "-", ""},
      {"cancel: not staged",
       "DELETE",
       "/api/dashboards/import/" + id,
       "",
       {},
       404,
       "import_not_staged",
       ""},
      {"cancel: another first segment", "DELETE", "/api/dashboards/x/" + id, "", {}, 404, "-", ""},
  };
  // The rows run in order against one fixture, so a new row that stages or removes something would
  // affect the rows after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = f.serve(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.code == "-") {  // the server's plain not-found reply
      EXPECT_EQ(res.body, "404 page not found\n");
      continue;
    }
    // With exceptions turned off, a body that is not JSON yields a discarded value, so the next
    // check fails and prints the body instead of throwing.
    json body = json::parse(res.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res.body;
    if (c.code.empty()) {
      // Together with the prefix check below this pins the single key: each row without a code has
      // a non-empty prefix, which only a key named error can satisfy.
      EXPECT_EQ(body.size(), 1u) << res.body;
    } else {
      EXPECT_EQ(body.value("code", ""), c.code) << res.body;
      // A missing details key is inserted as null by this lookup, so it fails the check like any
      // other non-object.
      EXPECT_TRUE(body["details"].is_object()) << res.body;
    }
    EXPECT_TRUE(body.value("error", "").starts_with(c.error_prefix)) << res.body;
  }
}

TEST(TransferRoutesTest, AnOversizedUploadIsACapRefusal) {
  Fixture f;
  // The limit is 32 * 1048576 = 33554432 bytes, and this file is one byte longer. The expected
  // actual value, 33554433, is the size of the file content alone, without the multipart framing
  // around it.
  std::string body = part(kFilePart, std::string(33554433, 'z')) + "--B--\r\n";
  Response res = f.serve("POST", "/api/dashboards/import", body, multipart());
  EXPECT_EQ(res.status, 409);
  json got = json::parse(res.body);
  EXPECT_EQ(got["code"], "export_cap_exceeded");
  EXPECT_EQ(got["details"],
            (json{{"cap", "archive_bytes"}, {"limit", 33554432}, {"actual", 33554433}}));
  // Nothing of the refused upload stays staged.
  EXPECT_FALSE(f.project.Exists(dashboard::importstage::Root(f.project.Root()) + "/x"));
}

// The two mappers, behind the store's own, in the order mapDashboardError tries them.
TEST(TransferRoutesTest, RefusalMappers) {
  registry::CatalogUnavailableError catalog;
  // Only the source is set; the registries stay at their default, which the expected details show
  // as null.
  catalog.source = "io.example/gh";
  importgate::Report gap;
  // The two reports differ only in which list holds one default entry. An entry in version_gaps
  // alone gives requirement_version_gap, while one in requirements gives requirements_unsatisfied.
  gap.version_gaps.push_back({});
  importgate::Report identity;
  identity.requirements.push_back({});
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string code;
    json details;  // null: not compared
  };
  // Most rows pair a typed payload, the source of the details, with the condition it stands for.
  // The "write failed" rows show the difference: with the payload the details name the dashboard
  // and the cause, while the bare condition keeps the status and code but has empty details. An
  // error that no mapper knows ends as 500 internal_error, with its text left out of the details.
  std::vector<Case> cases = {
      {"id absent", Error::Typed(artifact::IDAbsentError{"s", "d"}, artifact::kErrIDAbsent), 409,
       "id_absent", json{{"dashboard", "s"}, {"diagnostic", "d"}}},
      {"requirements absent",
       Error::Typed(artifact::RequirementsAbsentError{"s", "d"}, artifact::kErrRequirementsAbsent),
       409, "requirements_absent", json{{"dashboard", "s"}, {"diagnostic", "d"}}},
      {"catalog without registries", Error::Typed(catalog), 409, "catalog_unavailable",
       json{{"registries", nullptr}, {"source", "io.example/gh"}}},
      {"export cap with pool", artifact::NewCapExceededError("entry_count", 1, 2, {10, 1}), 409,
       "export_cap_exceeded",
       json{{"cap", "entry_count"},
            {"limit", 1},
            {"actual", 2},
            {"pool_bytes", 10},
            {"pool_files", 1}}},
      {"components path",
       Error::Typed(artifact::ComponentsFileError{"p", "d"}, artifact::kErrComponentsFile), 409,
       "components_path_conflict", json{{"path", "p"}, {"diagnostic", "d"}}},
      {"version gap only", importgate::NewUnsatisfiedError(gap), 409, "requirement_version_gap",
       nullptr},
      {"identity gap", importgate::NewUnsatisfiedError(identity), 409, "requirements_unsatisfied",
       nullptr},
      {"runtime without a declared version", importgate::GateRuntimeVersion(""), 422,
       "runtime_version_unsupported", nullptr},
      {"schema newer",
       Error::Typed(importgate::SchemaNewerError{"9", "1", "d"}, importgate::kErrSchemaNewer), 422,
       "schema_version_newer",
       json{{"declared_schema_version", "9"},
            {"supported_schema_version", "1"},
            {"diagnostic", "d"}}},
      {"alias not offered",
       Error::Typed(importgate::AliasNotOfferedError{"gh", "x", "d"},
                    importgate::kErrAliasNotOffered),
       409, "alias_not_offered", json{{"local_name", "gh"}, {"alias", "x"}, {"diagnostic", "d"}}},
      {"replace not offered", importgate::kErrReplaceNotOffered, 409, "replace_target_not_offered",
       json::object()},
      {"replace target changed",
       Error::Typed(dashboard::ReplaceTargetChangedError{"s", "d"},
                    dashboard::kErrReplaceTargetChanged),
       409, "replace_target_changed", json{{"dashboard", "s"}, {"diagnostic", "d"}}},
      {"write not started",
       Error::Typed(dashboard::ImportWriteTimeoutError{"i", Error::New("lock")},
                    dashboard::kErrImportWriteNotStarted),
       503, "import_write_timeout", json::object()},
      {"cross device",
       Error::Typed(dashboard::ImportPublishCrossDeviceError{"a", "b", "d"},
                    dashboard::kErrImportCrossDevice),
       500, "import_publish_cross_device", json{{"diagnostic", "d"}}},
      // What failed at publication is said, not only that it failed.
      {"write failed",
       Error::Typed(dashboard::ImportWriteFailedError{"s", Error::New("disk")},
                    dashboard::kErrImportWriteFailed),
       500, "import_write_failed", json{{"dashboard", "s"}, {"cause", "disk"}}},
      {"write failed, bare condition", base::Wrap(dashboard::kErrImportWriteFailed, "x"), 500,
       "import_write_failed", json::object()},
      {"not an export file",
       Error::WithCause("not a dashboard export file: reading the archive: zip: x",
                        artifact::kErrNotExportFile),
       400, "not_an_export_file",
       json{{"diagnostic",
             "The uploaded file is not a dashboard export file (not a dashboard export file: "
             "reading the archive: zip: x), so nothing was staged. Only the .zip file that a "
             "dashboard's export produced imports."}}},
      {"put-back lost",
       Error::Typed(dashboard::ImportPutBackLostError{"i", {}},
                    dashboard::importstage::kErrNotStaged),
       404, "import_not_staged", json::object()},
      // The store's rows take the import's name and plan refusals.
      {"name taken at the plan step", base::Wrap(importgate::kErrNameTaken, "x"), 409,
       "dashboard_name_taken", json::object()},
      {"an import manifest",
       Error::Typed(dashboard::ImportManifestInvalidError{{{"gh", "f", "m1"}}},
                    dashboard::kErrImportManifestInvalid),
       422, "validation_failed", json{{"diagnostics", {"m1"}}}},
      {"a custom requirement left unbound",
       base::Wrap(dashboard::importstage::kErrCustomUnbound, "x"), 422, "validation_failed",
       json::object()},
      {"unknown", Error::New("disk"), 500, "internal_error", json::object()},
  };
  for (const Case& c : cases) {
    // The name passed is sales while the payloads say s, so details that name s prove the value
    // came from the error.
    MappedError m = mapDashboardError("sales", c.err);
    EXPECT_EQ(m.status, c.status) << c.name;
    EXPECT_EQ(m.code, c.code) << c.name;
    // Null skips the comparison, whereas json::object() demands that the details be empty.
    if (!c.details.is_null()) {
      // The details arrive as JSON text; comparing parsed values makes key order and spacing
      // irrelevant.
      EXPECT_EQ(json::parse(m.details), c.details) << c.name;
    }
  }
}

}  // namespace
}  // namespace qov::httpserver::dashboardhandler
