// The web app's page addresses. Every page address gets the same document: the HTML shell
// with the project's context inlined, loading the built app page from its own address
// (kAppScriptPath) so that the browser keeps it between page loads; the app then routes
// on the client side. The secret entry page of an alias that is not configured is the one
// page address answered with an error page (404) instead. Documents and the app script
// carry an entity tag from their content and answer a revalidation with 304.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpserver/router.h"
#include "mgmt/deps.h"
#include "render/renderer.h"

namespace qov::httpserver::mgmthandler {

inline constexpr std::string_view kAppPage = "src/pages/app.tsx";
inline constexpr std::string_view kErrorPage = "src/pages/error.tsx";
// Where the documents load the built app page from.
inline constexpr std::string_view kAppScriptPath = "/qov/pages/app.js";

// The web sources carried in the binary (qov::ui::WebSource), as the renderer reads them.
class EmbeddedSources final : public render::FileTree {
 public:
  base::Result<std::string> ReadFile(std::string_view path) const override;
};

// Builds one page of a source tree into its script.
class PageBuilder {
 public:
  virtual ~PageBuilder() = default;
  virtual base::Result<std::string> BuildPage(const base::Context& ctx,
                                              std::string_view page_path) const = 0;
};

// The renderer over a source tree. The renderer keeps the last build of each page and
// gives it again while the sources are unchanged.
class RendererPageBuilder final : public PageBuilder {
 public:
  RendererPageBuilder(std::shared_ptr<render::Renderer> renderer,
                      std::shared_ptr<const render::FileTree> tree);
  base::Result<std::string> BuildPage(const base::Context& ctx,
                                      std::string_view page_path) const override;

 private:
  std::shared_ptr<render::Renderer> renderer_;
  std::shared_ptr<const render::FileTree> tree_;
};

// The error page script, built once: when the web app is first asked for a page, or for
// an error page, whichever comes first. So a gateway whose web app nobody opens (an MCP
// client's, most of the time) never starts the bundler for it, and one whose app is open
// has the script before its bundler can have failed. An error page is often the answer
// to a bundler that no longer runs, so it never builds again: when that one build
// failed, error pages go out in their plain form, without the script.
class ErrorPageScript {
 public:
  explicit ErrorPageScript(std::string script);  // already built
  // Builds it on a thread of its own once started, so that the page that starts it does
  // not wait for the bundler; what reads the script waits for that one build. A failure
  // is logged.
  explicit ErrorPageScript(std::shared_ptr<const PageBuilder> builder);

  // Starts the build if it has not started yet; returns at once.
  void Start() const;
  // The script, or nullptr when its build failed (starting the build, and waiting for it).
  const std::string* Get() const;
  // Why it did not build; no error when it did.
  const base::Error& Failure() const;

  // The error page for `status` and `message`: the script's page when there is one, else
  // the plain page.
  void Write(Response& res, int status, std::string_view message) const;

 private:
  struct Built {
    std::optional<std::string> script;
    base::Error failure;
  };
  std::shared_ptr<const PageBuilder> builder_;  // what the one build runs on (null: built already)
  mutable std::once_flag started_;
  // Ready once the build is over; the last copy of it waits for the build's thread. Set
  // by the one Start.
  mutable std::shared_future<Built> built_;
};

struct MgmtPages {
  std::shared_ptr<const ErrorPageScript> error_js;
};

// The error page script, built when first needed; a failure is logged and leaves the
// plain error pages.
MgmtPages ProvideMgmtPages(std::shared_ptr<const PageBuilder> builder);

struct Route {
  std::string working_dir;    // absolute
  std::string dashboard_url;  // "http://localhost:<port>"
  // Where dashboards run: the dashboards' own origin, which the app frames.
  std::string dashboard_origin_url;
  std::shared_ptr<const ErrorPageScript> error_js;
  std::shared_ptr<const PageBuilder> pages;
  // Optional: without it every secret entry page gets the app.
  std::shared_ptr<const mgmt::ConfigReader> config_reader;

  base::Error Register(Router& router) const;

  void handleSPA(Request& req, Response& res) const;
  void handleSecretEntry(Request& req, Response& res) const;
  // GET kAppScriptPath: the built app page.
  void handleAppScript(Request& req, Response& res) const;
};

// The app's first view for a page address, as the web app's build rendered it, filled in
// for this project: the markup the document's root starts with, which the app hydrates.
// Empty for an address without one (an address with a query, a server's own page, an
// unknown one), where the app renders from an empty root. `host` is the request's Host
// header, which names the loopback host the dashboards' frame is addressed under.
std::string FirstView(std::string_view raw_path, std::string_view raw_query, std::string_view host,
                      std::string_view working_dir, std::string_view dashboard_origin);

// The inline script that hands the page its context.
std::string ContextScript(std::string_view working_dir, std::string_view dashboard_url,
                          std::string_view dashboard_origin = {});
// The document title: the last element of the working directory.
std::string TitleFor(std::string_view working_dir);

}  // namespace qov::httpserver::mgmthandler
