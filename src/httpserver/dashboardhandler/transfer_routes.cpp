/*
 * Serves the export and import of dashboards by turning requests into service calls and their
 * results into JSON or a zip download. Export has two separate calls: one derives the
 * requirements, the other returns the archive and may be given a manifest in its body. Import
 * starts with an upload that answers with an id; state, step, complete and cancel then name that
 * id, and nothing about an import is kept here between calls. Service failures are turned into a
 * status, code and details by the shared mapper table, and the two mappers at the end recognise
 * the errors of export and import.
 */
#include "httpserver/dashboardhandler/transfer_routes.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "dashboard/artifact/archive.h"
#include "dashboard/artifact/caps.h"
#include "dashboard/artifact/derive.h"
#include "dashboard/artifact/manifest.h"
#include "dashboard/artifact/pack.h"
#include "dashboard/export.h"
#include "dashboard/import.h"
#include "dashboard/importgate/binding.h"
#include "dashboard/importgate/gates.h"
#include "dashboard/importgate/satisfaction.h"
#include "dashboard/importstage/area.h"
#include "dashboard/service.h"
#include "httpserver/dashboardhandler/artifact_upload.h"
#include "registry/provenance.h"

namespace qov::httpserver::dashboardhandler {

using base::Error;
namespace json = base::json;
namespace artifact = dashboard::artifact;
namespace importgate = dashboard::importgate;

// Compared through base::Is, never by text. wrapCondition puts a specific reason behind it in the
// message and keeps it as the cause, so writeImportRefusal still recognises each variant.
const Error kErrNotOneStep = Error::New("the step submission is not one step");

namespace {

// JSON request bodies of these routes are read no further than this.
constexpr size_t kBodyLimit = 1048576;

// The result points into req.body and is valid only as long as the request. A longer body is cut,
// not refused as such: a JSON value that runs past the limit ends in the middle and then fails as
// invalid JSON.
std::string_view limited(const Request& req) {
  return std::string_view(req.body).substr(0, kBodyLimit);
}

// An empty vector gives [], not null. Callers that want null or no member at all test for
// emptiness first.
std::string textList(const std::vector<std::string>& texts) {
  json::Writer w;
  w.BeginArray();
  for (const auto& t : texts) w.String(t);
  w.EndArray();
  return w.Take();
}

// "%w: <text>" with the condition first.
Error wrapCondition(const Error& condition, const std::string& text) {
  // The message is for the reader, the cause is for code that tests with base::Is.
  return Error::WithCause(condition.Message() + ": " + text, condition);
}

void writeStatus(Response& res, std::string_view status) {
  json::Writer w;
  w.BeginObject().Member("status", status).EndObject();
  writeJSON(res, 200, w.Text());
}

// --- export ------------------------------------------------------------------

base::Result<std::optional<artifact::Manifest>> decodeFinalizedManifest(const Request& req) {
  // There are three outcomes: no manifest for an empty body or a JSON null, a decoded manifest, or
  // an error whose text is fit for the client. Callers have to test the result first and the
  // optional after it.
  std::string_view body = limited(req);
  if (body.empty()) return std::optional<artifact::Manifest>();
  nlohmann::json value;
  // Runs before the parser, so text that is nested too deeply is refused before a value is built
  // from it.
  if (base::Error err = base::json::CheckDepth(body))
    return base::Fail(
        base::Wrap(err, "the list of servers this dashboard needs is not valid JSON"));
  try {
    // The whole body must be one JSON value. Text after it is an error here, unlike in the step
    // submission below.
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // The parser's own message names where the text stops being JSON.
    return base::Fail(
        base::Errorf("the list of servers this dashboard needs is not valid JSON: {}", e.what()));
  }
  if (value.is_null()) return std::optional<artifact::Manifest>();
  if (!value.is_object())
    return base::Fail(base::Errorf(
        "the list of servers this dashboard needs has the wrong shape: expected an object, got {}",
        value.type_name()));
  // DecodeManifest takes text, so the parsed value is written out again. It therefore sees
  // normalised JSON in which a repeated key has already been reduced to its last value.
  base::Result<artifact::Manifest> manifest = artifact::DecodeManifest(value.dump());
  if (!manifest)
    return base::Fail(base::Wrap(manifest.error(),
                                 "the list of servers this dashboard needs has the wrong shape"));
  return std::optional<artifact::Manifest>(std::move(*manifest));
}

// --- import --------------------------------------------------------------------

struct importStepSubmission {
  // The mapping step needs its own flag because its bindings may be empty: {"mapping":{}} is a
  // mapping step with no bindings, while {} is no step at all.
  std::optional<dashboard::ImportCollisionDecision> collision;
  bool has_mapping = false;
  std::map<std::string, std::string> bindings;

  // Returns an empty Error when exactly one step is named and its fields fit together.
  // handleImportStep relies on this: after it passes, an absent collision can only mean the
  // mapping step.
  Error validate() const {
    if (collision && has_mapping)
      return wrapCondition(kErrNotOneStep, "it names both the collision step and the mapping step");
    if (!collision && !has_mapping)
      return wrapCondition(kErrNotOneStep,
                           "it names neither the collision step nor the mapping step");
    // The mapping step has nothing more to check here; the aliases are for the service to judge.
    if (!collision) return {};
    const std::string& r = collision->resolution;
    if (r == dashboard::kResolutionReplace) {
      if (!collision->name.empty())
        return wrapCondition(kErrNotOneStep,
                             "the replace path publishes under the target's own name and takes "
                             "no name of its own");
      return {};
    }
    if (r == dashboard::kResolutionImportAsNew) {
      // A name that was missing, null or "" in the request arrives here as the empty string, so
      // all three are refused alike.
      if (collision->name.empty())
        return wrapCondition(kErrNotOneStep, "the import-as-new path requires a name");
      return {};
    }
    // Also reached when no resolution was given: {"collision":{}} leaves it empty, and the message
    // then quotes "".
    return wrapCondition(
        kErrNotOneStep,
        fmt::format("{} is not a collision resolution, which is {} or {}", base::Quote(r),
                    base::Quote("replace"), base::Quote("import_as_new")));
  }
};

// Checks the shape and types only; whether the parts make up one step is left to validate. Unknown
// fields are refused at each level except inside bindings, whose keys are free local names.
base::Result<importStepSubmission> decodeImportStepSubmission(const Request& req) {
  auto fail = [](std::string_view why) {
    return base::Fail(base::Errorf("the step submission is not valid JSON: {}", why));
  };
  // Reading from a stream is what allows text after the first value, so `{"mapping":{}} more` is
  // accepted. An empty body makes the parser throw and is reported as invalid JSON.
  std::istringstream in{std::string(limited(req))};
  nlohmann::json value;
  try {
    in >> value;  // one value; whatever follows it is not read
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  // Returns the message for the first key outside the known ones, or nothing if all are known. It
  // expects an object, so the type is checked before each call.
  auto unknownKey = [&](const nlohmann::json& obj, std::initializer_list<std::string_view> known,
                        std::string_view where) -> std::optional<std::string> {
    for (auto& [k, v] : obj.items()) {
      bool ok = false;
      for (auto kk : known) ok = ok || k == kk;
      if (!ok) return fmt::format("unknown field {} in {}", base::Quote(k), where);
    }
    return std::nullopt;
  };
  auto wrongType = [](std::string_view where, std::string_view want, const nlohmann::json& v) {
    return fmt::format("{}: expected {}, got {}", where, want, v.type_name());
  };
  if (!value.is_object()) return fail(wrongType("the submission", "an object", value));
  if (auto bad = unknownKey(value, {"collision", "mapping"}, "the submission")) return fail(*bad);
  importStepSubmission out;
  // An explicit null counts as absent, here and for the members below.
  // {"collision":null,"mapping":{}} is therefore a plain mapping step.
  if (auto c = value.find("collision"); c != value.end() && !c->is_null()) {
    if (!c->is_object()) return fail(wrongType("collision", "an object", *c));
    if (auto bad = unknownKey(*c, {"resolution", "name"}, "collision")) return fail(*bad);
    dashboard::ImportCollisionDecision d;
    // Both fields are strings with the same rules, so the loop pairs each key with the address of
    // its target in d. A missing or null key leaves the target empty for validate to judge.
    for (auto [key, field] : {std::pair{"resolution", &d.resolution}, std::pair{"name", &d.name}}) {
      auto v = c->find(key);
      if (v == c->end() || v->is_null()) continue;
      if (!v->is_string()) return fail(wrongType(fmt::format("collision.{}", key), "a string", *v));
      *field = v->get<std::string>();
    }
    // Set even when both fields are empty, so that {"collision":{}} counts as a collision step and
    // gets the message about its resolution.
    out.collision = d;
  }
  if (auto m = value.find("mapping"); m != value.end() && !m->is_null()) {
    if (!m->is_object()) return fail(wrongType("mapping", "an object", *m));
    if (auto bad = unknownKey(*m, {"bindings"}, "mapping")) return fail(*bad);
    out.has_mapping = true;
    if (auto b = m->find("bindings"); b != m->end() && !b->is_null()) {
      if (!b->is_object()) return fail(wrongType("mapping.bindings", "an object", *b));
      for (auto& [local, alias] : b->items()) {
        // One value that is not a string refuses the whole submission, and the message names the
        // local name it stands under. Nothing has reached the service at this point.
        if (!alias.is_string())
          return fail(wrongType(fmt::format("mapping.bindings.{}", local), "a string", alias));
        out.bindings[local] = alias.get<std::string>();
      }
    }
  }
  return out;
}

// Answers a failed import call. The conditions of the request itself are tested first, before the
// mapper table is asked. Kinds of error that have no branch here get their status and code from
// that table.
void writeImportRefusal(const Route& route, Response& res, const Error& err) {
  if (artifactPartCountRefused(err) || base::Is(err, kErrNotOneStep)) {
    writeJSON(res, 422, structuredError(err.Message(), "validation_failed", "{}"));
    return;
  }
  // This refusal has the simple body without a code, unlike the one above, which shares its
  // status.
  if (base::Is(err, kErrNotSingleFileUpload)) {
    writeSimpleError(res, 422, err.Message());
    return;
  }
  // The name is empty because an import is addressed by its id. Mappers that need a dashboard name
  // have to take it from the error.
  MappedError mapped = mapDashboardError("", err);
  // Only an error that no mapper recognised is logged; recognised refusals are ordinary answers
  // and leave no log entry here.
  if (mapped.code == "internal_error")
    route.logger.Error("an import route failed with no carrier behind it",
                       logging::String("error", err.Message()));
  // The details are placed in the body as raw JSON, so an empty string would break it and is
  // replaced by an empty object.
  writeJSON(
      res, mapped.status,
      structuredError(err.Message(), mapped.code, mapped.details.empty() ? "{}" : mapped.details));
}

// Returns finished JSON, for use with Raw or RawMember. Passing it to Member would quote it as a
// string.
std::string localJson(const std::optional<importgate::Local>& local) {
  if (!local) return "null";
  json::Writer w;
  w.BeginObject().Member("name", local->name).Member("id", local->id).EndObject();
  return w.Take();
}

// Empty fields are left out, so a config with only a url gives an object with that one member, and
// a config with nothing set gives {}.
std::string configJson(const artifact::Config& c) {
  json::Writer w;
  w.BeginObject();
  if (!c.command.empty()) w.Member("command", c.command);
  if (!c.args.empty()) w.RawMember("args", textList(c.args));
  if (!c.url.empty()) w.Member("url", c.url);
  if (!c.image.empty()) w.Member("image", c.image);
  if (!c.transport.empty()) w.Member("transport", c.transport);
  w.EndObject();
  return w.Take();
}

// Writes the whole state of an import as one object, from which a client can show each step
// without a second call. Keys have to be followed by exactly one value and each Begin by its End,
// so a member added here belongs before the End of its own section.
std::string importStateJson(const dashboard::ImportReview& review) {
  const auto& gate = review.gate;
  json::Writer w;
  w.BeginObject().Member("id", review.id);
  // manifest
  w.Key("manifest").BeginObject().Member("id", gate.id).Member("name", gate.name);
  // The gate may hold no review or no manifest. The members are written all the same, with "", {}
  // and [], so a client finds the same keys in each case.
  w.Member("title", gate.review ? gate.review->title : "");
  w.RawMember("requirements", gate.manifest ? artifact::EncodeManifest(*gate.manifest) : "{}");
  w.RawMember("files", textList(gate.review ? gate.review->files : std::vector<std::string>{}));
  w.EndObject();
  // collision
  const auto& c = review.collision;
  w.Key("collision")
      .BeginObject()
      .Key("open")
      .Bool(c.open)
      .RawMember("target", localJson(c.target));
  w.Key("matching").BeginArray();
  for (const auto& m : c.matching) w.Raw(localJson(m));
  w.EndArray();
  w.Key("name_taken").Bool(c.name_taken);
  // Notice and remedy appear only when there is text, unlike the flags above, which are written
  // each time.
  if (!c.notice.empty()) w.Member("notice", c.notice);
  if (!c.remedy.empty()) w.Member("remedy", c.remedy);
  w.EndObject();
  // mapping
  w.Key("mapping").BeginObject().Key("rows").BeginArray();
  for (const auto& row : review.mapping.rows)
    w.BeginObject()
        .Member("local_name", row.local_name)
        .RawMember("requirement", artifact::EncodeRequirement(row.requirement))
        .Member("binding", row.binding)
        .Member("origin", row.origin)
        .EndObject();
  w.EndArray().Key("candidates").BeginArray();
  for (const auto& cand : review.mapping.candidates)
    w.BeginObject()
        .Member("alias", cand.alias)
        .RawMember("config", configJson(cand.config))
        .EndObject();
  w.EndArray().EndObject();
  // steps
  const auto& plan = review.plan;
  w.Key("steps").BeginObject();
  // An empty name in the plan means that the collision step is still open, shown as null. Once
  // settled, the name is written for both resolutions, although a replace submission may not carry
  // one.
  if (plan.name.empty()) {
    w.Key("collision").Null();
  } else {
    w.Key("collision")
        .BeginObject()
        .Member("resolution", plan.replace_target ? "replace" : "import_as_new")
        .Member("name", plan.name)
        .EndObject();
  }
  // Unset and empty differ: no bindings yet gives null, while a step submitted without any gives
  // {"bindings":{}}. A client can thus tell an unanswered step from an answered one.
  if (!plan.bindings) {
    w.Key("mapping").Null();
  } else {
    w.Key("mapping").BeginObject().Key("bindings").BeginObject();
    for (const auto& [local, alias] : *plan.bindings) w.Member(local, alias);
    w.EndObject().EndObject();
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace

// Advisories accompany a successful derivation and do not change the status; a derivation that
// fails answers through writeServiceError instead.
void handleExportDerive(const Route& route, Request& req, Response& res) {
  std::string name = req.PathValue("name");
  base::Result<dashboard::ExportDerivation> derived = route.service->DeriveManifest(req.ctx, name);
  if (!derived) {
    writeServiceError(res, name, derived.error());
    return;
  }
  json::Writer w;
  w.BeginObject().RawMember("requirements", artifact::EncodeManifest(derived->manifest));
  w.Key("advisories").BeginArray();
  for (const artifact::Advisory& a : derived->advisories) {
    w.BeginObject()
        .Member("code", a.code)
        .Member("severity", a.severity)
        .Member("message", a.message);
    // An advisory that concerns no particular entry has no `entry` member.
    if (!a.entry.empty()) w.Member("entry", a.entry);
    w.EndObject();
  }
  w.EndArray().EndObject();
  writeJSON(res, 200, w.Text());
}

void handleExportDownload(const Route& route, Request& req, Response& res) {
  std::string name = req.PathValue("name");
  // The body is decoded before the service is called, so a malformed manifest is refused without
  // an archive being built. An empty body is no error and passes on as no manifest.
  base::Result<std::optional<artifact::Manifest>> manifest = decodeFinalizedManifest(req);
  if (!manifest) {
    writeSimpleError(res, 422, manifest.error().Message());
    return;
  }
  base::Result<std::string> bytes = route.service->ArtifactBytes(req.ctx, name, *manifest);
  if (!bytes) {
    writeServiceError(res, name, bytes.error());
    return;
  }
  // The zip headers are set only once the bytes exist, since a failure before this point answers
  // with JSON.
  res.status = 200;
  res.SetHeader("Content-Type", "application/zip");
  // The file name is quoted as the header's syntax wants it: for alpha the value is attachment;
  // filename="alpha.zip".
  res.SetHeader("Content-Disposition", "attachment; filename=" + base::Quote(name + ".zip"));
  // Keeps browsers and proxies from storing the archive, so a later download is built anew from
  // the dashboard.
  res.SetHeader("Cache-Control", "no-store");
  res.body = std::move(*bytes);
}

// Both a malformed upload and a refusal by the service end in writeImportRefusal. On success the
// id is the client's only handle on the import, and the later calls take it from their path.
void handleImportUpload(const Route& route, Request& req, Response& res) {
  base::Result<ArtifactUpload> upload = ParseArtifactUpload(req);
  if (!upload) {
    writeImportRefusal(route, res, upload.error());
    return;
  }
  base::Result<std::string> id = route.service->IngestImport(req.ctx, *upload);
  if (!id) {
    writeImportRefusal(route, res, id.error());
    return;
  }
  json::Writer w;
  w.BeginObject().Member("id", *id).EndObject();
  writeJSON(res, 200, w.Text());
}

// Asks the service for the review on each request. Since a step answers only with a status, this
// is where a client reads what the step changed.
void handleImportState(const Route& route, Request& req, Response& res) {
  base::Result<dashboard::ImportReview> review =
      route.service->ReviewImport(req.ctx, req.PathValue("id"));
  if (!review) {
    writeImportRefusal(route, res, review.error());
    return;
  }
  writeJSON(res, 200, importStateJson(*review));
}

void handleImportStep(const Route& route, Request& req, Response& res) {
  std::string id = req.PathValue("id");
  base::Result<importStepSubmission> submission = decodeImportStepSubmission(req);
  // A body of the wrong shape gets the simple error without a code. A well-formed body that is not
  // one step goes through writeImportRefusal below and gets validation_failed.
  if (!submission) {
    writeSimpleError(res, 422, submission.error().Message());
    return;
  }
  if (Error err = submission->validate()) {
    writeImportRefusal(route, res, err);
    return;
  }
  // Needs the validation above: with both steps present this would submit the collision and drop
  // the mapping without a word, and with neither it would submit empty bindings.
  Error err = submission->collision
                  ? route.service->SubmitImportCollision(req.ctx, id, *submission->collision)
                  : route.service->SubmitImportBindings(req.ctx, id, submission->bindings);
  if (err) {
    writeImportRefusal(route, res, err);
    return;
  }
  writeStatus(res, "updated");
}

void handleImportComplete(const Route& route, Request& req, Response& res) {
  // The result is tested for failure only; its value is not part of the answer.
  base::Result<std::string> name = route.service->CompleteImport(req.ctx, req.PathValue("id"));
  if (!name) {
    writeImportRefusal(route, res, name.error());
    return;
  }
  writeStatus(res, "imported");
}

void handleImportCancel(const Route& route, Request& req, Response& res) {
  // The one service call in these handlers that is not given the request's context.
  if (Error err = route.service->Cancel(req.PathValue("id"))) {
    writeImportRefusal(route, res, err);
    return;
  }
  writeStatus(res, "cancelled");
}

// The bodies most refusals carry: the dashboard, or the local name and alias, with
// the diagnostic.
static std::string dashboardBody(std::string_view dashboard, std::string_view diagnostic) {
  return json::Writer()
      .BeginObject()
      .Member("dashboard", dashboard)
      .Member("diagnostic", diagnostic)
      .EndObject()
      .Take();
}

static std::string aliasBody(std::string_view local_name, std::string_view alias,
                             std::string_view diagnostic) {
  return json::Writer()
      .BeginObject()
      .Member("local_name", local_name)
      .Member("alias", alias)
      .Member("diagnostic", diagnostic)
      .EndObject()
      .Take();
}

// Recognises the refusals of an export; the answers are all 409. The name argument is not used,
// because the errors carry the names they need. base::As also looks through wrapped errors, so
// context added on the way here does not hide the type.
std::optional<MappedError> mapArtifactDerivationRefusal(std::string_view, const Error& err) {
  auto obj = [] { return json::Writer().BeginObject(); };
  if (const auto* e = base::As<artifact::IDAbsentError>(err))
    return MappedError{409, "id_absent", dashboardBody(e->dashboard, e->diagnostic)};
  if (const auto* e = base::As<artifact::RequirementsAbsentError>(err))
    return MappedError{409, "requirements_absent", dashboardBody(e->dashboard, e->diagnostic)};
  if (const auto* e = base::As<artifact::ReservedAliasError>(err))
    return MappedError{409, "alias_reserved", aliasBody(e->local_name, e->alias, e->Message())};
  if (const auto* e = base::As<artifact::AliasNotConfiguredError>(err))
    return MappedError{409, "alias_not_configured",
                       aliasBody(e->local_name, e->alias, e->Message())};
  if (const auto* e = base::As<registry::CatalogUnavailableError>(err)) {
    json::Writer w = obj();
    // An empty list is written as null rather than [], so the member is there each time. The
    // optional members below are left out when empty.
    w.RawMember("registries", e->registries.empty() ? "null" : textList(e->registries));
    if (!e->local_name.empty()) w.Member("local_name", e->local_name);
    if (!e->alias.empty()) w.Member("alias", e->alias);
    if (!e->source.empty()) w.Member("source", e->source);
    if (!e->unconfigured.empty()) w.RawMember("unconfigured_registries", textList(e->unconfigured));
    return MappedError{409, "catalog_unavailable", w.EndObject().Take()};
  }
  if (const auto* e = base::As<artifact::CapExceededError>(err)) {
    json::Writer w = obj();
    w.Member("cap", e->cap).Key("limit").Int(e->limit).Key("actual").Int(e->actual);
    // The pool figures are written as a pair as soon as one of them is above zero. With 0 bytes
    // and 3 files both members appear; with both at zero neither does.
    if (e->pool_bytes > 0 || e->pool_files > 0)
      w.Key("pool_bytes").Int(e->pool_bytes).Key("pool_files").Int(e->pool_files);
    return MappedError{409, "export_cap_exceeded", w.EndObject().Take()};
  }
  if (const auto* e = base::As<artifact::ComponentsFileError>(err))
    return MappedError{
        409, "components_path_conflict",
        obj().Member("path", e->path).Member("diagnostic", e->diagnostic).EndObject().Take()};
  // The details name both sides of the clash, each by its path in the archive and by its own path,
  // so that the two files can be found.
  if (const auto* e = base::As<artifact::CaseFoldCollisionError>(err))
    return MappedError{409, "case_fold_collision",
                       obj()
                           .Member("first_archive_path", e->first_archive_path)
                           .Member("second_archive_path", e->second_archive_path)
                           .Member("first_path", e->first_path)
                           .Member("second_path", e->second_path)
                           .Member("diagnostic", e->diagnostic)
                           .EndObject()
                           .Take()};
  // No match is not a failure: it leaves the error to the next mapper, and in the end to the
  // internal_error fallback.
  return std::nullopt;
}

// Recognises the refusals of an import, with statuses that differ by cause. Typed errors are read
// for their details, while bare conditions are tested with base::Is and get {}, apart from the
// unreadable upload, whose details are built from the message.
std::optional<MappedError> mapArtifactIngestRefusal(std::string_view, const Error& err) {
  auto obj = [] { return json::Writer().BeginObject(); };
  // An upload that is no readable zip archive is the sender's fault, not the server's.
  if (base::Is(err, artifact::kErrNotExportFile))
    return MappedError{
        400, "not_an_export_file",
        obj()
            .Member("diagnostic",
                    fmt::format("The uploaded file is not a dashboard export file ({}), so "
                                "nothing was staged. Only the .zip file that a dashboard's "
                                "export produced imports.",
                                err.Message()))
            .EndObject()
            .Take()};
  // The class of the report picks the code: a version gap has its own, and every other class
  // counts as unsatisfied. The details are the report's own JSON, passed on unchanged.
  if (const auto* e = base::As<importgate::UnsatisfiedError>(err))
    return MappedError{409,
                       e->report.Class() == importgate::kGapClassVersionGap
                           ? "requirement_version_gap"
                           : "requirements_unsatisfied",
                       e->report.Details()};
  if (const auto* e = base::As<importgate::RuntimeVersionUnsupportedError>(err)) {
    json::Writer w = obj();
    w.Member("diagnostic", e->diagnostic);
    // Left out when nothing was declared, so a client can tell a missing version from an
    // unsupported one.
    if (!e->declared.empty()) w.Member("runtime_version", e->declared);
    return MappedError{422, "runtime_version_unsupported", w.EndObject().Take()};
  }
  if (const auto* e = base::As<importgate::SchemaNewerError>(err))
    return MappedError{422, "schema_version_newer",
                       obj()
                           .Member("declared_schema_version", e->declared)
                           .Member("supported_schema_version", e->supported)
                           .Member("diagnostic", e->diagnostic)
                           .EndObject()
                           .Take()};
  if (const auto* e = base::As<importgate::AliasNotOfferedError>(err))
    return MappedError{409, "alias_not_offered", aliasBody(e->local_name, e->alias, e->diagnostic)};
  if (base::Is(err, importgate::kErrReplaceNotOffered))
    return MappedError{409, "replace_target_not_offered", "{}"};
  if (const auto* e = base::As<dashboard::ReplaceTargetChangedError>(err))
    return MappedError{409, "replace_target_changed", dashboardBody(e->dashboard, e->diagnostic)};
  // Answers 503, not 500 as for a failed write, because this condition says that the write did not
  // start.
  if (base::Is(err, dashboard::kErrImportWriteNotStarted))
    return MappedError{503, "import_write_timeout", "{}"};
  if (const auto* e = base::As<dashboard::ImportPublishCrossDeviceError>(err))
    return MappedError{500, "import_publish_cross_device",
                       obj().Member("diagnostic", e->diagnostic).EndObject().Take()};
  // Must stay ahead of the bare kErrImportWriteFailed test further down. Both give the same status
  // and code, but only the typed error can name the dashboard and the cause; in the other order an
  // error matching both would lose them.
  if (const auto* e = base::As<dashboard::ImportWriteFailedError>(err)) {
    // What went wrong, so that a defect found only at publication can be told apart from a
    // fault of this machine.
    json::Writer w = obj();
    w.Member("dashboard", e->dashboard);
    // The cause is optional and is left out when the error holds none.
    if (e->cause) w.Member("cause", e->cause.Message());
    return MappedError{500, "import_write_failed", w.EndObject().Take()};
  }
  // Catches the condition when it comes without its typed carrier, so the code stays the same and
  // only the details are empty.
  if (base::Is(err, dashboard::kErrImportWriteFailed))
    return MappedError{500, "import_write_failed", "{}"};
  // The import named in the path is not staged, hence 404 as for any resource that is not there.
  if (base::Is(err, dashboard::importstage::kErrNotStaged))
    return MappedError{404, "import_not_staged", "{}"};
  return std::nullopt;
}

}  // namespace qov::httpserver::dashboardhandler
