/*
 * Builds the agent-facing tool that imports an exported dashboard in two calls. The first takes a
 * path, opens the file, has the servicer stage and review it, and answers with an import id and
 * the review, both as text to relay and as JSON in the result's metadata. The second takes that id
 * and a plan, installs the plan, completes the import and answers with the published name and URL.
 * The handler keeps no import state of its own: the id is what ties the calls together, and the
 * staged import lives behind the servicer. Errors the servicer returns are worded by
 * importRefusalText.
 */
#include "uibuilder/import_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "base/json.h"
#include "base/json_tree.h"
#include "base/scope_exit.h"
#include "dashboard/artifact/manifest.h"
#include "dashboard/artifact/zip.h"
#include "dashboard/builtins.h"
#include "uibuilder/args.h"
#include "uibuilder/import_refusal.h"
#include "uibuilder/tools.h"

namespace qov::uibuilder {

using detail::Arguments;
using detail::Json;

namespace {

// Has no full stop, because formatStagedResponse carries the sentence on with the staged import's
// id. kDescription holds its own copy of this request, so a change of wording belongs in both.
constexpr std::string_view kReviewInstruction =
    "Show the user, in your reply to them, where each server comes from, the version range it "
    "needs, and any note \u2014 each entry's fields, not a verdict like \"looks right\"";

// Showing the review and waiting for the user rest on this text alone: the handler does not record
// whether either happened and sees only whether import_id and plan arrive.
constexpr std::string_view kDescription =
    "A .zip another project exported arrives \u2014 a teammate sent it, the user downloaded it "
    "\u2014 and the user asks anything about it: what it is, what it needs, whether to import "
    "it. Call this tool with only the path before you answer anything. Staging is a read, not "
    "an act: the call publishes no dashboard and changes nothing, and the review it returns is "
    "the thing the user's questions are about. The file is usually wherever the user "
    "downloaded or saved it, so pass that path as it is \u2014 absolute or starting with ~ is "
    "fine, and it does not need to be inside the project.\n\nShow the user, in your reply to "
    "them, where each server comes from, the version range it needs, and any note \u2014 each "
    "entry's fields, not a verdict like \"looks right\".\n\nShow them the file list in full, or "
    "its first 20 entries and the count of the rest \u2014 the entries themselves, not a "
    "summary of what kinds of files they are. Show them the warning about what a trusted "
    "dashboard can reach, in the words the response gives it.\n\nEach server the dashboard "
    "needs has to be bound to one in the user's own config. Where the review already bound "
    "one, say which and why. Where it did not, propose the alias you think fits and say it is "
    "your suggestion, not something QOV checked. If the entry gives you no way to tell, say "
    "that and ask rather than guessing.\n\nWhether to trust this dashboard is the user's "
    "decision, not yours, and so is every binding you proposed. Do not call again in the same "
    "reply that shows the review. If the user has already given you those decisions in this "
    "conversation \u2014 told you to import it, what to replace, and what to bind \u2014 show "
    "the review and call again in the same reply. Call again with `import_id` and `plan` once "
    "they have decided, carrying a binding for every server \u2014 the ones the review bound "
    "and the ones they agreed to.";

// Returned before any servicer call, so the refused call itself cannot have changed the staged
// import.
constexpr std::string_view kPlanMissing =
    "This call publishes, so it needs the user's decisions: pass plan beside import_id, "
    "carrying the collision decision and a binding for every server the dashboard needs. "
    "Nothing was published and the staged import is still waiting under the same id, so call "
    "again with the plan once the user has decided.";

// Encodes text as a JSON string, quotes included. Metadata and section values are raw JSON, where
// a bare string would break the document.
std::string str(std::string_view text) { return base::json::String(text); }

// --- arguments ---------------------------------------------------------------

std::string typeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_boolean()) return "boolean";
  if (v.is_null()) return "null";
  // The other JSON types are ruled out above, so integers and floats both land here.
  return "number";
}

// `plan`, decoded field by field; the tool tests none of the decisions themselves.
base::Result<std::optional<dashboard::ImportPlan>> decodePlan(const mcp::ServerRequest& req) {
  // The parameters are read whole here: the arguments must not outlive what holds them.
  Json params = base::json::ParseOrDiscard<Json>(req.params);
  // No arguments object counts as no plan and is not an error here. Whether a plan is needed
  // depends on which of the two calls this is, and publishStagedImport settles that.
  if (!params.is_object() || !params.contains("arguments"))
    return std::optional<dashboard::ImportPlan>();
  const Json& args = params["arguments"];
  if (!args.is_object()) return std::optional<dashboard::ImportPlan>();
  auto it = args.find("plan");
  // An explicit null is treated like an absent key, here and for collision, its two fields and
  // bindings.
  if (it == args.end() || it->is_null()) return std::optional<dashboard::ImportPlan>();
  // Names the full path of the bad value, so a numeric name reads "plan.collision.name: expected a
  // string, got number".
  auto wrong = [](std::string_view key, std::string_view want, const Json& got) {
    return base::Fail(base::Errorf("{}: expected {}, got {}", key, want, typeName(got)));
  };
  if (!it->is_object()) return wrong("plan", "an object", *it);
  dashboard::ImportPlan plan;
  // The schema marks collision as required, but a plan without it still decodes, with both fields
  // left at their defaults.
  if (auto c = it->find("collision"); c != it->end() && !c->is_null()) {
    if (!c->is_object()) return wrong("plan.collision", "an object", *c);
    // Ties each key to the address of the member it fills, so both share one set of checks. The
    // pairs are copies, but their pointers still lead into plan.
    for (auto [key, field] : {std::pair{"resolution", &plan.collision.resolution},
                              std::pair{"name", &plan.collision.name}}) {
      auto v = c->find(key);
      if (v == c->end() || v->is_null()) continue;
      // Only the type is tested: "import_as_new" and a misspelling of it both pass.
      if (!v->is_string()) return wrong(fmt::format("plan.collision.{}", key), "a string", *v);
      *field = v->get<std::string>();
    }
  }
  if (auto b = it->find("bindings"); b != it->end() && !b->is_null()) {
    if (!b->is_object()) return wrong("plan.bindings", "an object", *b);
    std::map<std::string, std::string> bindings;
    for (auto& [local, alias] : b->items()) {
      // Stricter than the collision fields: a null alias is refused with "got null", where a null
      // name is skipped.
      if (!alias.is_string())
        return wrong(fmt::format("plan.bindings.{}", local), "a string", alias);
      bindings[local] = alias.get<std::string>();
    }
    // Runs for an empty object too, which sets an empty map; without the key, plan.bindings keeps
    // its default.
    plan.bindings = std::move(bindings);
  }
  return std::optional<dashboard::ImportPlan>(std::move(plan));
}

// --- paths -------------------------------------------------------------------

bool isHomeRelative(std::string_view text) { return text == "~" || text.starts_with("~/"); }

// Works on the text alone and does not consult the file system, so symbolic links are not
// resolved. It keeps a stack of elements: "/a/./b//../c" pushes a and b, drops b at "..", pushes c
// and gives "/a/c".
std::string cleanPath(std::string_view path) {
  bool absolute = path.starts_with('/');
  // Views into path, so the caller's buffer has to live until the parts are joined. The temporary
  // in joinPath does, since it lasts to the end of the full expression.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    // Moves past the separator. When none is left, j is the size and i becomes size + 1, which
    // ends the loop.
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the element before it, unless that is itself a kept "..". At the root it is
      // dropped, so "/../a" gives "/a", while the relative "../../a" keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = absolute ? "/" : "";
  out += fmt::format("{}", fmt::join(parts, "/"));
  // Only a relative path can end up empty, such as "a/..", and it then means the current
  // directory.
  return out.empty() ? "." : out;
}

// A doubled separator does no harm, since cleaning drops empty elements: "/p" and "/x.zip" give
// "/p/x.zip".
std::string joinPath(std::string_view a, std::string_view b) {
  return cleanPath(std::string(a) + "/" + std::string(b));
}

base::Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; joined as it is, it would turn "~/x.zip" into "/x.zip" at the
  // root.
  if (home == nullptr || *home == '\0') return base::Fail(base::Error::New("$HOME is not defined"));
  return std::string(home);
}

// Trailing slashes go first, though a lone "/" stays: "/a/b.zip/" gives "b.zip" and "/" gives "/".
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path == "/" ? path
                                                                    : path.substr(slash + 1));
}

// Prefers the plain system message when there is an errno, because the sentence around it already
// names the path.
std::string artifactSourceReason(const base::Error& err) {
  if (int code = base::Errno(err)) return base::FromErrno(code).Message();
  return err.Message();
}

// --- review sections -----------------------------------------------------------

struct importReviewSection {
  // Member name in the review JSON, so it has to differ from the keys of the other sections.
  std::string key;
  // Empty means that the text shows no heading line, as for the badge legend.
  std::string heading;
  // Finished text lines, bullets and indents included but without newlines, which
  // formatStagedResponse adds.
  std::vector<std::string> lines;
  // Complete JSON text, inserted as it stands into the review object.
  base::json::RawJson value;
};

// Remembers which explanations the server list has already given, so that each comes with the
// first row that needs it and not again. A spend call answers true once and false from then on, so
// merely asking uses the explanation up. One ledger must span all the rows; a fresh one for each
// row would repeat everything.
class importGlossLedger {
 public:
  bool spendSourceGloss() { return spend(source_gloss_); }
  bool spendRegistryCaveat() { return spend(registry_caveat_); }
  // insert reports whether the key was new, so each fact key has its own first time.
  bool spendAbsence(const std::string& key) { return absences_.insert(key).second; }

 private:
  static bool spend(bool& spent) {
    if (spent) return false;
    spent = true;
    return true;
  }
  bool source_gloss_ = false;
  bool registry_caveat_ = false;
  std::set<std::string> absences_;
};

std::string importBulletLine(std::string_view text) { return "- " + std::string(text); }
std::string importFactLine(std::string_view lead, std::string_view text) {
  return fmt::format("- {}: {}", lead, text);
}
// Two spaces nest the fact under the bullet of its server; importRowNote uses four, so that a note
// sits under its fact.
std::string importRowFact(std::string_view label, std::string_view value) {
  return fmt::format("  - {}: {}", label, value);
}
std::string importRowNote(std::string_view note) { return "    " + std::string(note); }
std::string importQuoted(std::string_view alias) { return fmt::format("`{}`", alias); }

// An unknown provenance is shown as it is, and an empty one stays empty, which lets
// importRequirementLines drop the line.
std::string ProvenanceBadgeLabel(std::string_view provenance) {
  if (provenance == dashboard::artifact::kProvenanceCustom) return "Custom";
  if (provenance == dashboard::artifact::kProvenanceExternal) return "User-added";
  if (provenance == dashboard::artifact::kProvenanceBrimvale) return "Brimvale";
  return std::string(provenance);
}

std::string ReplaceDeletesCopy(std::string_view name) {
  return fmt::format(
      "This permanently deletes the {} dashboard and all its files, then writes the imported "
      "dashboard in its place. Any local changes you made to that dashboard are lost. QOV keeps "
      "no prior revision, so the only way back is restoring it from version control. A "
      "dashboard that is not in version control cannot be recovered.",
      name);
}

// An empty list still gives a valid array, "[]".
std::string textListJson(const std::vector<std::string>& texts) {
  base::json::Writer w;
  w.BeginArray();
  for (const auto& t : texts) w.String(t);
  w.EndArray();
  return w.Take();
}

importReviewSection importOriginSection(std::string_view file_name,
                                        const dashboard::ImportReview& review) {
  importReviewSection s{"origin", "Where this dashboard came from", {}, {}};
  s.lines.push_back("- Export file: " + std::string(file_name));
  // gate.review can be unset. A missing or empty title is left out of both the text and the JSON.
  std::string title = review.gate.review ? review.gate.review->title : "";
  if (!title.empty()) s.lines.push_back("- Title: " + title);
  s.lines.push_back("- Dashboard ID: " + review.gate.id);
  base::json::Writer w;
  w.BeginObject().Member("file", file_name).Member("id", review.gate.id);
  if (!title.empty()) w.Member("title", title);
  w.EndObject();
  s.value = w.Take();
  return s;
}

// Explains the labels that ProvenanceBadgeLabel returns for the three known provenances, so the
// names in the two places have to stay the same.
importReviewSection importLegendSection() {
  const std::string line =
      "Brimvale and User-added mark servers published by a registry (where QOV gets its list of "
      "available servers) and matched against your catalog (the servers QOV has already found "
      "and saved), while Custom marks a server you chose.";
  return {"badge_legend", "", {line}, str(line)};
}

// Takes no input: the same warning goes out with each review, whatever the export file holds.
importReviewSection importWarningSection() {
  // What a dashboard's code reaches from its own origin, and what it does not.
  const std::string line =
      "This dashboard executes arbitrary code in a browser origin of its own, with unrestricted "
      "access to the tools, prompts and resources of your QOV MCP servers through the dashboard "
      "endpoint. It cannot reach QOV's management API, your secrets or your configuration.";
  return {
      "unrestricted_proxy_warning", "Unrestricted access to your MCP servers", {line}, str(line)};
}

// Both the text and the JSON take the state from here, so they cannot disagree. A row with an
// empty binding is unbound whatever its origin says.
std::string importBindingState(const dashboard::importgate::Row& row) {
  namespace ig = dashboard::importgate;
  if (!row.binding.empty() && row.origin == ig::kOriginAutomatic) return "automatic";
  if (!row.binding.empty() && row.origin == ig::kOriginPrefilled) return "prefilled";
  return "unbound";
}

// The note under the alias tells the user how it got there: matched by QOV, taken over from the
// dashboard being replaced, or not decided. Candidates are listed only in the undecided case, or a
// fixed text if there are none.
std::vector<std::string> importBindingLines(const dashboard::importgate::Row& row,
                                            const std::vector<std::string>& candidates) {
  std::vector<std::string> lines;
  const std::string label = "Bind to a server in this project";
  std::string state = importBindingState(row);
  if (state == "unbound") {
    lines.push_back(importRowFact(label, "Not bound"));
    if (!candidates.empty()) {
      std::vector<std::string> quoted;
      for (const auto& a : candidates) quoted.push_back(importQuoted(a));
      lines.push_back(importRowNote(fmt::format(
          "QOV did not decide this one. Servers you can use here: {}.", fmt::join(quoted, ", "))));
    } else {
      lines.push_back(importRowNote(dashboard::NoUsableServerText()));
    }
    // Added only while the row is unbound; the other note for custom servers, in
    // importRequirementLines, is added in each state.
    if (row.requirement.provenance == dashboard::artifact::kProvenanceCustom)
      lines.push_back(
          importRowNote("This requirement must be bound to a server before you can continue."));
  } else if (state == "automatic") {
    lines.push_back(importRowFact(label, row.binding));
    lines.push_back(importRowNote(
        "Bound automatically: one enabled server in this project matches this requirement's "
        "source. You can change it."));
  } else {
    lines.push_back(importRowFact(label, row.binding));
    lines.push_back(importRowNote(
        "Filled in from the dashboard this import replaces, which was bound this way. You can "
        "change it."));
  }
  return lines;
}

// A row reads name, badge, facts, binding and, for a custom server, a closing note. The order of
// the facts is the one RequirementFacts returns. The ledger is changed along the way, so rows have
// to be rendered in the order in which they are shown.
std::vector<std::string> importRequirementLines(const dashboard::importgate::Row& row,
                                                const std::vector<std::string>& candidates,
                                                importGlossLedger& ledger) {
  std::vector<std::string> lines;
  lines.push_back(importBulletLine(row.local_name));
  std::string badge = ProvenanceBadgeLabel(row.requirement.provenance);
  if (!badge.empty())
    lines.push_back(importRowFact(dashboard::RequirementFieldLabel("provenance"), badge));
  for (const dashboard::RequirementFact& fact : dashboard::RequirementFacts(row.requirement)) {
    std::string label = fact.label;
    // The key is tested first; the other way round, the first fact of any kind would use up the
    // gloss and the source would go without it.
    if (fact.key == "source" && ledger.spendSourceGloss())
      label = dashboard::Glossed(label, "published catalog name");
    std::string value = fact.value;
    // The first absent fact of a given key keeps the value it came with, and later rows lacking
    // the same fact get this short sentence. Facts that are present do not touch the ledger.
    if (fact.absent && !ledger.spendAbsence(fact.key)) value = "The export file records none.";
    lines.push_back(importRowFact(label, value));
    // Of three rows that show a registry, only the first carries this note.
    if (fact.key == "registry" && ledger.spendRegistryCaveat())
      lines.push_back(importRowNote(
          "This is the exporter's own registry, shown for context: it records their setup, not "
          "yours, and QOV has already checked this requirement against the registries you have. "
          "It is not a value to copy into your own configuration -- it may not even resolve "
          "here, since an exporter's registry can be a path on their own machine."));
  }
  // The returned vector lives until the loop ends, so its strings can be moved out.
  for (std::string& l : importBindingLines(row, candidates)) lines.push_back(std::move(l));
  if (row.requirement.provenance == dashboard::artifact::kProvenanceCustom)
    lines.push_back(importRowNote(
        "Choosing a server here is your own assertion that it is the one this requirement "
        "describes. QOV has not verified that, and it has not checked whether the server "
        "exposes the capabilities this dashboard calls."));
  return lines;
}

// Builds text and JSON in one pass over the rows, so both list the servers in the same order.
importReviewSection importServersSection(const dashboard::importgate::Mapping& mapping) {
  importReviewSection s{"servers", "Servers this dashboard needs", {}, {}};
  std::vector<std::string> candidates;
  // Candidates belong to the whole mapping, so each unbound row is offered the same aliases.
  for (const auto& c : mapping.candidates) candidates.push_back(c.alias);
  if (mapping.rows.empty()) {
    s.lines.push_back("This dashboard needs no servers.");
    // Still an array, so whoever reads the JSON needs no special case for a dashboard without
    // servers.
    s.value = "[]";
    return s;
  }
  importGlossLedger ledger;
  base::json::Writer w;
  w.BeginArray();
  for (const auto& row : mapping.rows) {
    for (std::string& l : importRequirementLines(row, candidates, ledger))
      s.lines.push_back(std::move(l));
    std::string state = importBindingState(row);
    w.BeginObject()
        .Member("local_name", row.local_name)
        .RawMember("requirement", dashboard::artifact::EncodeRequirement(row.requirement))
        .Member("binding", row.binding)
        .Member("binding_state", state);
    // A bound row has no candidates member at all, while an unbound row with nothing to offer has
    // an empty array.
    if (state == "unbound") w.RawMember("candidates", textListJson(candidates));
    w.EndObject();
  }
  w.EndArray();
  s.value = w.Take();
  return s;
}

// The heading carries the full count, so a reply that shows only the first entries can still say
// how many remain: 35 files cut to 20 leave 15.
importReviewSection importFileListingSection(const std::vector<std::string>& files) {
  importReviewSection s{
      "files", fmt::format("{} ({})", "Files in the export file", files.size()), {}, {}};
  for (const auto& f : files) s.lines.push_back("- " + f);
  if (files.empty()) s.lines.push_back("- (the export file declares no entries)");
  // Stays an empty list when there are no files; the line saying so exists only in the text.
  s.value = textListJson(files);
  return s;
}

// The carrier is the dashboard that already holds the wanted name. A new import cannot share it,
// so the sentence then asks for another name.
std::string importAsNewSentence(std::string_view lead,
                                const std::optional<dashboard::importgate::Local>& carrier) {
  if (carrier)
    return fmt::format(
        "{}: nothing you already have is touched, but it needs a different name, since {} is "
        "taken.",
        lead, carrier->name);
  return fmt::format("{}: nothing you already have is touched.", lead);
}

// Gives one of four accounts: no conflict, one dashboard that can be replaced, a shared name only,
// or several dashboards with the same ID. Replace is offered only where c.target is set. That test
// has to come before the one on the size of matching, or a single replaceable dashboard would be
// described as unrelated.
importReviewSection importCollisionSection(const dashboard::importgate::Collision& c) {
  importReviewSection s{"collision", "Conflict with dashboards you already have", {}, {}};
  std::vector<std::string> matching;
  for (const auto& m : c.matching) matching.push_back(m.name);
  const std::string& id = c.artifact_id;
  if (!c.open) {
    s.lines.push_back(importBulletLine(
        c.artifact_name.empty()
            ? "No dashboard in your project has this dashboard's ID, so importing it won't touch "
              "anything you already have."
            : "No dashboard in your project has this dashboard's ID or its name, so importing it "
              "won't touch anything you already have."));
  } else if (c.target) {
    const std::string& t = c.target->name;
    s.lines.push_back(importBulletLine(
        fmt::format("This is the same dashboard as your {}: it has the same ID ({}).", t, id)));
    // A carrier that is the target itself is no second conflict. With target sales and carrier
    // ops, both are named; with sales in both roles the shorter wording is used, though the
    // import-as-new line still says that sales is taken.
    bool separate = c.name_carrier && c.name_carrier->name != t;
    if (separate)
      s.lines.push_back(importBulletLine(fmt::format(
          "Separately, your {} already uses the name this one wants.", c.name_carrier->name)));
    std::string lead = separate ? fmt::format("You can replace {} with it", t)
                                : std::string("You can replace yours with it");
    s.lines.push_back(importFactLine(lead, ReplaceDeletesCopy(t)));
    s.lines.push_back(importBulletLine(
        importAsNewSentence("Or you can import it as a new dashboard", c.name_carrier)));
  } else if (c.matching.size() < 2) {
    std::string n = c.name_carrier ? c.name_carrier->name : "";
    s.lines.push_back(importBulletLine(fmt::format(
        "Your project already has a dashboard named {}, but this isn't that one: nothing in "
        "your project has this dashboard's ID ({}), so they're unrelated dashboards that happen "
        "to share a name.",
        n, id)));
    s.lines.push_back(importBulletLine(fmt::format(
        "You can't replace your {} with this one \u2014 replace only works when the IDs match.",
        n)));
    s.lines.push_back(importBulletLine(
        importAsNewSentence("You can import it as a new dashboard", c.name_carrier)));
  } else {
    s.lines.push_back(importBulletLine(
        fmt::format("More than one dashboard in your project has this dashboard's ID ({}): {}.", id,
                    importNameList(matching))));
    if (c.name_carrier)
      s.lines.push_back(importBulletLine(fmt::format(
          "Separately, your {} already uses the name this one wants.", c.name_carrier->name)));
    // Built in two parts, because the ending depends on whether the wanted name is taken as well.
    std::string only =
        "You can't replace while more than one copy has the ID; the only path is import as new, "
        "which touches nothing you already have";
    only += c.name_carrier ? fmt::format(", but it needs a different name, since {} is taken.",
                                         c.name_carrier->name)
                           : std::string(".");
    s.lines.push_back(importBulletLine(only));
    // In the text the remedy appears only in this branch; the JSON below carries it whenever it is
    // not empty.
    if (!c.agent_remedy.empty()) s.lines.push_back(importBulletLine(c.agent_remedy));
  }
  base::json::Writer w;
  w.BeginObject()
      .Member("name", c.artifact_name)
      .Member("id", id)
      .Key("open")
      .Bool(c.open)
      .Key("name_taken")
      .Bool(c.name_taken)
      .RawMember("matching", textListJson(matching));
  // Optional members are left out and not written as null or empty, so their presence has a
  // meaning: replace_target is there only when c.target is set.
  if (c.name_carrier) w.Member("name_carrier", c.name_carrier->name);
  if (!c.notice.empty()) w.Member("notice", c.notice);
  if (!c.agent_remedy.empty()) w.Member("remedy", c.agent_remedy);
  if (c.target) w.Member("replace_target", c.target->name);
  w.EndObject();
  s.value = w.Take();
  return s;
}

// Fixes the order of the relayed text and of the JSON members alike, as formatStagedResponse walks
// this list once for both.
std::vector<importReviewSection> importReviewSections(std::string_view file_name,
                                                      const dashboard::ImportReview& review) {
  std::vector<importReviewSection> out;
  out.push_back(importOriginSection(file_name, review));
  // Without servers there are no badges to explain.
  if (!review.mapping.rows.empty()) out.push_back(importLegendSection());
  out.push_back(importServersSection(review.mapping));
  std::vector<std::string> files;
  if (review.gate.review) files = review.gate.review->files;
  out.push_back(importFileListingSection(files));
  out.push_back(importWarningSection());
  out.push_back(importCollisionSection(review.collision));
  return out;
}

// --- the two calls -------------------------------------------------------------

mcp::JsonObject stageAndReview(const base::Context& ctx, DashboardServicer& servicer,
                               const std::string& project_dir, const std::string& artifact) {
  // The schema requires neither artifact nor import_id, so a call with neither ends here.
  if (artifact.empty()) return toolError("artifact is required");
  base::Result<std::string> path = resolveArtifactPath(project_dir, artifact);
  if (!path) return toolError(path.error().Message());
  // Non-blocking, so that a FIFO put in the file's place cannot hold the call.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return toolError(artifactSourceText(*path, base::PathError("open", *path, errno)));
  // Declared before source, so on each later return source is destroyed first and the descriptor
  // is closed after it.
  base::ScopeExit close_fd([fd] { ::close(fd); });
  struct stat st {};
  // Asks the open descriptor and not the path, so the type tested is that of the very file being
  // read, even if the path has changed since.
  if (::fstat(fd, &st) != 0)
    return toolError(artifactSourceText(*path, base::PathError("stat", *path, errno)));
  // Opening a directory read-only succeeds, so it has to be caught here to get an answer that says
  // what to pass.
  if (S_ISDIR(st.st_mode))
    return toolError(
        fmt::format("{} is a directory, not an export file. Name the .zip itself.", *path));
  // Regular files go back to ordinary reads. Anything else, such as a FIFO, keeps O_NONBLOCK, so
  // that a read from it does not wait for a writer either.
  if (S_ISREG(st.st_mode)) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  dashboard::artifact::FdSource source(fd);
  // Success leaves an import staged under *id, so each failure after this point has to deal with
  // it.
  base::Result<std::string> id = servicer.IngestImport(ctx, source);
  if (!id) return toolError(importRefusalText(id.error()));
  base::Result<dashboard::ImportReview> review = servicer.ReviewImport(ctx, *id);
  if (!review) {
    // Leave nothing staged behind a review nobody could see.
    (void)servicer.Cancel(*id);
    return toolError(importRefusalText(review.error()));
  }
  // A successful answer carries only the file's base name and not the full path.
  StagedAnswer answer = formatStagedResponse(baseName(*path), *id, *review);
  // The id travels in the metadata as well as in the text, so a client can pick it up without
  // parsing the sentence.
  return toolResult(answer.text,
                    Meta{{"qov_import_id", str(*id)}, {"qov_import_review", answer.review_json}});
}

mcp::JsonObject publishStagedImport(const base::Context& ctx, DashboardServicer& servicer,
                                    const std::string& base_url, const std::string& id,
                                    const std::optional<dashboard::ImportPlan>& plan) {
  if (!plan) return toolError(kPlanMissing);
  // The plan has to be installed first, since CompleteImport is given only the id. A set error
  // means refusal, and completion is then not attempted.
  if (base::Error err = servicer.InstallImportPlan(ctx, id, *plan))
    return toolError(importRefusalText(err));
  // The answer uses the name that completion returns and not the one in the plan, because the
  // replace path sends no name of its own.
  base::Result<std::string> name = servicer.CompleteImport(ctx, id);
  if (!name) return toolError(importRefusalText(name.error()));
  std::string url = dashboardURL(base_url, *name);
  return toolResult(
      fmt::format("Published the imported dashboard as {}.\nURL: {}", base::Quote(*name), url),
      Meta{{"qov_dashboard_name", str(*name)}, {"qov_url", str(url)}});
}

// Neither artifact nor import_id is listed as required, because each call uses one of the two. The
// types given here have to match what decodePlan accepts, since it checks them again for itself.
Json inputSchema() {
  Json collision = {
      {"type", "object"},
      {"description",
       "Which of the two collision paths the user chose. The replace path publishes under the "
       "target's own name and takes no name of its own."},
      {"required", Json::array({"resolution"})},
      {"properties",
       {{"resolution",
         {{"type", "string"},
          {"enum", Json::array({"replace", "import_as_new"})},
          {"description", "replace, or import_as_new."}}},
        {"name",
         detail::TextProperty("The name to publish under, on the import_as_new path only.")}}}};
  Json plan = {
      {"type", "object"},
      {"description",
       "The collision decision \u2014 the publish name, the replace target, the mint decision "
       "\u2014 and bindings, one local-name-to-alias entry per server the dashboard needs, "
       "whichever of the three binding states the review reported it in. Required alongside "
       "import_id."},
      {"required", Json::array({"collision"})},
      {"properties",
       {{"collision", collision},
        {"bindings",
         detail::TextMapProperty(
             "One entry per server the dashboard needs: the name the dashboard's code uses, "
             "mapped to the alias in the user's own config it is bound to. The whole set, not a "
             "change to it \u2014 a server the review already bound has to be sent back too.")}}}};
  return detail::ObjectSchema(
      {{"artifact",
        detail::TextProperty(
            "Path to the exported .zip: absolute, ~-relative, or relative to the project "
            "directory. The file is ordinarily outside the project, wherever it was downloaded "
            "or saved. It is read and never written to, and nothing is written beside it.")},
       {"import_id", detail::TextProperty("The staged-import id the first call returned. Its "
                                          "presence selects the publishing call.")},
       {"plan", plan}});
}

}  // namespace

// Only "~" itself and a leading "~/" mean the home directory; "~x/a.zip" is taken as a name under
// project_dir. A relative path may climb out: from /p/app, "../a.zip" gives "/p/a.zip". The file
// need not exist, as nothing is looked up here.
base::Result<std::string> resolveArtifactPath(std::string_view project_dir,
                                              std::string_view artifact) {
  if (isHomeRelative(artifact)) {
    base::Result<std::string> home = homeDir();
    if (!home)
      return base::Fail(base::Wrapf(
          home.error(), "could not find your home directory to resolve {}", std::string(artifact)));
    // Drops the "~" and keeps the slash: with HOME at /home/u, "~/x.zip" becomes "/home/u/x.zip",
    // and "~" alone becomes "/home/u".
    return joinPath(*home, artifact.substr(1));
  }
  if (artifact.starts_with('/')) return cleanPath(artifact);
  return joinPath(project_dir, artifact);
}

std::string artifactSourceText(std::string_view path, const base::Error& err) {
  int code = base::Errno(err);
  if (code == ENOENT)
    return fmt::format("There is no file at {}. Check the path and call again.", path);
  // Both codes mean missing permission, which a second attempt cannot cure, so the agent is told
  // to ask the user first.
  if (code == EACCES || code == EPERM)
    return fmt::format(
        "QOV is not allowed to read {}. Ask the user to grant read access to that file, then "
        "call again.",
        path);
  // Takes the remaining codes and also errors that carry no errno.
  return fmt::format("QOV could not read {}: {}.", path, artifactSourceReason(err));
}

// One name comes back as it is, two read "a and b", and three read "a, b and c".
std::string importNameList(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return names[0];
  // Needs at least one name for end() - 1 to be valid, which the returns above ensure.
  std::vector<std::string> head(names.begin(), names.end() - 1);
  return fmt::format("{} and {}", fmt::join(head, ", "), names.back());
}

// Fills the text and the JSON object side by side in one walk over the sections. The id appears
// twice ahead of the review, since the agent has to send it back in the publishing call.
StagedAnswer formatStagedResponse(std::string_view file_name, std::string_view id,
                                  const dashboard::ImportReview& review) {
  std::vector<importReviewSection> sections = importReviewSections(file_name, review);
  std::string text = fmt::format(
      "Staged the export file {} as staged import {}. No dashboard has been published: it is "
      "waiting for the user's trust review.\n",
      base::Quote(file_name), id);
  text += fmt::format("{} \u2014 then call again with staged import {}, once they have decided.\n",
                      kReviewInstruction, id);
  text += "\nReview to relay:\n";
  base::json::Writer w;
  w.BeginObject();
  for (const importReviewSection& s : sections) {
    text += "\n";
    if (!s.heading.empty()) text += s.heading + ":\n";
    // Joined without a final newline. The one added next ends the block, and the one at the top of
    // the following pass makes the blank line between sections.
    text += fmt::format("{}", fmt::join(s.lines, "\n"));
    text += "\n";
    w.RawMember(s.key, s.value);
  }
  w.EndObject();
  while (text.ends_with('\n')) text.pop_back();
  return {std::move(text), w.Take()};
}

// The handler holds its own copies of the directory and URL and a share of the servicer, so it can
// outlive this call.
mcp::ToolEntry NewImportDashboardTool(std::shared_ptr<DashboardServicer> servicer,
                                      std::string project_dir, std::string dashboard_url) {
  auto handler = [servicer = std::move(servicer), project_dir = std::move(project_dir),
                  base_url = std::move(dashboard_url)](
                     const base::Context& ctx,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    Arguments args(req);
    std::string artifact = args.Text("artifact");
    std::string import_id = args.Text("import_id");
    if (!args.Problem().empty()) return toolError("invalid parameters: " + args.Problem());
    // Decoded for both calls, so a malformed plan is refused even when the call would only stage a
    // file.
    base::Result<std::optional<dashboard::ImportPlan>> plan = decodePlan(req);
    if (!plan) return toolError("invalid parameters: " + plan.error().Message());
    // A non-empty import_id decides the call even if a path came with it; artifact is then
    // ignored.
    if (!import_id.empty()) return publishStagedImport(ctx, *servicer, base_url, import_id, *plan);
    return stageAndReview(ctx, *servicer, project_dir, artifact);
  };
  return {detail::ToolRecord("ui_builder__import_dashboard", kDescription, inputSchema()),
          std::move(handler)};
}

}  // namespace qov::uibuilder
