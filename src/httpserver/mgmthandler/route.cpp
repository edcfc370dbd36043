#include "httpserver/mgmthandler/route.h"

#include <utility>

#include <fmt/core.h>

#include "config/model.h"
#include "httpserver/etag.h"
#include "httpserver/http.h"
#include "logging/logger.h"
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

ErrorPageScript::ErrorPageScript(std::string script) {
  std::call_once(started_, [&] {
    std::promise<Built> ready;
    ready.set_value(Built{std::move(script), {}});
    built_ = ready.get_future().share();
  });
}

ErrorPageScript::ErrorPageScript(std::shared_ptr<const PageBuilder> builder)
    : builder_(std::move(builder)) {}

void ErrorPageScript::Start() const {
  std::call_once(started_, [this] {
    built_ = std::async(std::launch::async, [builder = builder_] {
               // Not a request's context: the build outlives the request that started it.
               auto js = builder->BuildPage(base::Context::Background(), kErrorPage);
               if (js) return Built{std::move(*js), {}};
               logging::Default()
                   .Component("mgmthandler")
                   .Error("failed to build the error page script; error pages are sent without it",
                          logging::String("error", js.error().Message()));
               return Built{std::nullopt, js.error()};
             }).share();
  });
}

const std::string* ErrorPageScript::Get() const {
  Start();
  const Built& b = built_.get();
  return b.script ? &*b.script : nullptr;
}

const base::Error& ErrorPageScript::Failure() const {
  Start();
  return built_.get().failure;
}

void ErrorPageScript::Write(Response& res, int status, std::string_view message) const {
  if (const std::string* script = Get())
    return render::WriteErrorPage(res, *script, status, message);
  render::WritePlainErrorPage(res, status, message);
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
  if (auto err =
          router.Handle("GET " + std::string(kAppScriptPath),
                        [self](Request& req, Response& res) { self->handleAppScript(req, res); }))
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
  error_js->Start();
  // The document names the script by address; it is built here all the same (the
  // renderer gives its kept build while the sources are unchanged), so that a page that
  // cannot be built is an error page and not an empty one.
  auto script = pages->BuildPage(req.ctx, kAppPage);
  if (!script) return error_js->Write(res, 500, "Internal Server Error");
  res.status = 200;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.SetHeader("Cache-Control", "no-cache");
  res.body =
      render::HTMLShellLoading(TitleFor(working_dir), kAppScriptPath,
                               ContextScript(working_dir, dashboard_url, dashboard_origin_url));
  AnswerWithContentETag(req, res);
}

void Route::handleAppScript(Request& req, Response& res) const {
  auto script = pages->BuildPage(req.ctx, kAppPage);
  res.SetHeader("Cache-Control", "no-cache");
  if (!script) return WritePlainError(res, 500, "Internal Server Error");
  res.status = 200;
  res.SetHeader("Content-Type", "text/javascript; charset=utf-8");
  res.body = std::move(*script);
  AnswerWithContentETag(req, res);
}

void Route::handleSecretEntry(Request& req, Response& res) const {
  if (config_reader) {
    const std::string alias = req.PathValue("alias");
    auto current = config_reader->Current();
    const bool known = current && current->servers && current->servers->contains(alias);
    if (!known) {
      error_js->Write(res, 404, "Not Found");
      return;
    }
  }
  handleSPA(req, res);
}

}  // namespace qov::httpserver::mgmthandler
