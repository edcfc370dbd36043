// The tools that list, delete, rename, duplicate and check dashboards, list components
// and hand out the design-system reference.
#include "uibuilder/tools.h"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "dashboard/builtins.h"
#include "dashboard/copy/copy.h"
#include "dashboard/service.h"
#include "uibuilder/args.h"

namespace qov::uibuilder {

using detail::Arguments;
using detail::Json;

namespace {

// Shared by the delete and validate schemas. Clients see this text, and a test compares the delete
// schema exactly, so a new wording must be changed there too.
constexpr std::string_view kNameDescription = "Dashboard name (directory name)";

// Meant for use once Problem() is known to be non-empty; otherwise the text would stop after the
// colon.
std::string invalid(const Arguments& args) { return "invalid parameters: " + args.Problem(); }

// Encodes text as a JSON string with its quotes. The values in Meta are written as raw JSON, so a
// bare sales would make `_meta` unparsable where "sales" is fine.
std::string str(std::string_view text) { return base::json::String(text); }

}  // namespace

// One pass over the listings builds both the readable lines and the JSON array, so the two agree
// in order and content. A dashboard whose metadata didn't load still gets an entry in each, which
// keeps one broken dashboard.json from hiding the others.
mcp::ToolEntry NewListDashboardsTool(std::shared_ptr<DashboardServicer> servicer,
                                     std::string base_url) {
  // The handler outlives this factory call, so it owns its servicer pointer and base address
  // instead of referring to the parameters. It leaves the request unnamed and unread: stray
  // arguments, or none, make no difference.
  auto handler = [servicer = std::move(servicer), base_url = std::move(base_url)](
                     const base::Context& ctx,
                     const mcp::ServerRequest&) -> base::Result<mcp::JsonObject> {
    base::Result<std::vector<dashboard::Listing>> listings = servicer->List(ctx);
    if (!listings) return toolError("failed to list dashboards: " + listings.error().Message());
    std::string lines;
    base::json::Writer list;
    list.BeginArray();
    for (const dashboard::Listing& listing : *listings) {
      list.BeginObject().Member("name", listing.name);
      // Decides the shape of the entry: with metadata it has title, type and url, without it just
      // name and load_error. A client can tell the two apart by the presence of load_error.
      if (listing.metadata) {
        const dashboard::Metadata& md = *listing.metadata;
        const std::string url = dashboardURL(base_url, listing.name);
        lines += fmt::format("- {} ({}) \u2014 {}\n", md.title, listing.name, url);
        list.Member("title", md.title).Member("type", md.type).Member("url", url);
        // Empty facts are left out instead of being sent as empty values, so clients must expect
        // these three keys to be absent. A dashboard.json with just name, title and type gives an
        // entry of name, title, type and url.
        if (!md.schema_version.empty()) list.Member("schema_version", md.schema_version);
        if (!md.description.empty()) list.Member("description", md.description);
        if (!md.tags.empty()) list.RawMember("tags", detail::TextList(md.tags));
      } else {
        const std::string& load_error = listing.load_err.Message();
        lines += fmt::format("- {} \u2014 {}\n", listing.name, load_error);
        list.Member("load_error", load_error);
      }
      list.EndObject();
    }
    list.EndArray();
    // The count covers dashboards that failed to load as well: two good ones and a broken one read
    // "Found 3 dashboard(s):".
    std::string text = listings->empty()
                           ? std::string("No dashboards found.")
                           : fmt::format("Found {} dashboard(s):\n", listings->size()) + lines;
    // The array has to be closed before Take() hands over its text, which goes into `_meta` as it
    // is, without a second encoding.
    return toolResult(text, Meta{{"qov_dashboards", list.Take()}});
  };
  return {detail::ToolRecord("ui_builder__list_dashboards",
                             "List all dashboards in this project with their metadata.",
                             detail::ObjectSchema(Json::object())),
          std::move(handler)};
}

mcp::ToolEntry NewDeleteDashboardTool(std::shared_ptr<DashboardServicer> servicer) {
  auto handler = [servicer = std::move(servicer)](
                     const base::Context& ctx,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    Arguments args(req);
    std::string name = args.Text("name");
    // Text() records a problem instead of returning an error, so this check must come before the
    // one for emptiness. For {"name":5} the answer is then the type mismatch. An absent or empty
    // name records no problem and falls through to "name is required".
    if (!args.Problem().empty()) return toolError(invalid(args));
    if (name.empty()) return toolError("name is required");
    // An Error tests true when it holds a failure. The store's message is shown without a prefix,
    // unlike in the two list tools.
    if (base::Error err = servicer->Delete(ctx, name)) return toolError(err.Message());
    return toolResult(fmt::format("Deleted dashboard {}.", base::Quote(name)),
                      Meta{{"qov_dashboard_name", str(name)}, {"qov_status", str("deleted")}});
  };
  return {detail::ToolRecord(
              "ui_builder__delete_dashboard", "Delete a dashboard and all its files.",
              detail::ObjectSchema({{"name", detail::TextProperty(kNameDescription)}}, {"name"})),
          std::move(handler)};
}

mcp::ToolEntry NewRenameDashboardTool(std::shared_ptr<DashboardServicer> servicer,
                                      std::string base_url) {
  auto handler = [servicer = std::move(servicer), base_url = std::move(base_url)](
                     const base::Context& ctx,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    Arguments args(req);
    std::string old_name = args.Text("old_name");
    std::string new_name = args.Text("new_name");
    // Both names are read before this one check. After it, old_name is tested first, so {} is
    // answered with "old_name is required" even though both are absent.
    if (!args.Problem().empty()) return toolError(invalid(args));
    if (old_name.empty()) return toolError("old_name is required");
    if (new_name.empty()) return toolError("new_name is required");
    if (base::Error err = servicer->Rename(ctx, old_name, new_name))
      return toolError(err.Message());
    // Built from the new name and after the rename has succeeded, so a refused call never
    // announces an address.
    const std::string url = dashboardURL(base_url, new_name);
    return toolResult(fmt::format("Renamed dashboard {} to {}.\nNew URL: {}", base::Quote(old_name),
                                  base::Quote(new_name), url),
                      Meta{{"qov_dashboard_name", str(new_name)},
                           {"qov_url", str(url)},
                           {"qov_status", str("renamed")}});
  };
  return {detail::ToolRecord(
              "ui_builder__rename_dashboard",
              "Change a dashboard's URL slug. Updates the directory name and metadata. Does not "
              "affect the display title \u2014 use the `title` field in `dashboard.json` for that.",
              detail::ObjectSchema(
                  {{"old_name", detail::TextProperty("Current dashboard name (URL slug)")},
                   {"new_name", detail::TextProperty("New dashboard name (URL-safe slug)")}},
                  {"old_name", "new_name"})),
          std::move(handler)};
}

mcp::ToolEntry NewDuplicateDashboardTool(std::shared_ptr<DashboardServicer> servicer,
                                         std::string base_url) {
  auto handler = [servicer = std::move(servicer), base_url = std::move(base_url)](
                     const base::Context& ctx,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    Arguments args(req);
    std::string name = args.Text("name");
    std::string new_name = args.Text("new_name");
    if (!args.Problem().empty()) return toolError(invalid(args));
    if (name.empty()) return toolError("name is required");
    if (new_name.empty()) return toolError("new_name is required");
    base::Result<std::vector<std::string>> files = servicer->Duplicate(ctx, name, new_name);
    if (!files) {
      // This one store error is replaced by a longer text about the source dashboard; other
      // failures keep the store's words. The check is by error identity, not by message, so
      // rewording the error doesn't break it.
      if (base::Is(files.error(), dashboard::kErrPredatesManifest))
        return toolError(dashboard::copy::DuplicateBlocked(name));
      return toolError(files.error().Message());
    }
    const std::string url = dashboardURL(base_url, new_name);
    // The same file list appears twice: joined with commas in the text, as in "App.jsx,
    // dashboard.json", and as a JSON array under qov_files. Name and URL are those of the copy,
    // not of the source.
    return toolResult(
        fmt::format("Duplicated dashboard {} to {}.\nNew URL: {}\nFiles: {}", base::Quote(name),
                    base::Quote(new_name), url, fmt::join(*files, ", ")),
        Meta{{"qov_dashboard_name", str(new_name)},
             {"qov_url", str(url)},
             {"qov_status", str("duplicated")},
             {"qov_files", detail::TextList(*files)}});
  };
  return {
      detail::ToolRecord(
          "ui_builder__duplicate_dashboard",
          "Duplicate a dashboard. Copies all files to a new directory with a new URL slug. The "
          "title is suffixed with ' (copy)'.",
          detail::ObjectSchema(
              {{"name", detail::TextProperty("Source dashboard name (URL slug)")},
               {"new_name", detail::TextProperty("Destination dashboard name (URL-safe slug)")}},
              {"name", "new_name"})),
      std::move(handler)};
}

mcp::ToolEntry NewListComponentsTool(std::shared_ptr<DashboardServicer> servicer) {
  auto handler = [servicer = std::move(servicer)](
                     const base::Context& ctx,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    std::string query, dashboard_name;
    // Both filters are optional here, but Arguments reports a problem when the request has no
    // arguments at all, as the delete tool shows. It is therefore built just when some were sent;
    // otherwise both strings stay empty and the listing is unfiltered.
    if (detail::HasArguments(req)) {
      Arguments args(req);
      query = args.Text("query");
      dashboard_name = args.Text("dashboard");
      if (!args.Problem().empty()) return toolError(invalid(args));
    }
    base::Result<std::vector<dashboard::Component>> rows =
        servicer->ListComponents(ctx, query, dashboard_name);
    if (!rows) return toolError("failed to list components: " + rows.error().Message());
    // The heading goes in first because the loop appends its rows to this same string. With no
    // rows the loop adds nothing and the sentence stands alone.
    std::string text = rows->empty() ? "No components found."
                                     : fmt::format("Found {} component(s):\n", rows->size());
    base::json::Writer list;
    list.BeginArray();
    for (const dashboard::Component& c : *rows) {
      text += fmt::format("- {} ({}): {}\n", c.name, c.source, c.description);
      // The text drops an empty import path, while the JSON below sends the key even when its
      // value is empty.
      if (!c.import_path.empty())
        text += fmt::format("  Import: import {} from '{}';\n", c.name, c.import_path);
      if (!c.resolved_root.empty()) text += fmt::format("  Resolves from: {}\n", c.resolved_root);
      if (!c.shadowed_path.empty()) text += fmt::format("  Shadows: {}\n", c.shadowed_path);
      list.BeginObject()
          .Member("name", c.name)
          .Member("description", c.description)
          .Member("source", c.source)
          .Member("import_path", c.import_path);
      // These three keys are optional in the JSON. The last two turn up when a dashboard's own
      // component takes the place of a shared one: where the name resolves from, and which file it
      // hides.
      if (!c.props.empty()) list.RawMember("props", detail::TextList(c.props));
      if (!c.resolved_root.empty()) list.Member("resolved_root", c.resolved_root);
      if (!c.shadowed_path.empty()) list.Member("shadowed_path", c.shadowed_path);
      list.EndObject();
    }
    list.EndArray();
    return toolResult(text, Meta{{"qov_components", list.Take()}});
  };
  return {
      detail::ToolRecord(
          "ui_builder__list_components",
          "List available UI components. Returns both built-in components and user-created "
          "components in the shared components directory. Pass a dashboard name to also see "
          "that dashboard's own components. Optionally filter by search terms.",
          detail::ObjectSchema(
              {{"query", detail::TextProperty("Filter terms. Empty returns all components.")},
               {"dashboard", detail::TextProperty(
                                 "Also search this dashboard's own `components/` directory.")}})),
      std::move(handler)};
}

mcp::ToolEntry NewGetDesignSystemTool() {
  auto handler = [](const base::Context&,
                    const mcp::ServerRequest&) -> base::Result<mcp::JsonObject> {
    // The version is sent as a JSON string, "1", not as a number. The handler needs no store and
    // captures nothing, and it doesn't read its arguments.
    return toolResult(dashboard::GetDesignSystem(), Meta{{"qov_design_system_version", str("1")}});
  };
  return {detail::ToolRecord(
              "ui_builder__get_design_system",
              "Get the QOV design system reference: CSS tokens, built-in React component APIs, "
              "React hooks for MCP data fetching, and usage guidelines. Call this before writing "
              "dashboard code.",
              detail::ObjectSchema(Json::object())),
          std::move(handler)};
}

mcp::ToolEntry NewValidateDashboardTool(std::shared_ptr<DashboardServicer> servicer) {
  auto handler = [servicer = std::move(servicer)](
                     const base::Context& ctx,
                     const mcp::ServerRequest& req) -> base::Result<mcp::JsonObject> {
    Arguments args(req);
    std::string name = args.Text("name");
    if (!args.Problem().empty()) return toolError(invalid(args));
    if (name.empty()) return toolError("name is required");
    base::Result<std::vector<render::Diagnostic>> diagnostics = servicer->Validate(ctx, name);
    // This is for a validation that could not be carried out, such as an unknown dashboard. Faults
    // found in the dashboard's code arrive as diagnostics in a successful result and are handled
    // below.
    if (!diagnostics) return toolError(diagnostics.error().Message());
    int errors = 0, warnings = 0;
    std::string lines;
    base::json::Writer list;
    list.BeginArray();
    for (const render::Diagnostic& d : *diagnostics) {
      // A severity other than exactly "error" counts as a warning, so the two totals always add up
      // to the number of diagnostics.
      if (d.severity == "error")
        ++errors;
      else
        ++warnings;
      // A diagnostic without a file has no useful position, so line and column are dropped with
      // it: "warning: unused import" against "error: App.jsx:3:7: Expected ...".
      lines += d.file.empty() ? fmt::format("  {}: {}\n", d.severity, d.message)
                              : fmt::format("  {}: {}:{}:{}: {}\n", d.severity, d.file, d.line,
                                            d.column, d.message);
      // ToJson() already yields JSON, so it is added raw; adding it as a string would quote it a
      // second time.
      list.Raw(d.ToJson());
    }
    list.EndArray();
    std::string text =
        diagnostics->empty()
            ? fmt::format("Dashboard {} validated successfully. No errors or warnings.",
                          base::Quote(name))
            : fmt::format("Dashboard {} has {} error(s) and {} warning(s):\n", base::Quote(name),
                          errors, warnings) +
                  lines;
    mcp::JsonObject result =
        toolResult(text, Meta{{"qov_diagnostics", list.Take()}, {"qov_dashboard_name", str(name)}});
    // Set on a finished success result instead of answering with toolError, which would lose
    // `_meta` and with it the diagnostics. So this answer is both an error and machine-readable.
    // Warnings alone leave the flag false.
    if (errors > 0) result.Set("isError", "true");
    return result;
  };
  return {detail::ToolRecord(
              "ui_builder__validate_dashboard",
              "Validate a dashboard's code. Runs a full bundler build on the dashboard's entry "
              "point and reports syntax and import resolution errors.",
              detail::ObjectSchema({{"name", detail::TextProperty(kNameDescription)}}, {"name"})),
          std::move(handler)};
}

}  // namespace qov::uibuilder
