// The front half of the import flow: intake, review and the two plan decisions.
#include "dashboard/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/rooted_dir.h"
#include "base/scope_exit.h"
#include "dashboard/artifact/archive.h"
#include "dashboard/artifact/caps.h"
#include "dashboard/import_flow.h"
#include "dashboard/service.h"

namespace qov::dashboard {

using base::Quote;

// The header declares these sentinels extern, which gives the const objects external linkage;
// without that declaration a const at namespace scope would be private to its translation unit.
const Error kErrImportCollaboratorsMissing =
    Error::New("the dashboard service was built without its import collaborators");
const Error kErrImportManifestInvalid =
    Error::New("the export file's list of servers this dashboard needs is not valid");
const Error kErrPlanDecisionInvalid =
    Error::New("the plan does not carry a decision this import can take");
const Error kErrRequirementUnbound =
    Error::New("every server this dashboard needs must be bound before the dashboard is written");
const Error kErrImportEntryInvalid =
    Error::New("the export file's entry is not a file of the dashboard");

// The text carries just the count, so three diagnostics end it with "3 violation(s)". The
// individual texts come from Messages(), in the order the diagnostics are stored.
std::string ImportManifestInvalidError::Message() const {
  return fmt::format("{}: {} violation(s)", kErrImportManifestInvalid.Message(),
                     diagnostics.size());
}

std::vector<std::string> ImportManifestInvalidError::Messages() const {
  std::vector<std::string> out;
  out.reserve(diagnostics.size());
  for (const artifact::Diagnostic& d : diagnostics) out.push_back(d.message);
  return out;
}

// The copy is taken first because err is moved into the typed payload. Both are needed: the
// payload supplies the message, and the cause lets callers still match the underlying error.
Error NewImportSourceError(Error err) {
  Error cause = err;
  return Error::Typed(ImportSourceError{std::move(err)}, std::move(cause));
}

// --- requirement rows -------------------------------------------------------------

namespace {

// Allocated once and never destroyed, so the returned reference stays valid even while other
// static objects are being torn down. The transparent comparator lets a string_view be looked up
// without building a string.
const std::map<std::string, std::string, std::less<>>& requirementFieldLabels() {
  static const auto* labels = new std::map<std::string, std::string, std::less<>>{
      {"provenance", "Where this server comes from"},
      {"source", "Source"},
      {"registry", "Registry URL"},
      {"version", "Version range needed"},
      {"config", "Execution details"},
      {"config.command", "Command"},
      {"config.args", "Arguments"},
      {"config.image", "Container image"},
      {"config.url", "Server URL"},
      {"config.transport", "Transport"},
      {"note", "Note"},
      {"requirements", "Servers this dashboard needs"},
  };
  return *labels;
}

// Builds one row and takes its label from the shared table, so a key and its label cannot drift
// apart between rows. With absent set, value holds an explanation to display and not data from the
// export file.
RequirementFact fact(std::string_view key, std::string value, bool absent = false) {
  return RequirementFact{std::string(key), RequirementFieldLabel(key), std::move(value), absent};
}

// Adds one row per non-empty execution field. A requirement without a config gets the explanatory
// row just when its provenance is custom; for other provenances nothing is added. A config that is
// present but has all of these fields empty gets that row whatever the provenance.
void appendConfigFacts(std::vector<RequirementFact>& rows, const artifact::Requirement& req) {
  const RequirementFact absent_config =
      fact("config", "The export file records no execution fields for this requirement.", true);
  if (!req.config) {
    if (req.provenance == artifact::kProvenanceCustom) rows.push_back(absent_config);
    return;
  }
  const artifact::Config& c = *req.config;
  const size_t before = rows.size();
  if (!c.command.empty()) rows.push_back(fact("config.command", c.command));
  // Joined for display: {"-y", "pkg"} becomes "-y pkg". The result does not record where one
  // argument ends, so it cannot be split back into the original list.
  std::string args = fmt::format("{}", fmt::join(c.args, " "));
  if (!args.empty()) rows.push_back(fact("config.args", std::move(args)));
  if (!c.image.empty()) rows.push_back(fact("config.image", c.image));
  if (!c.url.empty()) rows.push_back(fact("config.url", c.url));
  if (!c.transport.empty()) rows.push_back(fact("config.transport", c.transport));
  // An unchanged row count means that no field above had a value, so the reader sees an
  // explanation and not a silent gap.
  if (rows.size() == before) rows.push_back(absent_config);
}

}  // namespace

std::string RequirementFieldLabel(std::string_view key) {
  const auto& labels = requirementFieldLabels();
  if (auto it = labels.find(key); it != labels.end()) return it->second;
  // An unknown key is still displayed and not refused: "foo" becomes "foo (not recognized by this
  // QOV version)".
  return fmt::format("{} (not recognized by this QOV version)", key);
}

// Empty source, registry and version fields are skipped, while the note always yields a row. A
// non-custom requirement with just a source, no config and no note therefore gives two rows: the
// source, and the absent note.
std::vector<RequirementFact> RequirementFacts(const artifact::Requirement& requirement) {
  std::vector<RequirementFact> rows;
  if (!requirement.source.empty()) rows.push_back(fact("source", requirement.source));
  if (!requirement.registry.empty()) rows.push_back(fact("registry", requirement.registry));
  if (!requirement.version.empty()) rows.push_back(fact("version", requirement.version));
  appendConfigFacts(rows, requirement);
  if (!requirement.note.empty())
    rows.push_back(fact("note", requirement.note));
  else
    rows.push_back(fact("note", "The exporter wrote no note for this requirement.", true));
  return rows;
}

// --- the collision decision ---------------------------------------------------------

namespace {
// "<sentinel>: <text>", classifying as the sentinel.
Error detailed(const Error& sentinel, std::string_view text) {
  // The sentinel is attached as the cause as well as spelled in the text, so callers can classify
  // the refusal without parsing its message.
  return Error::WithCause(fmt::format("{}: {}", sentinel.Message(), text), sentinel);
}
}  // namespace

// Checks just that the resolution is known and that a name is present or missing as it demands. It
// does not look at the project's dashboards, so "replace" can pass here and still be refused by
// the collision model.
Error ImportCollisionDecision::validate() const {
  if (resolution == kResolutionReplace) {
    if (!name.empty())
      return detailed(kErrPlanDecisionInvalid,
                      "the replace path publishes under the target's own name and takes no "
                      "name of its own");
    return {};
  }
  if (resolution == kResolutionImportAsNew) {
    if (name.empty())
      return detailed(kErrPlanDecisionInvalid, "the import-as-new path requires a name");
    return {};
  }
  return Error::WithCause(fmt::format("{}: {} is not a collision resolution, which is {} or {}",
                                      kErrPlanDecisionInvalid.Message(), Quote(resolution),
                                      Quote(kResolutionReplace), Quote(kResolutionImportAsNew)),
                          kErrPlanDecisionInvalid);
}

// --- shared steps ---------------------------------------------------------------------

std::vector<importgate::Local> importFlow::locals(const std::vector<Listing>& listing) {
  // Order and count follow the listing, which the collision model expects. A dashboard without
  // metadata stays in with an empty id, so its name still counts as taken.
  std::vector<importgate::Local> out;
  out.reserve(listing.size());
  for (const Listing& row : listing)
    out.push_back({row.name, row.metadata ? row.metadata->id : std::string()});
  return out;
}

importgate::Collision importFlow::resolve(const importstage::Gate& gate,
                                          const std::vector<Listing>& listing) {
  // Works from the listing it is given and stores nothing, so each caller gets an answer as fresh
  // as the listing it fetched.
  return importgate::Resolve(gate.id, gate.name, locals(listing));
}

// Carries over the bindings of the dashboard about to be replaced. A requirement "db" that binds
// to "pg-main" gives db -> pg-main; one without binds_to gives db -> db. The map is empty when the
// plan replaces nothing, the target is no longer listed, or its metadata or requirements are
// missing.
std::map<std::string, std::string> importFlow::replacePrefill(const importstage::Plan& plan,
                                                              const std::vector<Listing>& listing) {
  std::map<std::string, std::string> prefill;
  if (!plan.replace_target) return prefill;
  for (const Listing& row : listing) {
    if (row.name != *plan.replace_target) continue;
    if (!row.metadata || !row.metadata->requirements) return prefill;
    for (const auto& [local, req] : *row.metadata->requirements)
      prefill[local] = req.binds_to ? *req.binds_to : local;
    return prefill;
  }
  return prefill;
}

importgate::Mapping importFlow::mappingFor(const Service& svc, const importstage::Gate& gate,
                                           const importstage::Plan& plan,
                                           const std::vector<Listing>& listing) {
  // Static, because the reference below needs an object to refer to when the gate has no manifest;
  // the conditional then yields an lvalue either way and copies nothing.
  static const artifact::Manifest kNone;
  const artifact::Manifest& manifest = gate.manifest ? *gate.manifest : kNone;
  const auto& mapper = svc.opts_.import.alias_mapper;
  // Without a configured mapper the rows are still prepared, by a temporary mapper that has no
  // server source.
  if (!mapper) return importgate::Mapper(nullptr).Prepare(manifest, replacePrefill(plan, listing));
  return mapper->Prepare(manifest, replacePrefill(plan, listing));
}

// Expects a decision that has passed validate(): whatever is not "replace" is taken as
// import-as-new here, so an unchecked resolution would slip through under the wrong meaning.
Result<importstage::PlanMutator> importFlow::collisionSubmission(
    const importgate::Collision& collision, const ImportCollisionDecision& decision) {
  if (decision.resolution == kResolutionReplace) return collision.Replace();
  return collision.ImportAsNew(decision.name);
}

// --- intake ------------------------------------------------------------------------------

namespace {

// Written by writeIngestedArtifact and reopened by gateIngested; both must use this same name
// inside the staged directory.
constexpr std::string_view kArtifactFile = ".artifact.zip";

// The fields of dashboard.json that the gates need. An empty string stands for a key that was
// missing, and the requirements are empty when the document declares none.
struct declaration {
  std::string id;
  std::string name;
  std::string schema_version;
  std::string entry;
  artifact::Manifest requirements;
};

// A missing key is not an error and gives an empty string, while a value of another type is
// refused: {"name": 3} fails with "name is not a string".
Result<std::string> stringMember(std::string_view doc, std::string_view key) {
  std::optional<std::string_view> raw = base::json::Member(doc, key);
  if (!raw) return std::string();
  std::optional<std::string> value = base::json::AsString(*raw);
  if (!value) return Fail(base::Errorf("{} is not a string", key));
  return *value;
}

Result<declaration> decodeDeclaration(std::string_view bytes) {
  auto fail = [](Error err) {
    return Fail(base::Wrap(err, "reading the validated export file's `dashboard.json`"));
  };
  // The syntax check and the object check come before any member lookup, so the lookups below work
  // on a well-formed object.
  if (Error err = base::json::Validate(bytes)) return fail(err);
  if (base::json::KindOf(bytes) != base::json::Kind::kObject)
    return fail(Error::New("the document is not an object"));
  declaration d;
  // The first element spells out std::pair so that the element type can be deduced; the braces
  // after it convert to that type. The loop stops at the first field that is not a string.
  for (auto [key, field] : {std::pair{"id", &d.id},
                            {"name", &d.name},
                            {"schema_version", &d.schema_version},
                            {"entry", &d.entry}}) {
    Result<std::string> value = stringMember(bytes, key);
    if (!value) return fail(value.error());
    *field = std::move(*value);
  }
  if (std::optional<std::string_view> reqs = base::json::Member(bytes, "requirements")) {
    Result<artifact::Manifest> manifest = artifact::DecodeManifest(*reqs);
    if (!manifest) return fail(manifest.error());
    d.requirements = std::move(*manifest);
  }
  return d;
}

// The title is shown to the reviewer and decides nothing, so malformed input, a missing title and
// a non-string title all give an empty string and not a refusal.
std::string declaredTitle(std::string_view bytes) {
  if (base::json::Validate(bytes) || base::json::KindOf(bytes) != base::json::Kind::kObject)
    return "";
  std::optional<std::string_view> title = base::json::Member(bytes, "title");
  if (!title) return "";
  return base::json::AsString(*title).value_or("");
}

// The stream copied into <staged>/.artifact.zip; returns its size.
Result<int64_t> writeIngestedArtifact(const std::string& staged_dir, artifact::ByteSource& in) {
  Result<base::RootedDir> root = base::RootedDir::Open(staged_dir);
  if (!root) return Fail(base::Wrap(root.error(), "opening the import staging directory"));
  // Exclusive creation fails if the name already exists, so an earlier file is never overwritten,
  // and the mode limits access to the owner.
  Result<base::UniqueFd> fd = root->CreateExclusive(kArtifactFile, 0600);
  if (!fd) {
    (void)root->Close();
    return Fail(base::Wrap(fd.error(), "creating the ingested export file"));
  }
  artifact::FdSink sink(fd->Get());
  Result<int64_t> copied = artifact::CopyBoundedArchive(sink, in);
  // The sink is flushed just after a complete copy; when the copy failed, its own error is kept.
  Error copy_err = copied ? sink.Flush() : copied.error();
  // The descriptor is released and closed by hand because close can report a delayed write error,
  // which a destructor would swallow. Releasing first also prevents a second close of the same
  // number.
  int raw = fd->Release();
  Error close_err = ::close(raw) != 0 ? base::FromErrno(errno) : Error();
  Error result;
  // A copy or flush error outranks a close error. Cap and source errors pass through unwrapped,
  // since they concern the upload itself; the rest are labelled as failures to write the local
  // file.
  if (copy_err) {
    if (base::As<artifact::CapExceededError>(copy_err) || base::As<ImportSourceError>(copy_err))
      result = copy_err;
    else
      result = base::Wrap(copy_err, "writing the ingested export file");
  } else if (close_err) {
    result = base::Wrap(close_err, "writing the ingested export file");
  }
  // A partial file is removed while the directory handle is still open, because the removal goes
  // through that handle.
  if (result) (void)root->Remove(kArtifactFile);
  (void)root->Close();
  if (result) return Fail(result);
  return *copied;
}

}  // namespace

Result<importstage::Gate> importFlow::gateArchive(const Service& svc, const base::Context& ctx,
                                                  artifact::Archive& archive) {
  const ImportDeps& deps = svc.opts_.import;
  // Two kinds of failure are kept apart: an error result means the check itself could not be
  // carried out, while a non-empty list means the document breaks the rules and is reported with
  // its diagnostics.
  Result<std::vector<artifact::Diagnostic>> diagnostics = archive.ValidateManifest();
  if (!diagnostics) return Fail(diagnostics.error());
  if (!diagnostics->empty())
    return Fail(Error::Typed(ImportManifestInvalidError{std::move(*diagnostics)},
                             kErrImportManifestInvalid));
  Result<std::string> bytes = archive.Manifest();
  if (!bytes) return Fail(bytes.error());
  Result<declaration> decl = decodeDeclaration(*bytes);
  if (!decl) return Fail(decl.error());
  // An entry is opened inside the dashboard by every later build, so it is held to the
  // rule an update's entry follows: a bare file name, never a path.
  if (!decl->entry.empty())
    if (Error err = validateEntry(decl->entry))
      return Fail(Error::WithCauses(fmt::format("{} {}: {}", kErrImportEntryInvalid.Message(),
                                                Quote(decl->entry), err.Message()),
                                    {kErrImportEntryInvalid, err}));
  // The gates stop at the first refusal, so a file with both an unsupported schema version and an
  // unmet server requirement reports just the schema version.
  if (Error err = deps.schema->Check(decl->schema_version).second) return Fail(err);
  Result<std::string> runtime = archive.DeclaredRuntimeVersion();
  if (!runtime) return Fail(runtime.error());
  if (Error err = importgate::GateRuntimeVersion(*runtime)) return Fail(err);
  Result<importgate::Result> satisfied = deps.satisfaction->Check(ctx, decl->requirements);
  if (!satisfied) return Fail(satisfied.error());
  if (satisfied->Blocked()) return Fail(importgate::NewUnsatisfiedError(satisfied->Report()));

  // Built after the last gate has passed, so a Gate returned from here stands for an archive that
  // none of the checks refused.
  importstage::Gate gate;
  gate.id = decl->id;
  gate.name = decl->name;
  // Moving empties decl->requirements, so this must stay after the satisfaction check that reads
  // them. Copies of the gate share this one immutable manifest.
  gate.manifest = std::make_shared<const artifact::Manifest>(std::move(decl->requirements));
  gate.review = std::make_shared<const importstage::Review>(
      importstage::Review{declaredTitle(*bytes), archive.Names()});
  return gate;
}

Result<importstage::Gate> importFlow::gateIngested(const Service& svc, const base::Context& ctx,
                                                   const std::string& staged_dir,
                                                   artifact::ByteSource& in) {
  // The incoming stream is read in sequence, whereas opening the archive needs random access, so
  // the bytes go to disk first. The byte count returned here then tells OpenArchive how long the
  // file is.
  Result<int64_t> size = writeIngestedArtifact(staged_dir, in);
  if (!size) return Fail(size.error());
  Result<base::RootedDir> root = base::RootedDir::Open(staged_dir);
  if (!root) return Fail(base::Wrap(root.error(), "opening the ingested export file"));
  Result<base::UniqueFd> fd = root->OpenRead(kArtifactFile);
  (void)root->Close();
  if (!fd) return Fail(base::Wrap(fd.error(), "opening the ingested export file"));
  // The reader borrows fd, and the archive reads through the reader. Their declaration order makes
  // them go away in reverse, and nothing placed in the gate may depend on them after this function
  // returns.
  artifact::FdRandomAccess file(fd->Get());
  Result<std::shared_ptr<artifact::Archive>> archive = artifact::OpenArchive(file, *size);
  if (!archive) return Fail(archive.error());
  return gateArchive(svc, ctx, **archive);
}

Result<importstage::Plan> importFlow::seedPlan(Service& svc, const base::Context& ctx,
                                               const importstage::Gate& gate) {
  Result<std::vector<Listing>> listing = svc.List(ctx);
  if (!listing) return Fail(listing.error());
  importgate::Collision collision = resolve(gate, *listing);
  importstage::Plan plan;
  // An open collision needs the user's decision, so the plan stays blank. Otherwise the import is
  // seeded as a new dashboard under its declared name, and a refusal of that name fails the whole
  // intake.
  if (collision.open) return plan;
  Result<importstage::PlanMutator> as_new = collision.ImportAsNew(gate.name);
  if (!as_new) return Fail(as_new.error());
  (*as_new)(plan);
  return plan;
}

Result<std::string> Service::IngestImport(const base::Context& ctx, artifact::ByteSource& in) {
  const ImportDeps& deps = opts_.import;
  // The alias mapper is not demanded here because mappingFor has a path for its absence.
  if (!deps.schema || !deps.satisfaction || !deps.area) return Fail(kErrImportCollaboratorsMissing);
  Result<std::shared_ptr<importstage::Staged>> staged = deps.area->Stage(ctx);
  if (!staged) return Fail(staged.error());
  // Unless promotion below retains it, the directory and its sidecar go on every way out.
  base::ScopeExit reclaim([&] {
    // A failed cleanup is logged and does not change what the caller gets back.
    if (Error err = (*staged)->Reclaim())
      opts_.logger.Warn("failed to remove an unpromoted import staging directory",
                        logging::Err(err), logging::String("dir", (*staged)->Dir()));
  });
  Result<importstage::Gate> gate = importFlow::gateIngested(*this, ctx, (*staged)->Dir(), in);
  if (!gate) return Fail(gate.error());
  Result<importstage::Plan> plan = importFlow::seedPlan(*this, ctx, *gate);
  if (!plan) return Fail(plan.error());
  // Last chance to honour a cancelled request: past this point the new import is promoted and may
  // displace the one staged before it.
  if (Error err = ctx.Err()) return Fail(err);
  std::string id = (*staged)->ID();
  // A Promote error does not fail the intake: it is logged as trouble with the displaced import,
  // and the new id is still returned.
  if (Error err = deps.area->Promote(*staged, std::move(*gate), *plan))
    opts_.logger.Warn("disposing the displaced staged import", logging::Err(err));
  return id;
}

// --- review and plan ---------------------------------------------------------------------

Result<ImportReview> Service::ReviewImport(const base::Context& ctx, const std::string& id) {
  // Without a staging area nothing can be staged, so the answer is the ordinary not-staged error.
  if (!opts_.import.area) return Fail(importstage::kErrNotStaged);
  Result<importstage::PlanSnapshot> snap = opts_.import.area->Snapshot(id);
  if (!snap) return Fail(snap.error());
  Result<std::vector<Listing>> listing = List(ctx);
  if (!listing) return Fail(listing.error());
  ImportReview review;
  review.id = id;
  review.collision = importFlow::resolve(snap->gate, *listing);
  review.mapping = importFlow::mappingFor(*this, snap->gate, snap->plan, *listing);
  // The moves must come last, since the collision and the mapping above are computed from the same
  // snapshot.
  review.gate = std::move(snap->gate);
  review.plan = std::move(snap->plan);
  return review;
}

Error Service::SubmitImportCollision(const base::Context& ctx, const std::string& id,
                                     const ImportCollisionDecision& decision) {
  // Checked before any lookup, so a malformed decision gets the same refusal whether or not the
  // import exists.
  if (Error err = decision.validate()) return err;
  if (!opts_.import.area) return importstage::kErrNotStaged;
  Result<importstage::PlanSnapshot> snap = opts_.import.area->Snapshot(id);
  if (!snap) return snap.error();
  Result<std::vector<Listing>> listing = List(ctx);
  if (!listing) return listing.error();
  Result<importstage::PlanMutator> mutate =
      importFlow::collisionSubmission(importFlow::resolve(snap->gate, *listing), decision);
  if (!mutate) return mutate.error();
  // Everything above worked on a snapshot; the staged plan changes just here, so an earlier return
  // leaves it as it was.
  return opts_.import.area->WithPlan(id, *mutate);
}

Error Service::SubmitImportBindings(const base::Context& ctx, const std::string& id,
                                    const std::map<std::string, std::string>& bindings) {
  if (!opts_.import.area) return importstage::kErrNotStaged;
  Result<importstage::PlanSnapshot> snap = opts_.import.area->Snapshot(id);
  if (!snap) return snap.error();
  std::vector<Listing> listing;
  // The listing serves just to prefill bindings from a replaced dashboard, so it is not fetched
  // when the plan replaces nothing.
  if (snap->plan.replace_target) {
    Result<std::vector<Listing>> listed = List(ctx);
    if (!listed) return listed.error();
    listing = std::move(*listed);
  }
  importgate::Mapping mapping = importFlow::mappingFor(*this, snap->gate, snap->plan, listing);
  Result<importstage::PlanMutator> mutate = mapping.Bind(bindings);
  if (!mutate) return mutate.error();
  return opts_.import.area->WithPlan(id, *mutate);
}

// Takes both decisions in one call. Each is turned into a mutator first and the staged plan is
// touched once at the end, so refused bindings cannot leave a new collision decision behind on its
// own.
Error Service::InstallImportPlan(const base::Context& ctx, const std::string& id,
                                 const ImportPlan& plan) {
  if (Error err = plan.collision.validate()) return err;
  if (!opts_.import.area) return importstage::kErrNotStaged;
  Result<importstage::PlanSnapshot> snap = opts_.import.area->Snapshot(id);
  if (!snap) return snap.error();
  Result<std::vector<Listing>> listing = List(ctx);
  if (!listing) return listing.error();

  const std::optional<std::map<std::string, std::string>> bindings = plan.bindings;
  Result<importstage::PlanMutator> collide =
      importFlow::collisionSubmission(importFlow::resolve(snap->gate, *listing), plan.collision);
  if (!collide) return collide.error();
  // The submitted collision is tried out on a blank plan, so the mapping is prepared for the
  // replace target being submitted now and not for one left in the staged plan by an earlier
  // decision.
  importstage::Plan decided;
  (*collide)(decided);
  importgate::Mapping mapping = importFlow::mappingFor(*this, snap->gate, decided, *listing);
  // Bind runs even when no bindings were submitted, with an empty set, so its own rules still
  // apply.
  Result<importstage::PlanMutator> bind =
      mapping.Bind(bindings.value_or(std::map<std::string, std::string>{}));
  if (!bind) return bind.error();
  // Demands an explicit, non-empty alias for every requirement in the manifest; prefilled or
  // automatic suggestions do not count. With requirements "db" and "mail" and just db -> pg
  // submitted, the refusal names "mail". Omitting the bindings altogether passes just when there
  // are no requirements.
  if (snap->gate.manifest)
    for (const auto& [local, req] : *snap->gate.manifest) {
      (void)req;
      if (!bindings || !bindings->contains(local) || bindings->at(local).empty())
        return Error::WithCause(
            fmt::format("{}: {}", kErrRequirementUnbound.Message(), Quote(local)),
            kErrRequirementUnbound);
    }
  // The mutators are captured by value, so the callback does not depend on this function's locals.
  // Collision and bindings go in through one WithPlan call, collision first. When no bindings were
  // submitted, the reset drops any left from an earlier plan.
  return opts_.import.area->WithPlan(
      id, [collide = *collide, bind = *bind, bound = bindings.has_value()](importstage::Plan& p) {
        collide(p);
        if (bound)
          bind(p);
        else
          p.bindings.reset();
      });
}

}  // namespace qov::dashboard
