#include "httpserver/mgmthandler/route.h"

#include <utility>

#include <fmt/core.h>

#include "base/strings.h"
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

namespace {

// The marks the build leaves in a first view, each standing in an attribute or a text.
constexpr std::string_view kProjectMark = "__QOV_PROJECT_DIR__";
constexpr std::string_view kOriginMark = "__QOV_FRAME_ORIGIN__";
constexpr std::string_view kDashboardMark = "__QOV_DASHBOARD__";

// Names the app frames a dashboard under: the same set its script accepts.
bool isDashboardName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The host part of a Host header ("[::1]:80" gives "[::1]").
std::string_view hostName(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(0, end + 1);
  }
  return host.substr(0, host.find(':'));
}

// The dashboards' origin as the app's script makes it: their port under the loopback
// name this page was asked for (a browser keeps localhost and 127.0.0.1 apart). Empty
// when the origin names no port.
std::string frameOrigin(std::string_view dashboard_origin, std::string_view host) {
  const size_t scheme = dashboard_origin.find("://");
  const size_t colon = dashboard_origin.rfind(':');
  if (scheme == std::string_view::npos || colon <= scheme + 2) return {};
  const std::string_view port = dashboard_origin.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos)
    return {};
  const std::string_view name = hostName(host) == "127.0.0.1" ? "127.0.0.1" : "localhost";
  return fmt::format("http://{}:{}", name, port);
}

}  // namespace

std::string FirstView(std::string_view raw_path, std::string_view raw_query, std::string_view host,
                      std::string_view working_dir, std::string_view dashboard_origin) {
  if (!raw_query.empty()) return {};
  static constexpr std::pair<std::string_view, std::string_view> kViews[] = {
      {"/", "servers"},  // the same view: the web app's build checks it
      {"/servers/", "servers"},
      {"/catalog", "catalog"},
      {"/dashboards/", "dashboards"},
      {"/efficiency", "efficiency"},
  };
  std::string_view view;
  for (const auto& [path, name] : kViews)
    if (raw_path == path) view = name;
  std::string_view dashboard;
  constexpr std::string_view kDashboards = "/dashboards/";
  if (view.empty() && raw_path.starts_with(kDashboards) && raw_path.ends_with('/')) {
    dashboard = raw_path.substr(kDashboards.size(), raw_path.size() - kDashboards.size() - 1);
    if (!isDashboardName(dashboard)) return {};
    view = "dashboard";
  }
  if (view.empty()) return {};
  auto asset = ui::Asset(fmt::format("first-views/{}.html", view));
  if (!asset) return {};
  std::string origin;
  if (!dashboard.empty()) {
    origin = frameOrigin(dashboard_origin, host);
    if (origin.empty()) return {};
  }
  // One pass, so that a value holding a mark is never filled in again. The dashboard's
  // name and origin need no escaping (checked above; digits and a loopback name).
  const std::string project = base::HtmlEscape(working_dir);
  const std::string_view text = asset->bytes;
  std::string out;
  out.reserve(text.size() + 4 * project.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t mark = text.find("__QOV_", at);
    if (mark == std::string_view::npos) break;
    out.append(text, at, mark - at);
    const std::string_view rest = text.substr(mark);
    if (rest.starts_with(kProjectMark)) {
      out += project;
      at = mark + kProjectMark.size();
    } else if (rest.starts_with(kOriginMark)) {
      out += origin;
      at = mark + kOriginMark.size();
    } else if (rest.starts_with(kDashboardMark)) {
      out += dashboard;
      at = mark + kDashboardMark.size();
    } else {
      out += "__QOV_";
      at = mark + 6;
    }
  }
  out.append(text, at);
  return out;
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
                               ContextScript(working_dir, dashboard_url, dashboard_origin_url),
                               FirstView(req.raw_path, req.raw_query, req.Header("Host"),
                                         working_dir, dashboard_origin_url));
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
