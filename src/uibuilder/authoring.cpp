// The tools that write: create_dashboard, create_component and update_dashboard.
#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "dashboard/copy/copy.h"
#include "dashboard/service.h"
#include "uibuilder/args.h"
#include "uibuilder/tools.h"

namespace qov::uibuilder {

using detail::Arguments;

namespace {

// Arguments keeps just the first problem it meets, so this text names one bad parameter even when
// several are wrong. It says something useful only once Problem() is non-empty, which is why each
// handler tests that first.
std::string invalid(const Arguments& args) { return "invalid parameters: " + args.Problem(); }

// Meta values are JSON text rather than plain text, so every string put in a Meta goes through
// here. Values that are already JSON, such as a bare true or the output of detail::TextList, are
// stored without it.
std::string str(std::string_view text) { return base::json::String(text); }

// The update tool's answer to a stop on a dashboard that predates the manifest.
std::string stopText(const dashboard::Pre026StopError& stop) {
  // A stop whose build did not fail lists the candidate servers. After a failed build the notice
  // is put together from fixed passages around the name, and the candidates are not mentioned.
  if (!stop.build_failed) return dashboard::copy::UpdateStopNotice(stop.name, stop.candidates);
  return dashboard::copy::notice(dashboard::copy::kUpdateStopIntro, stop.name,
                                 dashboard::copy::kBuildFailedMiddle,
                                 dashboard::copy::kCallAgainWithRequirements);
}

}  // namespace

// Names the parameter at fault, the keys it got wrong and the keys that would have been accepted,
// so the caller can correct the call from the message alone. With param "notes", unknown keys a
// and b and a single current key c, the text after the validation prefix reads "notes names no
// declared requirement: a, b; the current requirements keys are: c".
std::string undeclaredKeysText(const dashboard::UndeclaredKeysError& err) {
  // Joining an empty list gives no text, which would end the message right after "are: ", so the
  // empty case gets wording of its own.
  std::string current = err.current.empty() ? std::string("(none declared)")
                                            : fmt::format("{}", fmt::join(err.current, ", "));
  return fmt::format(
      "{}: {} names no declared requirement: {}; the current requirements keys are: {}",
      dashboard::kErrValidation.Message(), err.param, fmt::join(err.unknown, ", "), current);
}

// The handler outlives this call, so it takes over the servicer pointer and the base URL by move;
// neither parameter may be used below the lambda. What belongs to one call (the arguments, the
// metadata) is local to the handler's body.
mcp::ToolEntry NewCreateDashboardTool(std::shared_ptr<DashboardServicer> servicer,
                                      std::string base_url) {
  auto handler = [servicer = std::move(servicer), base_url = std::move(base_url)](
                     const base::Context& ctx,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    // All parameters are read first and the problem is tested once afterwards. After a failed read
    // the later ones give empty values, so nothing read here may be acted on before that test:
    // otherwise a title of the wrong type would be reported as a missing one.
    Arguments args(req);
    dashboard::Metadata md;
    md.name = args.Text("name");
    md.title = args.Text("title");
    md.description = args.Text("description");
    md.type = args.Text("type");
    // For tags, absent, null and [] all come to the same empty list. The requirements below stay
    // optional because there the difference counts.
    md.tags = args.OptTexts("tags").value_or(std::vector<std::string>{});
    std::optional<std::vector<std::string>> requirements = args.OptTexts("requirements");
    if (!args.Problem().empty()) return toolError(invalid(args));
    // Text() gives "" for an absent or null parameter, so this one test covers those and an
    // explicit empty string. A description may be empty here, unlike in the component tool.
    if (md.name.empty()) return toolError("name is required");
    if (md.title.empty()) return toolError("title is required");
    if (md.type.empty()) md.type = "dashboard";
    md.runtime_version = "1";
    // An empty list declares a dashboard that needs no server; no list declares nothing.
    if (requirements) {
      // The map is made before the loop so that [] still leaves it present, with no entries.
      md.requirements.emplace();
      // Indexing inserts the key with a default value and does nothing for a key already there, so
      // ["a", "b", "a"] declares two requirements.
      for (const std::string& key : *requirements) (*md.requirements)[key];
    }
    // The URL and the path are worked out only after the creation succeeded, so a failed call
    // reports neither.
    if (base::Error err = servicer->Create(ctx, md)) return toolError(err.Message());
    const std::string url = dashboardURL(base_url, md.name);
    const std::string path = servicer->DashboardDir(md.name);
    return toolResult(
        fmt::format("Created dashboard {} ({}).\nURL: {}\nPath: {}\nFiles: dashboard.json, App.jsx",
                    base::Quote(md.name), md.title, url, path),
        Meta{{"qov_dashboard_name", str(md.name)},
             {"qov_url", str(url)},
             {"qov_path", str(path)},
             {"qov_files", detail::TextList({"dashboard.json", "App.jsx"})}});
  };
  // The schema is what callers are shown; the handler makes its own checks for the required names.
  // The two have to change together, here for name and title.
  return {
      detail::ToolRecord(
          "ui_builder__create_dashboard",
          "Create a new dashboard. Scaffolds the directory with a metadata file and skeleton root "
          "component. Returns the browser URL and the dashboard directory's path. Call "
          "get_design_system before writing dashboard code.",
          detail::ObjectSchema(
              {{"name", detail::TextProperty("URL-safe slug (lowercase, hyphens, [a-z0-9-])")},
               {"title", detail::TextProperty("Human-readable display title")},
               {"description", detail::TextProperty("Purpose description")},
               {"type", detail::TextProperty("Artifact type (default: dashboard)")},
               {"tags", detail::TextListProperty("Freeform tags")},
               {"requirements",
                detail::TextListProperty(
                    "Key list of the authored requirements object: the MCP servers this "
                    "dashboard's code will reference. At authoring time these are the project's "
                    "config aliases. Omit or pass [] to declare the dashboard dependency-free.")}},
              {"name", "title"})),
      std::move(handler)};
}

mcp::ToolEntry NewCreateComponentTool(std::shared_ptr<DashboardServicer> servicer) {
  auto handler = [servicer = std::move(servicer)](
                     const base::Context& ctx,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    Arguments args(req);
    std::string name = args.Text("name");
    std::string description = args.Text("description");
    std::vector<std::string> props = args.OptTexts("props").value_or(std::vector<std::string>{});
    if (!args.Problem().empty()) return toolError(invalid(args));
    if (name.empty()) return toolError("name is required");
    if (description.empty()) return toolError("description is required");
    // The answer below is built from the component the servicer returns, not from the arguments,
    // so the name and import path shown are the ones it settled on.
    base::Result<dashboard::Component> made =
        servicer->CreateComponent(ctx, name, description, props);
    if (!made) return toolError(made.error().Message());
    return toolResult(fmt::format("Created component {}.\nImport: import {} from '{}';", made->name,
                                  made->name, made->import_path),
                      Meta{{"qov_component_name", str(made->name)},
                           {"qov_import_path", str(made->import_path)},
                           {"qov_file_path", str(made->file_path)}});
  };
  // Both required names match the handler's empty checks; props may be left out and then counts as
  // an empty list.
  return {detail::ToolRecord(
              "ui_builder__create_component",
              "Create a new shared UI component. Scaffolds a JSX file with a JSDoc header in the "
              "shared components directory.",
              detail::ObjectSchema(
                  {{"name", detail::TextProperty("Component name (PascalCase, e.g., StatusBadge)")},
                   {"description", detail::TextProperty("What the component does")},
                   {"props", detail::TextListProperty("Prop names the component accepts")}},
                  {"name", "description"})),
          std::move(handler)};
}

// Works on partial input: only the name is required, and each other field reaches the servicer as
// given or not given. The servicer's typed errors are turned into fuller texts that tell the
// caller how to go on.
mcp::ToolEntry NewUpdateDashboardTool(std::shared_ptr<DashboardServicer> servicer) {
  auto handler = [servicer = std::move(servicer)](
                     const base::Context& ctx,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    Arguments args(req);
    std::string name = args.Text("name");
    // The optional reads keep "not given" apart from "given but empty". With {"name": "sales",
    // "tags": []} the tags become an empty list while the title stays nullopt; a null counts as
    // not given. Reading these with Text() would lose that, and every omitted field would look
    // like a request to empty it.
    dashboard::DashboardUpdate update;
    update.title = args.OptText("title");
    update.description = args.OptText("description");
    update.type = args.OptText("type");
    update.tags = args.OptTexts("tags");
    update.entry = args.OptText("entry");
    update.requirements = args.OptTexts("requirements");
    // Assigned only when the map was given, so an absent one leaves the field as DashboardUpdate
    // initialises it.
    if (auto notes = args.OptTextMap("notes")) update.notes = std::move(*notes);
    if (auto bindings = args.OptTextMap("bindings")) update.bindings = std::move(*bindings);
    if (!args.Problem().empty()) return toolError(invalid(args));
    if (name.empty()) return toolError("name is required");

    base::Result<dashboard::UpdateResult> updated = servicer->UpdateDashboard(ctx, name, update);
    if (!updated) {
      // The two specific errors are tried before the general message below, which would otherwise
      // answer for them without the candidate list or the accepted keys.
      if (const auto* stop = base::As<dashboard::Pre026StopError>(updated.error()))
        return toolError(stopText(*stop));
      if (const auto* keys = base::As<dashboard::UndeclaredKeysError>(updated.error()))
        return toolError(undeclaredKeysText(*keys));
      return toolError(updated.error().Message());
    }
    std::string text = fmt::format("Updated dashboard {}.", base::Quote(name));
    // The upgrade flag is present on every successful update, as a bare JSON true or false; in
    // quotes it would be read as a string.
    Meta meta{{"qov_dashboard_name", str(name)},
              {"qov_status", str("updated")},
              {"qov_upgraded", updated->upgraded ? "true" : "false"}};
    if (updated->upgraded) {
      text +=
          "\nThis call performed the one-time requirements-manifest upgrade. Commit the result "
          "once and have other checkouts pull it \u2014 never re-upgrade per checkout. An upgrade "
          "that mints produces a fresh `id`, and divergent ids break import's lineage matching.";
      // An empty preserved id means there is none to report. The text then leaves the sentence out
      // and the metadata has no qov_preserved_id key, so a reader must test for the key rather
      // than for an empty value.
      if (!updated->preserved_id.empty()) {
        text += fmt::format(
            "\nThis dashboard already carried an `id`, which the upgrade preserved rather than "
            "minting over: {}",
            updated->preserved_id);
        meta["qov_preserved_id"] = str(updated->preserved_id);
      }
    }
    return toolResult(text, meta);
  };
  // The parameter descriptions carry the rules a caller can't infer from the types: what leaving a
  // field out does as against passing it empty, and that notes and bindings are applied after the
  // requirements. A change to how the handler or the servicer treats those cases needs the wording
  // here changed too.
  return {
      detail::ToolRecord(
          "ui_builder__update_dashboard",
          "Update a dashboard's metadata, its declared MCP-server requirements, and "
          "per-requirement notes and alias bindings. Fields not provided are left unchanged. On a "
          "dashboard that predates the requirements manifest, a call without `requirements` "
          "stops with a candidate server list and writes nothing; a call with `requirements` "
          "performs the one-time upgrade. An upgrade that mints produces a fresh `id`: upgrade a "
          "dashboard once, and commit the result.",
          detail::ObjectSchema(
              {{"name",
                detail::TextProperty("Dashboard to update (not changed by this tool \u2014 use "
                                     "rename_dashboard)")},
               {"title", detail::TextProperty("New display title")},
               {"description", detail::TextProperty("New purpose description")},
               {"type", detail::TextProperty("New artifact type")},
               {"tags", detail::TextListProperty("Replacement tag list")},
               {"entry", detail::TextProperty("New root component filename (a .jsx file in the "
                                              "dashboard directory)")},
               {"requirements",
                detail::TextListProperty(
                    "Replacement list of dashboard-local server names for the authored "
                    "requirements object: the keys, never the binds_to targets. Keys are added "
                    "and removed to match. An empty list is legal and declares the dashboard "
                    "dependency-free. On a pre-026 dashboard this parameter performs the "
                    "one-time upgrade; without it the call is stopped.")},
               {"notes",
                detail::TextMapProperty(
                    "Map of dashboard-local server name to note text, applied after the "
                    "requirements reconcile. A key absent from the map keeps its existing note; "
                    "an empty string clears one. A key that is not a requirements key is an "
                    "error.")},
               {"bindings",
                detail::TextMapProperty(
                    "Map of dashboard-local server name to the local QOV config alias it binds "
                    "to, applied after the requirements reconcile. A key absent from the map "
                    "keeps its existing binding; an empty string clears one; a value equal to "
                    "its key is identity. A key that is not a requirements key is an error.")}},
              {"name"})),
      std::move(handler)};
}

}  // namespace qov::uibuilder
