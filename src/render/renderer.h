// The page and dashboard renderer.
//
// Pages of the web app and user dashboards are bundled in memory by esbuild. Their
// imports of React, the component kit, the icons, the hooks and the browser client are
// bound to members of `window.__qov`, which the built assets fill before any page
// script runs; a dashboard's server names can be mapped to configured aliases through
// its bindings. Dashboard imports stay inside the dashboard directory and the shared
// components directory, symbolic links included.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qov::httpserver {
struct Response;
}

namespace qov::render {

using base::Error;
using base::Fail;
using base::Result;

class Service;

extern const Error kErrBuildFailed;
extern const Error kErrNoOutput;

// One message of the bundler.
struct Diagnostic {
  std::string severity{};  // "error" or "warning"
  std::string file{};      // as the bundler names it; empty without location
  int line = 0;            // from 1; 0 without location
  int column = 0;          // bytes from 0
  std::string message{};
  std::string line_text{};

  // {"severity","file","line","column","message","lineText"}
  std::string ToJson() const;
  bool operator==(const Diagnostic&) const = default;
};

// The read-only tree the web app's page sources live in; paths are relative to its root.
class FileTree {
 public:
  virtual ~FileTree() = default;
  virtual Result<std::string> ReadFile(std::string_view path) const = 0;
};

// Local requirement name -> configured alias.
using AliasBindings = std::map<std::string, std::string, std::less<>>;

struct DashboardSource {
  std::string dashboard_dir;   // absolute
  std::string components_dir;  // absolute: the project's .qov/ui-components
  std::string entry = "App.jsx";
  AliasBindings bindings;
};

struct DashboardBundle {
  std::string script;
  std::string style;
  std::vector<Diagnostic> diagnostics;  // only errors; empty when the build succeeded
};

struct DashboardValidation {
  std::vector<Diagnostic> diagnostics;  // errors, then warnings
  std::vector<std::string> inputs;      // files that took part, sorted
};

// Where the esbuild binary is: beside this program's executable, else the source tree's
// node_modules (the development build). Neither is an error naming both.
Result<std::string> FindEsbuild();

struct RendererOptions {
  // A dashboard build is kept only when none of its files changed during this margin
  // before it began or while it ran (file times are coarse): such a file may have been
  // read in either form.
  std::chrono::milliseconds settle{1000};
  // The dashboard builds kept at most, the least recently used going first.
  size_t bundles_kept = 16;
};

// Builds pages and dashboards. The last build of each page and of each dashboard is
// kept and answered again, byte for byte, for as long as a fresh build would read the
// same: a page while its sources have the same digests, a dashboard while every file it
// read, every candidate its imports tried and the directories holding them read the
// same (render/disk_inputs.h). Failed pages are never kept; a dashboard's diagnostics
// are, like its output.
class Renderer {
 public:
  // A renderer of the binary at `esbuild_path` (see FindEsbuild), which must exist. Its
  // service starts with the first build, which fails when the binary is not esbuild of
  // the pinned version.
  static Result<std::unique_ptr<Renderer>> Start(const std::string& esbuild_path,
                                                 RendererOptions options = {});
  ~Renderer();

  // Minified.
  Result<std::string> BuildPage(const base::Context& ctx, const FileTree& tree,
                                std::string_view page_path);
  // Errors of the dashboard's own sources come back as diagnostics; the error is for a
  // bundler that could not run at all.
  Result<DashboardBundle> BuildDashboardBundle(const base::Context& ctx,
                                               const DashboardSource& src);
  // Always a fresh build.
  Result<DashboardValidation> ValidateDashboardPage(const base::Context& ctx,
                                                    const DashboardSource& src);

  // The page and bundle builds this renderer has run (not answered from what it kept).
  uint64_t BuildsRun() const;

  // Starts the service now, when a build is known to come soon; a failure is left for
  // that build to report.
  void Prepare();

 private:
  Renderer(std::string path, RendererOptions options);
  Result<std::shared_ptr<Service>> service();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A file the page's script will fetch, named in the head so that the browser fetches it
// while the kit loads: `as` is the request's destination ("script", "style").
struct Preload {
  std::string href;
  std::string_view as;
};

// The document around a page script that may import anything of the kit (a dashboard):
// the shell loads all of window.__qov (react, react-dom, icons, components, client, hooks).
std::string HTMLShell(std::string_view title, std::string_view page_script,
                      std::string_view inline_script, std::span<const Preload> preloads = {});
// The web app's document: the page script is loaded from `page_script_url` instead of
// inlined, so that the browser keeps it between loads, and the kit comes from
// app-kit.js, which holds only the components and icons the web app's own pages import
// (a fraction of icons.js and components.js, which a load would otherwise evaluate).
// `first_view` is the markup the root starts with (the app's first view, rendered ahead
// of time, which the app hydrates); the document then also keeps the messages and frame
// loads that come before the app has mounted (window.__qov_early).
std::string HTMLShellLoading(std::string_view title, std::string_view page_script_url,
                             std::string_view inline_script, std::string_view first_view = {});
// The error page, whose script is the web app's own error page: it loads app-kit.js too.
void WriteErrorPage(httpserver::Response& res, std::string_view error_js, int status,
                    std::string_view message);
// The error page without its script, for when that could not be built: the status and
// the message as the document itself, styled by the design system.
void WritePlainErrorPage(httpserver::Response& res, int status, std::string_view message);
// The escaping of a text placed inside a JavaScript string literal in an inline script.
std::string EscapeJSString(std::string_view text);

// The metafile's input names without the external modules, sorted.
std::vector<std::string> MetafileInputs(std::string_view metafile);
// The module text that maps the server argument of a shimmed module through `bindings`
// (non-empty, identity entries already dropped). `import_path` is a shimmed module.
std::string AliasShimSource(std::string_view import_path, const AliasBindings& bindings);

}  // namespace qov::render
