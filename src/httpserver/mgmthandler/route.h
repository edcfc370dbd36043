// The web app's page addresses. Every page address gets the same document: the HTML shell
// around the freshly built app page with the project's context inlined; the app then
// routes on the client side. The secret entry page of an alias that is not configured is
// the one page address answered with an error page (404) instead.
#pragma once

#include <memory>
#include <mutex>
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

// The renderer over a source tree.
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

// The error page script, built once, on the first error page rather than at start, so
// that start-up does not wait for the bundler. The page is the program's own source, so a
// failed build is a defect of the build and ends the process ("build error page: ...").
class ErrorPageScript {
 public:
  explicit ErrorPageScript(std::string script);  // already built
  explicit ErrorPageScript(std::shared_ptr<const PageBuilder> builder);

  const std::string& Get() const;

 private:
  std::shared_ptr<const PageBuilder> builder_;
  mutable std::once_flag once_;
  mutable std::string script_;
};

struct MgmtPages {
  std::shared_ptr<const ErrorPageScript> error_js;
};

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
};

// The inline script that hands the page its context.
std::string ContextScript(std::string_view working_dir, std::string_view dashboard_url,
                          std::string_view dashboard_origin = {});
// The document title: the last element of the working directory.
std::string TitleFor(std::string_view working_dir);

}  // namespace qov::httpserver::mgmthandler
