#include "httpserver/mgmthandler/route.h"

#include <utility>

#include <fmt/core.h>

#include "base/check.h"
#include "config/model.h"
#include "httpserver/http.h"
#include "ui/asset.h"

namespace qov::httpserver::mgmthandler {

base::Result<std::string> EmbeddedSources::ReadFile(std::string_view path) const {
  auto text = ui::WebSource(path);
  if (!text) return base::Fail(base::Errorf("no web source {}", path));
  return std::string(*text);
}

RendererPageBuilder::RendererPageBuilder(std::shared_ptr<render::Renderer> renderer,
                                         std::shared_ptr<const render::FileTree> tree)
    : renderer_(std::move(renderer)), tree_(std::move(tree)) {}

base::Result<std::string> RendererPageBuilder::BuildPage(const base::Context& ctx,
                                                         std::string_view page_path) const {
  return renderer_->BuildPage(ctx, *tree_, page_path);
}

ErrorPageScript::ErrorPageScript(std::string script) : script_(std::move(script)) {
  std::call_once(once_, [] {});
}

ErrorPageScript::ErrorPageScript(std::shared_ptr<const PageBuilder> builder)
    : builder_(std::move(builder)) {}

const std::string& ErrorPageScript::Get() const {
  std::call_once(once_, [this] {
    // Not the request's context: a client that goes away must not make the build fail.
    auto js = builder_->BuildPage(base::Context::Background(), kErrorPage);
    if (!js) base::Fatal("build error page: " + js.error().Message());
    script_ = std::move(*js);
  });
  return script_;
}

MgmtPages ProvideMgmtPages(std::shared_ptr<const PageBuilder> builder) {
  return MgmtPages{std::make_shared<const ErrorPageScript>(std::move(builder))};
}

std::string TitleFor(std::string_view working_dir) {
  while (working_dir.size() > 1 && working_dir.back() == '/') working_dir.remove_suffix(1);
  const size_t slash = working_dir.rfind('/');
  if (slash == std::string_view::npos || working_dir.size() == 1) return std::string(working_dir);
  return std::string(working_dir.substr(slash + 1));
}

std::string ContextScript(std::string_view working_dir, std::string_view dashboard_url,
                          std::string_view dashboard_origin) {
  return fmt::format(
      R"(window.__qov_context = {{ "project_dir": "{}", "dashboard_url": "{}", "dashboard_origin": "{}" }};)",
      render::EscapeJSString(working_dir), render::EscapeJSString(dashboard_url),
      render::EscapeJSString(dashboard_origin));
}

base::Error Route::Register(Router& router) const {
  // The handlers outlive the record they were registered from: they share a copy.
  auto self = std::make_shared<const Route>(*this);
  if (auto err = router.Handle("GET /servers/{alias}/secrets", [self](Request& req, Response& res) {
        self->handleSecretEntry(req, res);
      }))
    return err;
  for (const char* pattern : {"GET /{$}", "GET /servers/{alias}/{tab}", "GET /servers/{alias}",
                              "GET /servers/{$}", "GET /catalog", "GET /catalog/{source...}",
                              "GET /dashboards/", "GET /efficiency", "GET /add"}) {
    if (auto err = router.Handle(
            pattern, [self](Request& req, Response& res) { self->handleSPA(req, res); }))
      return err;
  }
  return {};
}

void Route::handleSPA(Request& req, Response& res) const {
  // Built on every request: the sources are fixed, and a build of its own keeps a failed
  // build from sticking.
  auto script = pages->BuildPage(req.ctx, kAppPage);
  if (!script) {
    render::WriteErrorPage(res, error_js->Get(), 500, "Internal Server Error");
    return;
  }
  res.status = 200;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.body = render::HTMLShell(TitleFor(working_dir), *script,
                               ContextScript(working_dir, dashboard_url, dashboard_origin_url));
}

void Route::handleSecretEntry(Request& req, Response& res) const {
  if (config_reader) {
    const std::string alias = req.PathValue("alias");
    auto current = config_reader->Current();
    const bool known = current && current->servers && current->servers->contains(alias);
    if (!known) {
      render::WriteErrorPage(res, error_js->Get(), 404, "Not Found");
      return;
    }
  }
  handleSPA(req, res);
}

}  // namespace qov::httpserver::mgmthandler
