/*
 * Turns page and dashboard sources into browser scripts through an esbuild service, and wraps
 * scripts in HTML documents. A build carries a plugin that decides where imports lead: libraries
 * the document has already loaded become reads of window.__qov, page sources come from a FileTree,
 * and dashboard files come from disk, confined to two directories. The service starts on first use
 * and is shared; finished builds are kept in Impl under its mutex and reused while their inputs
 * are unchanged. Documents place the asset scripts first, then the inline script, then the page,
 * because bundles read those globals as they run.
 */
#include "render/renderer.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "base/check.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "httpserver/http.h"
#include "render/disk_inputs.h"
#include "render/service.h"

namespace qov::render {

// Both errors are attached as the cause of what BuildPage returns, so a caller can tell a build
// that reported errors from one that gave no file, whatever the message text says.
const Error kErrBuildFailed = Error::New("bundler build failed");
const Error kErrNoOutput = Error::New("bundler produced no output");

namespace {

// A resolve callback tags its result with a namespace, and esbuild then runs the load callbacks
// registered for that namespace. The external name is also spelled out as the prefix
// "qov-external:" in MetafileInputs, so the two must change together.
constexpr std::string_view kExternalNamespace = "qov-external";
constexpr std::string_view kSourceNamespace = "qov-source";
// Prefix of the made-up resolveDir given to page sources, which have no directory on disk. The
// page resolver looks for it to tell which tree directory an import came from.
constexpr std::string_view kVirtualMarker = "/_qov_virtual_/";

// `path` is the import specifier as written in source; `global` is a JavaScript expression, pasted
// unquoted into the generated module.
struct External {
  std::string_view path;
  std::string_view global;
};

// These modules are not bundled: the generated source reads a global that the document's asset
// scripts must have set before the bundle runs. Leaving out an entry sends that import to the
// plugin's catch-all resolver, which treats it as a source path.
constexpr External kPageExternals[] = {
    {"react", "window.__qov.React"},
    {"react-dom", "window.__qov.ReactDOM"},
    {"react-dom/client", "window.__qov.ReactDOM"},
    {"react/jsx-runtime", "window.__qov.React"},
    {"/qov/components.js", "window.__qov.components"},
    {"lucide-react", "window.__qov.icons"},
};

constexpr External kDashboardOnlyExternals[] = {
    {"/qov/hooks.js", "window.__qov.hooks"},
    {"/qov/client.js", "window.__qov.client"},
};

// Says which exports of an external module name a server, so that AliasShimSource can rewrite that
// name. Functions in `server_arg` take it as their first argument; those in `server_prop` take a
// props object with a `server` field. Exports in neither list pass through untouched.
struct Shim {
  std::string_view path;
  std::string_view global;
  std::vector<std::string_view> server_arg;
  std::vector<std::string_view> server_prop;
};

const std::vector<Shim>& capabilityShim() {
  static const std::vector<Shim> table = {
      {"/qov/client.js",
       "window.__qov.client",
       {"callTool", "listTools", "readResource", "getResourceUrl", "getPrompt"},
       {}},
      {"/qov/hooks.js", "window.__qov.hooks", {"useToolData"}, {"ToolData"}},
  };
  return table;
}

// The pointer refers to the function-local static table and stays valid for the life of the
// process. Null means the module has no export that takes a server name.
const Shim* findShim(std::string_view path) {
  for (const Shim& s : capabilityShim()) {
    if (s.path == path) return &s;
  }
  return nullptr;
}

// Go's regexp.QuoteMeta.
std::string quoteMeta(std::string_view s) {
  // The result goes into an anchored filter, so "/qov/hooks.js" becomes "^/qov/hooks\.js$".
  // Unescaped, the dot would match any character; without the anchors, "react" would also catch
  // "react-dom".
  std::string out;
  for (char c : s) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos)
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Value resolved(std::string path, std::string_view ns) {
  Value v = Value::Map();
  v.Set("path", Value::String(std::move(path))).Set("namespace", Value::String(std::string(ns)));
  return v;
}

// Answering a callback with errors makes the build report them, whereas an empty optional passes
// the request on to the next callback.
Value failed(std::string text) {
  Value v = Value::Map();
  v.Set("errors", Value::Array({PluginMessage(std::move(text))}));
  return v;
}

Value loaded(std::string contents, std::string_view loader) {
  Value v = Value::Map();
  v.Set("contents", Value::Bytes(std::move(contents)))
      .Set("loader", Value::String(std::string(loader)));
  return v;
}

std::string externalSource(std::string_view path, std::string_view global,
                           const AliasBindings& bindings) {
  // The automatic JSX transform imports jsx, jsxs and Fragment by name, so this module gets real
  // named exports. The other modules hand over the whole global as CommonJS exports.
  if (path == "react/jsx-runtime") {
    return fmt::format(
        "const R = {}; export const jsx = R.jsx; export const jsxs = R.jsxs; export const "
        "Fragment = R.Fragment;",
        global);
  }
  // The shim is generated just for modules in the shim table and when there are bindings to apply;
  // with none, the plain global does the same job.
  if (!bindings.empty() && findShim(path) != nullptr) return AliasShimSource(path, bindings);
  return fmt::format("module.exports = {}", global);
}

// The external modules' callbacks: each import path resolves to itself in the external
// namespace, where one load callback gives its source.
void addExternals(Plugin& plugin, std::vector<External> externals, AliasBindings bindings) {
  // These filters must be registered before a plugin's ".*" resolver, since esbuild takes the
  // first callback that answers. Both plugins therefore call addExternals first.
  for (const External& e : externals) {
    plugin.on_resolve.push_back({.filter = "^" + quoteMeta(e.path) + "$",
                                 .name_space = "",
                                 .fn = [path = std::string(e.path)](const Value&) {
                                   return std::optional<Value>(resolved(path, kExternalNamespace));
                                 }});
  }
  plugin.on_load.push_back({.filter = ".*",
                            .name_space = std::string(kExternalNamespace),
                            .fn = [externals, bindings](const Value& req) -> std::optional<Value> {
                              std::string path = req.GetString("path").value_or("");
                              for (const External& e : externals) {
                                if (e.path == path)
                                  return loaded(externalSource(e.path, e.global, bindings), "js");
                              }
                              return std::nullopt;
                            }});
}

// The dot counts only after the last slash: "a.b/c" has no extension and loads as "js", while
// "a.b/c.tsx" loads as "tsx". An unknown extension also falls back to "js".
std::string_view pageLoader(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  std::string_view ext =
      dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)
          ? ""
          : path.substr(dot);
  if (ext == ".ts") return "ts";
  if (ext == ".tsx") return "tsx";
  if (ext == ".jsx") return "jsx";
  if (ext == ".css") return "css";
  if (ext == ".json") return "json";
  return "js";
}

std::string forwardSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The sources one page build read, with their digests: the page is a function of them.
class PageReads {
 public:
  // The digest is computed before the lock is taken, so loads running at the same time do not wait
  // for each other's hashing.
  void Add(std::string path, const std::string& contents) {
    base::Sha256Digest sum = base::Sha256(contents);
    std::lock_guard lock(mu_);
    reads_.emplace_back(std::move(path), sum);
  }
  // Moves the list out, so it is meant to be called once, after the build has returned and no load
  // can add to it.
  std::vector<std::pair<std::string, base::Sha256Digest>> Take() {
    std::lock_guard lock(mu_);
    return std::move(reads_);
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, base::Sha256Digest>> reads_;  // guarded by mu_
};

// Resolves and loads page sources entirely from `tree`, without touching the disk. The load
// callback holds `tree` by reference, so the tree must outlive the build. `reads` is shared with
// BuildPage, which collects the digests afterwards.
Plugin pagePlugin(const FileTree& tree, std::shared_ptr<PageReads> reads) {
  Plugin plugin{.name = "qov-resolve"};
  std::vector<External> externals(std::begin(kPageExternals), std::end(kPageExternals));
  addExternals(plugin, externals, {});
  plugin.on_resolve.push_back(
      {.filter = ".*", .name_space = "", .fn = [](const Value& req) -> std::optional<Value> {
         std::string dir = forwardSlashes(req.GetString("resolveDir").value_or(""));
         std::string path = req.GetString("path").value_or("");
         // An entry point is already a path from the top of the tree. Any other import is joined
         // to the directory of the file that contains it, recovered from the text after the
         // marker.
         if (req.GetString("kind").value_or("") != "entry-point") {
           auto marker = dir.find(kVirtualMarker);
           if (marker != std::string::npos) {
             path = dir.substr(marker + kVirtualMarker.size()) + "/" + path;
           }
         }
         // Cleaning and dropping the leading slash gives one spelling per file, so "/pages/a.tsx"
         // and "pages/./a.tsx" become the same module instead of being bundled twice. Nothing here
         // asks whether the file exists; a missing one is reported by the load callback.
         std::string clean = base::CleanPath(path);
         if (clean.starts_with('/')) clean.erase(0, 1);
         return resolved(std::move(clean), kSourceNamespace);
       }});
  plugin.on_load.push_back(
      {.filter = ".*",
       .name_space = std::string(kSourceNamespace),
       .fn = [&tree, reads](const Value& req) -> std::optional<Value> {
         std::string path = req.GetString("path").value_or("");
         auto text = tree.ReadFile(path);
         if (!text) {
           return failed(fmt::format("reading page source {}: {}", path, text.error().Message()));
         }
         reads->Add(path, *text);
         Value v = loaded(std::move(*text), pageLoader(path));
         // esbuild hands this directory back as resolveDir for the imports inside the file. For
         // "pages/home.tsx" it is "/_qov_virtual_/pages", so an import of "./util.ts" is resolved
         // as "pages/./util.ts" and cleaned to "pages/util.ts".
         std::string dir = base::DirName(path);
         v.Set("resolveDir", Value::String(std::string(kVirtualMarker) + dir));
         return v;
       }});
  return plugin;
}

// Follows symbolic links and accepts anything but a directory. The path is noted in `probes`
// before the check, so a file that was absent is recorded too: its later appearance could change
// how an import resolves.
bool fileExists(const std::string& path, DiskProbes* probes = nullptr) {
  if (probes) probes->Look(path);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Tries the extensions in a fixed order, so "ui/Button" finds Button.jsx before Button.tsx when
// both exist. A dot in the last component counts as an extension and the path is returned as it
// is, without a look at the disk. When nothing matches, the path also comes back unchanged and the
// failure shows up at load time. Directories are not searched for an index file.
std::string resolveWithExtensions(std::string path, DiskProbes* probes) {
  path = forwardSlashes(std::move(path));
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return path;
  for (std::string_view ext : {".jsx", ".js", ".tsx", ".ts"}) {
    std::string candidate = path + std::string(ext);
    if (fileExists(candidate, probes)) return candidate;
  }
  return path;
}

// Compares whole path components: for the root "/a/b", the path "/a/b/c" is under it and "/a/bc"
// is not. Both arguments should be cleaned beforehand, since ".." is not interpreted here.
bool isUnder(std::string_view path, std::string_view root) {
  return path == root || (path.starts_with(root) && path.size() > root.size() &&
                          (root.ends_with('/') || path[root.size()] == '/'));
}

// Returns the absolute path with links resolved, or "" when it cannot be resolved, for instance
// because the file does not exist. Callers treat "" as a separate case, never as a path.
std::string realPath(const std::string& path, DiskProbes* probes = nullptr) {
  if (probes) probes->Look(path);
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// The two directories a dashboard may read from, as given and with their symbolic
// links resolved.
struct AllowedDirs {
  std::string dashboard;
  std::string components;
  std::string dashboard_real;
  std::string components_real;

  // Compares the text of the path alone, so it can turn down an import before the disk is
  // consulted. Confine must follow it to account for links.
  bool Lexical(std::string_view path) const {
    return isUnder(path, dashboard) || isUnder(path, components);
  }

  // Where `path` really leads, given under the allowed directory it lies in, or "" when
  // its target (or, for a file that does not exist, its directory's target) lies
  // outside both. A link inside the directories that points out of them is refused, the
  // lexical check alone would let it through.
  std::string Confine(const std::string& path, DiskProbes* probes) const {
    // Say the dashboard is "/w/d" and really lies at "/srv/d". The file "/w/d/x.js", a link to
    // "/srv/d/lib/y.js", comes back as "/w/d/lib/y.js", so two routes to one file give one module.
    // For a missing "/w/d/new.js" the directory resolves to "/srv/d" and the tail "/new.js" is put
    // back.
    std::string real = realPath(path, probes);
    std::string tail;
    if (real.empty()) {
      real = realPath(base::DirName(path), probes);
      if (real.empty()) return path;  // nothing there; the load fails on its own
      tail = "/" + base::BaseName(path);
    }
    auto rebase = [&](const std::string& root_real, const std::string& root) -> std::string {
      // An empty real root means that the directory could not be resolved; without this test,
      // isUnder with an empty root would accept any absolute path.
      if (root_real.empty() || !isUnder(real, root_real)) return "";
      return root + real.substr(root_real.size()) + tail;
    };
    // The deeper root first, for a shared directory inside the dashboard directory.
    if (components_real.size() > dashboard_real.size()) {
      // Comparing lengths is enough to find the inner directory, because when one root contains
      // the other the inner path is the longer one. If neither contains the other, the order makes
      // no difference.
      if (auto r = rebase(components_real, components); !r.empty()) return r;
      return rebase(dashboard_real, dashboard);
    }
    if (auto r = rebase(dashboard_real, dashboard); !r.empty()) return r;
    return rebase(components_real, components);
  }
};

std::string outsideDashboard(std::string_view import) {
  return fmt::format(
      "import {} resolves outside the dashboard directory; move shared code to "
      ".qov/ui-components/ and import via @components/",
      base::Quote(import));
}

std::string outsideComponents(std::string_view import) {
  return fmt::format(
      "import {} resolves outside the dashboard's components/ directory and "
      ".qov/ui-components/; shared code belongs in .qov/ui-components/ and is imported via "
      "@components/",
      base::Quote(import));
}

// `probes`, when given, is told every path the resolution looked at and every file it
// gave the bundler.
Plugin dashboardResolvePlugin(const DashboardSource& src, const AliasBindings& bindings,
                              std::shared_ptr<DiskProbes> probes) {
  // Maps dashboard imports to files on disk, which esbuild then loads itself from the "file"
  // namespace. The order of registration matters: externals first, then "@components/", then the
  // catch-all, which would otherwise claim the other two. Validation passes null `probes`, hence
  // the checks before each use.
  Plugin plugin{.name = "qov-dashboard-resolve"};
  std::vector<External> externals(std::begin(kPageExternals), std::end(kPageExternals));
  externals.insert(externals.end(), std::begin(kDashboardOnlyExternals),
                   std::end(kDashboardOnlyExternals));
  addExternals(plugin, externals, bindings);

  // The directories are resolved once for the whole build and copied into the callbacks. Their
  // real paths are probed as well, so that a directory link pointing elsewhere counts among the
  // things the build looked at.
  AllowedDirs dirs;
  dirs.dashboard = base::CleanPath(src.dashboard_dir);
  dirs.components = base::CleanPath(src.components_dir);
  dirs.dashboard_real = realPath(dirs.dashboard, probes.get());
  dirs.components_real = realPath(dirs.components, probes.get());

  plugin.on_resolve.push_back(
      {.filter = "^@components/",
       .name_space = "",
       .fn = [dirs, probes](const Value& req) -> std::optional<Value> {
         std::string import = req.GetString("path").value_or("");
         std::string rel = import.substr(std::string_view("@components/").size());
         struct Candidate {
           std::string path;
           bool escapes = false;
         };
         // Checks twice: once on the cleaned text, which stops "@components/../../x", and once
         // after links are resolved, which stops a link leading out. The first check comes before
         // the extension search, so paths outside the root are not probed.
         auto candidate = [&](const std::string& root) {
           std::string joined = base::CleanPath(root + "/" + rel);
           if (!isUnder(joined, root)) return Candidate{.path = joined, .escapes = true};
           std::string file = resolveWithExtensions(joined, probes.get());
           std::string confined = dirs.Confine(file, probes.get());
           if (confined.empty()) return Candidate{.path = file, .escapes = true};
           return Candidate{.path = confined};
         };
         Candidate local = candidate(dirs.dashboard + "/components");
         Candidate shared = candidate(dirs.components);
         // One escaping candidate refuses the import, even if the other would have been
         // acceptable.
         if (local.escapes || shared.escapes) return failed(outsideComponents(import));
         bool local_exists = fileExists(local.path, probes.get());
         if (local_exists && fileExists(shared.path, probes.get())) {
           // The dashboard's own component wins over the shared one of the same name. The build
           // goes on with a warning, which ValidateDashboardPage reports; BuildDashboardBundle
           // collects errors alone.
           Value v = resolved(local.path, "file");
           v.Set("warnings",
                 Value::Array({PluginMessage(fmt::format(
                     "import {} resolves to the dashboard-local {}, shadowing the shared {}",
                     base::Quote(import), local.path, shared.path))}));
           if (probes) probes->Read(local.path);
           return v;
         }
         // When neither file exists, the shared path is chosen, so the load error names a path in
         // the shared directory.
         const std::string& chosen = local_exists ? local.path : shared.path;
         if (probes) probes->Read(chosen);
         return resolved(chosen, "file");
       }});

  plugin.on_resolve.push_back({.filter = ".*",
                               .name_space = "",
                               .fn = [dirs, probes](const Value& req) -> std::optional<Value> {
                                 std::string import = req.GetString("path").value_or("");
                                 bool entry = req.GetString("kind").value_or("") == "entry-point";
                                 // The entry is taken from the dashboard directory, other imports
                                 // from the directory of the importing file. A bare name is joined
                                 // the same way: "lodash" imported in "/w/d" leads to
                                 // "/w/d/lodash" plus an extension. As this callback answers
                                 // whatever reaches it, esbuild's own node_modules search does not
                                 // come into play.
                                 std::string base_dir =
                                     entry
                                         ? dirs.dashboard
                                         : forwardSlashes(req.GetString("resolveDir").value_or(""));
                                 std::string joined = base::CleanPath(base_dir + "/" + import);
                                 if (!dirs.Lexical(joined)) return failed(outsideDashboard(import));
                                 std::string file = resolveWithExtensions(joined, probes.get());
                                 std::string confined = dirs.Confine(file, probes.get());
                                 if (confined.empty()) return failed(outsideDashboard(import));
                                 if (probes) probes->Read(confined);
                                 return resolved(confined, "file");
                               }});
  return plugin;
}

// Drops bindings that change nothing: an empty alias, or a name bound to itself. Sources that
// differ only in such entries then share a bundle key, and a set made up of them yields the plain
// external module instead of the shim.
AliasBindings effectiveBindings(const AliasBindings& bindings) {
  AliasBindings out;
  for (const auto& [local, alias] : bindings) {
    if (!alias.empty() && alias != local) out.emplace(local, alias);
  }
  return out;
}

// `list` is the result's field to read, "errors" or "warnings"; a missing field means no messages.
// The location can be null for a message not tied to a source position, and then the file, line
// and column keep their defaults.
std::vector<Diagnostic> diagnostics(const Value& result, std::string_view list,
                                    std::string_view severity) {
  std::vector<Diagnostic> out;
  const Value* msgs = result.Get(list);
  if (msgs == nullptr) return out;
  for (const Value& m : msgs->items) {
    Diagnostic d{.severity = std::string(severity), .message = m.GetString("text").value_or("")};
    if (const Value* loc = m.Get("location"); loc != nullptr && loc->kind == Value::Kind::kMap) {
      d.file = loc->GetString("file").value_or("");
      d.line = loc->GetInt("line").value_or(0);
      d.column = loc->GetInt("column").value_or(0);
      d.line_text = loc->GetString("lineText").value_or("");
    }
    out.push_back(std::move(d));
  }
  return out;
}

// What a dashboard bundle is built from besides the files: its directories, entry and
// bindings, as one text.
std::string bundleKey(const DashboardSource& src, const AliasBindings& bindings) {
  // JSON quoting keeps the fields apart, so a separator inside a path cannot make two different
  // sources give the same key. An example is ["/w/d","/w/c","index.jsx",{"db":"prod"}].
  base::json::Writer w;
  w.BeginArray()
      .String(base::CleanPath(src.dashboard_dir))
      .String(base::CleanPath(src.components_dir))
      .String(src.entry)
      .BeginObject();
  for (const auto& [local, alias] : bindings) w.Member(local, alias);
  w.EndObject().EndArray();
  return w.Take();
}

std::vector<std::string> dashboardFlags(bool metafile) {
  // The global name is the variable through which the document reaches the bundle's exports. An
  // output directory is needed because a dashboard that imports CSS yields a style sheet beside
  // its script; the files come back in the result under "outputFiles". Silent logging leaves
  // messages to the result, where diagnostics() reads them.
  std::vector<std::string> flags = {"--bundle",
                                    "--format=iife",
                                    "--global-name=__qov_dashboard",
                                    "--jsx=automatic",
                                    "--jsx-import-source=react",
                                    "--outdir=.",
                                    "--log-level=silent"};
  if (metafile) flags.push_back("--metafile");
  return flags;
}

}  // namespace

std::string Diagnostic::ToJson() const {
  base::json::Writer w;
  w.BeginObject()
      .Member("severity", severity)
      .Member("file", file)
      .Key("line")
      .Int(line)
      .Key("column")
      .Int(column)
      .Member("message", message)
      .Member("lineText", line_text)
      .EndObject();
  return w.Take();
}

// Looks beside the running executable, with links resolved, so a symlinked command still finds the
// esbuild in its install directory. A development path is tried next when one is compiled in. The
// paths that failed are listed in the error.
Result<std::string> FindEsbuild() {
  std::vector<std::string> tried;
  std::string self = realPath("/proc/self/exe");
  if (!self.empty()) {
    std::string beside = base::DirName(self) + "/esbuild";
    if (fileExists(beside)) return beside;
    tried.push_back(beside);
  }
#ifdef QOV_ESBUILD_DEV_PATH
  if (fileExists(QOV_ESBUILD_DEV_PATH)) return std::string(QOV_ESBUILD_DEV_PATH);
  tried.push_back(QOV_ESBUILD_DEV_PATH);
#endif
  std::string where;
  for (const auto& t : tried) where += (where.empty() ? "" : ", ") + t;
  return Fail(base::Errorf(
      "esbuild binary not found (looked at {}); qov needs esbuild {} installed beside it", where,
      kEsbuildVersion));
}

struct Renderer::Impl {
  std::string path;
  RendererOptions options;

  // The last build of a page, kept while the sources it read are unchanged.
  struct Page {
    std::vector<std::pair<std::string, base::Sha256Digest>> reads;
    std::string script;
  };
  // The last build of a dashboard, kept while what it found on disk reads the same.
  struct Bundle {
    DiskInputs inputs;
    DashboardBundle bundle;
  };

  // Guards the short-lived state and is not held during a build, a service start or a check of
  // files on disk. When both mutexes are needed, `starting` is taken first.
  std::mutex mu;
  std::shared_ptr<Service> service;  // guarded by mu; none until the first build
  // Held while a service starts, so that builds arriving together start one between them.
  std::mutex starting;
  // Keyed by page path, one entry each, replaced when the page is rebuilt. The transparent
  // comparator lets BuildPage look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<const Page>, std::less<>> pages;  // guarded by mu
  // Key -> (last use, entry); at most options.bundles_kept. Guarded by mu.
  std::map<std::string, std::pair<uint64_t, std::shared_ptr<const Bundle>>> bundles;
  uint64_t uses = 0;    // guarded by mu
  uint64_t builds = 0;  // guarded by mu

  void counted() {
    std::lock_guard lock(mu);
    ++builds;
  }

  // Marks the entry as just used but does not say whether it is still current; the caller checks
  // its inputs outside the lock. The shared pointer keeps the entry alive if it is evicted
  // meanwhile.
  std::shared_ptr<const Bundle> keptBundle(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = bundles.find(key);
    if (it == bundles.end()) return nullptr;
    it->second.first = ++uses;
    return it->second.second;
  }

  void keepBundle(const std::string& key, std::shared_ptr<const Bundle> entry) {
    std::shared_ptr<const Bundle> dropped;  // released outside the lock
    std::lock_guard lock(mu);
    // The new entry gets the highest use number, so it goes last. With two kept at uses 5 and 9,
    // adding a third at 10 drops the one at 5. A limit of zero empties the map, this entry
    // included, which turns keeping off.
    auto& slot = bundles[key];
    dropped = std::move(slot.second);
    slot = {++uses, std::move(entry)};
    while (bundles.size() > options.bundles_kept) {
      auto oldest = bundles.begin();
      for (auto it = bundles.begin(); it != bundles.end(); ++it)
        if (it->second.first < oldest->second.first) oldest = it;
      bundles.erase(oldest);
    }
  }
};

Renderer::Renderer(std::string path, RendererOptions options) : impl_(new Impl) {
  impl_->path = std::move(path);
  impl_->options = options;
}

Renderer::~Renderer() = default;

Result<std::unique_ptr<Renderer>> Renderer::Start(const std::string& esbuild_path,
                                                  RendererOptions options) {
  // Checks the binary without starting a service, so a wrong path is reported at start-up while
  // the cost of the process waits for the first build.
  if (base::Error err = Service::CheckBinary(esbuild_path)) return Fail(err);
  return std::unique_ptr<Renderer>(new Renderer(esbuild_path, options));
}

// The running service, started on first use: its process takes longer to start (a Go
// runtime, some 20-50 ms) than all the rest of start-up, and a gateway whose web app
// nobody opens never needs it. One that died (its process ended) is replaced.
Result<std::shared_ptr<Service>> Renderer::service() {
  // Takes and releases `mu` on its own, so it can be called again under `starting`. That second
  // call is what stops a build that waited for another's start from launching a second process.
  auto running = [this]() -> std::shared_ptr<Service> {
    std::lock_guard lock(impl_->mu);
    if (impl_->service && impl_->service->Alive()) return impl_->service;
    return nullptr;
  };
  if (auto svc = running()) return svc;
  std::lock_guard start(impl_->starting);
  if (auto svc = running()) return svc;  // another build started it meanwhile
  // Runs with `mu` free, so builds answered from kept results need not wait for the process. A
  // failed start stores nothing, and the next call tries again.
  auto fresh = Service::Start(impl_->path);
  if (!fresh) return Fail(fresh.error());
  std::lock_guard lock(impl_->mu);
  impl_->service = *fresh;
  return impl_->service;
}

// Starts the service ahead of the first build. A failure is dropped here because the next build
// tries again and returns the error itself.
void Renderer::Prepare() { (void)service(); }

// Counts page and dashboard bundle builds handed to the service, including those that then fail.
// Answers from kept results and validations are not counted.
uint64_t Renderer::BuildsRun() const {
  std::lock_guard lock(impl_->mu);
  return impl_->builds;
}

Result<std::string> Renderer::BuildPage(const base::Context& ctx, const FileTree& tree,
                                        std::string_view page_path) {
  std::shared_ptr<const Impl::Page> kept;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->pages.find(page_path); it != impl_->pages.end()) kept = it->second;
  }
  if (kept) {
    // The sources are read and hashed again, which is cheaper than a build. Checking just the
    // recorded files is enough because page imports resolve by path alone: a file that was not
    // read cannot have influenced the result. A source that can no longer be read counts as
    // changed.
    bool same = true;
    for (const auto& [path, sum] : kept->reads) {
      auto text = tree.ReadFile(path);
      if (!text || base::Sha256(*text) != sum) {
        same = false;
        break;
      }
    }
    if (same) return kept->script;
  }

  auto svc = service();
  if (!svc) return Fail(svc.error());
  // Minified: the browser parses every byte of it on each load.
  BuildRequest req{
      .flags = {"--bundle", "--format=iife", "--jsx=automatic", "--minify", "--log-level=silent"},
      .entries = {std::string(page_path)},
      .abs_working_dir = "/",
      .plugins = {}};
  auto reads = std::make_shared<PageReads>();
  req.plugins.push_back(pagePlugin(tree, reads));
  impl_->counted();
  auto result = (*svc)->Build(ctx, std::move(req));
  if (!result) return Fail(result.error());
  // A build that ran but found mistakes still comes back as a result, so its errors have to be
  // looked for. They are joined with "; " into one failure, and nothing is kept, so the next
  // request builds again.
  auto errors = diagnostics(*result, "errors", "error");
  if (!errors.empty()) {
    std::string texts;
    for (const auto& d : errors) texts += (texts.empty() ? "" : "; ") + d.message;
    return Fail(Error::WithCause(
        fmt::format("{}: {}: {}", kErrBuildFailed.Message(), page_path, texts), kErrBuildFailed));
  }
  const Value* files = result->Get("outputFiles");
  if (files == nullptr || files->items.empty()) {
    return Fail(
        Error::WithCause(fmt::format("{}: {}", kErrNoOutput.Message(), page_path), kErrNoOutput));
  }
  auto page = std::make_shared<Impl::Page>();
  page->reads = reads->Take();
  page->script = files->items[0].GetString("contents").value_or("");
  // Copied before `page` is moved into the map; after that the entry belongs to the map, and
  // another build may replace it.
  std::string script = page->script;
  {
    std::shared_ptr<const Impl::Page> dropped;  // released outside the lock
    std::lock_guard lock(impl_->mu);
    auto& slot = impl_->pages[std::string(page_path)];
    dropped = std::move(slot);
    slot = std::move(page);
  }
  return script;
}

Result<DashboardBundle> Renderer::BuildDashboardBundle(const base::Context& ctx,
                                                       const DashboardSource& src) {
  // The bindings are reduced before the key is made, so the key and the plugin work from the same
  // set.
  AliasBindings bindings = effectiveBindings(src.bindings);
  const std::string key = bundleKey(src, bindings);
  if (auto kept = impl_->keptBundle(key); kept && kept->inputs.Unchanged()) return kept->bundle;

  auto svc = service();
  if (!svc) return Fail(svc.error());
  BuildRequest req{.flags = dashboardFlags(false),
                   .entries = {src.entry},
                   .abs_working_dir = base::CleanPath(src.dashboard_dir),
                   .plugins = {}};
  auto probes = std::make_shared<DiskProbes>();
  req.plugins.push_back(dashboardResolvePlugin(src, bindings, probes));
  // Read before the build, while the inputs are gathered after it, so a file written in between
  // does not pass as settled. With a settle time of 2 seconds and a start at 10:00:10, the inputs
  // must have settled before 10:00:08 for the bundle to be kept.
  const auto started = std::chrono::system_clock::now();
  impl_->counted();
  auto result = (*svc)->Build(ctx, std::move(req));
  if (!result) return Fail(result.error());
  DashboardBundle out;
  // Unlike BuildPage, mistakes in the source are returned as diagnostics inside a successful
  // result, and script and style stay empty. Such a result can be kept too, and is then repeated
  // until an input changes.
  out.diagnostics = diagnostics(*result, "errors", "error");
  if (out.diagnostics.empty()) {
    if (const Value* files = result->Get("outputFiles")) {
      for (const Value& f : files->items) {
        std::string path = f.GetString("path").value_or("");
        if (path.ends_with(".css")) {
          out.style = f.GetString("contents").value_or("");
        } else if (out.script.empty()) {
          out.script = f.GetString("contents").value_or("");
        }
      }
    }
  }
  auto entry = std::make_shared<Impl::Bundle>(Impl::Bundle{DiskInputs::Take(*probes), out});
  // A file changed while the build ran may have been read in either form: such a build
  // is answered but not kept.
  if (entry->inputs.SettledBefore(started - impl_->options.settle))
    impl_->keepBundle(key, std::move(entry));
  return out;
}

Result<DashboardValidation> Renderer::ValidateDashboardPage(const base::Context& ctx,
                                                            const DashboardSource& src) {
  // Always runs a fresh build, without probes and without touching the kept bundles. It differs
  // from the bundle build in asking for the metafile, which supplies the list of inputs, and in
  // reporting warnings after the errors.
  auto svc = service();
  if (!svc) return Fail(svc.error());
  AliasBindings bindings = effectiveBindings(src.bindings);
  BuildRequest req{.flags = dashboardFlags(true),
                   .entries = {src.entry},
                   .abs_working_dir = base::CleanPath(src.dashboard_dir),
                   .plugins = {}};
  req.plugins.push_back(dashboardResolvePlugin(src, bindings, nullptr));
  auto result = (*svc)->Build(ctx, std::move(req));
  if (!result) return Fail(result.error());
  DashboardValidation out;
  out.diagnostics = diagnostics(*result, "errors", "error");
  auto warnings = diagnostics(*result, "warnings", "warning");
  out.diagnostics.insert(out.diagnostics.end(), warnings.begin(), warnings.end());
  out.inputs = MetafileInputs(result->GetString("metafile").value_or(""));
  return out;
}

std::vector<std::string> MetafileInputs(std::string_view metafile) {
  std::vector<std::string> out;
  // Empty text is an ordinary case, since a failed build has no metafile. Text that is present but
  // not JSON is a broken contract and stops at the check below.
  if (base::json::Trim(metafile).empty()) return out;
  QOV_CHECK(!base::json::Validate(metafile), "esbuild metafile is not valid JSON");
  auto inputs = base::json::Member(metafile, "inputs");
  if (!inputs) return out;
  base::json::ForEachMember(*inputs, [&](std::string_view key, std::string_view) {
    // Inputs outside the "file" namespace are listed with the namespace as a prefix, such as
    // "qov-external:react". Those are generated modules, so they are left out of the source list.
    if (!key.starts_with("qov-external:")) out.emplace_back(key);
    return true;
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Generates a module that stands in front of the global and translates server names. With the
// binding "db" to "prod", callTool("db", x) calls the real callTool("prod", x); a name without a
// binding goes through unchanged. The import path must be in the shim table, or the check fails.
std::string AliasShimSource(std::string_view import_path, const AliasBindings& bindings) {
  const Shim* shim = findShim(import_path);
  QOV_CHECK(shim != nullptr, "no capability shim for this import path");
  base::json::Writer b;
  b.BeginObject();
  for (const auto& [local, alias] : bindings) b.Member(local, alias);
  b.EndObject();
  std::string out;
  out += fmt::format("const G = {};\n", shim->global);
  // The own-property test keeps a server named like an inherited member, such as "toString", from
  // being looked up on the object prototype. Values that are not strings pass through.
  out += fmt::format("const B = {};\n", b.Text());
  out +=
      "const r = (s) => (typeof s === \"string\" && Object.prototype.hasOwnProperty.call(B, s)) ? "
      "B[s] : s;\n";
  // A copy, so the overrides below stay within this bundle and the shared global keeps its
  // original functions for others.
  out += "const S = Object.assign({}, G);\n";
  for (std::string_view name : shim->server_arg) {
    out += fmt::format(
        "S.{0} = function (server, ...rest) {{ return G.{0}(r(server), ...rest); }};\n", name);
  }
  // The props are copied before the server is replaced, because React freezes props in development
  // and the caller's object should not change.
  for (std::string_view name : shim->server_prop) {
    out += fmt::format(
        "S.{0} = function (props, ...rest) {{ const p = Object.assign({{}}, props); p.server = "
        "r(p.server); return G.{0}(p, ...rest); }};\n",
        name);
  }
  out += "module.exports = S;\n";
  return out;
}

namespace {

// The style sheets: the whole design system for documents that run dashboards, which may
// use any utility of it, and the web app's own share of it for the app's documents.
constexpr std::string_view kKitSheet = "design-system.css";
// A document using this sheet finds no class that the app itself does not use; markup with other
// classes needs the whole kit sheet.
constexpr std::string_view kAppSheet = "app.css";

// Keeps what reaches a document rendered ahead of time before its app has mounted: the
// frames' messages (a thousand at most) and load events, in window.__qov_early, until
// the app calls its stop().
constexpr std::string_view kEarlyEventsScript =
    "(function(){var k={messages:[],loads:[]};"
    "function m(e){if(k.messages.length<1000)k.messages.push(e)}"
    "function l(e){var t=e.target;if(t&&t.tagName==='IFRAME'&&k.loads.length<1000)k.loads.push(t)}"
    "addEventListener('message',m);document.addEventListener('load',l,true);"
    "k.stop=function(){removeEventListener('message',m);document.removeEventListener('load',l,true)"
    "};"
    "window.__qov_early=k})();";

// The document's head with its title, the style sheet and the theme.
std::string head(std::string_view title, std::string_view sheet,
                 std::span<const Preload> preloads = {}, bool early_events = false) {
  std::string out;
  out += "<!DOCTYPE html>\n";
  out += "<html lang=\"en\">\n";
  out += "<head>\n";
  out += "  <meta charset=\"utf-8\">\n";
  out += "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "  <title>" + base::HtmlEscape(title) + " — QOV</title>\n";
  out += "  <script>\n";
  // Goes first in the head so that the listeners are in place before the parser reaches a frame in
  // the body. The theme script follows in the same element and sets its class before the body is
  // drawn.
  if (early_events) {
    out += "    ";
    out += kEarlyEventsScript;
    out += "\n";
  }
  // A browser that keeps no data for the site (or a frame it denies storage) throws on
  // any touch of localStorage: the theme then follows the system's.
  out +=
      "    (function(){var s;try{s=localStorage.getItem('qov-theme')}catch(e){}var "
      "d=(!s||s==='system')?(window.matchMedia&&window.matchMedia('(prefers-color-scheme: "
      "dark)').matches?'dark':'light'):s;document.documentElement.classList.add(d==='dark'?'dark':"
      "'light')})();\n";
  out += "  </script>\n";
  // After the script: a script that follows a style sheet waits for the sheet, and with
  // it the parser, which would hold back every element of the body (a dashboard's frame).
  out += fmt::format("  <link rel=\"stylesheet\" href=\"/qov/{}\">\n", sheet);
  for (const Preload& p : preloads) {
    out += fmt::format("  <link rel=\"preload\" href=\"{}\" as=\"{}\">\n", base::HtmlEscape(p.href),
                       base::HtmlEscape(p.as));
  }
  out += "</head>\n";
  return out;
}

// What a document loads before its page script: the whole kit, or the web app's share.
constexpr std::string_view kKitAssets[] = {"react",      "react-dom", "icons",
                                           "components", "client",    "hooks"};
// These load as ordinary blocking scripts in the order listed, so React is defined by the time
// react-dom runs. The same holds for the kit's list.
constexpr std::string_view kAppAssets[] = {"react", "react-dom", "app-kit", "client", "hooks"};

// The shell around `page`, the last element of the body.
std::string shell(std::string_view title, std::string_view page, std::string_view inline_script,
                  std::span<const std::string_view> assets, std::string_view sheet,
                  std::span<const Preload> preloads = {}, std::string_view first_view = {}) {
  // The title and preload attributes are escaped in head(); the page, inline script and first view
  // are inserted as given and must already be valid markup or script. Early events are captured
  // only when there is a first view, the case in which the body has content before the app mounts.
  std::string out = head(title, sheet, preloads, !first_view.empty());
  out += "<body>\n";
  out += "  <div id=\"root\">";
  out += first_view;
  out += "</div>\n";
  for (std::string_view asset : assets) {
    out += fmt::format("  <script src=\"/qov/{}.js\"></script>\n", asset);
  }
  // Sits after the assets and before the page, so it can use the globals and the page script can
  // read what it sets.
  if (!inline_script.empty()) {
    out += "  <script>";
    out += inline_script;
    out += "</script>\n";
  }
  out += page;
  out += "</body>\n";
  out += "</html>";
  return out;
}

}  // namespace

// Embeds the page script in the document and loads the whole kit, for a script such as a dashboard
// bundle that may use any of it.
std::string HTMLShell(std::string_view title, std::string_view page_script,
                      std::string_view inline_script, std::span<const Preload> preloads) {
  return shell(title, fmt::format("  <script>{}</script>\n", page_script), inline_script,
               kKitAssets, kKitSheet, preloads);
}

// Refers to the page script by URL, so the browser can cache it apart from the document, and loads
// the app's smaller share of assets and styles. `first_view` is ready markup placed inside the
// root element.
std::string HTMLShellLoading(std::string_view title, std::string_view page_script_url,
                             std::string_view inline_script, std::string_view first_view) {
  return shell(title,
               fmt::format("  <script src=\"{}\"></script>\n", base::HtmlEscape(page_script_url)),
               inline_script, kAppAssets, kAppSheet, {}, first_view);
}

void WriteErrorPage(httpserver::Response& res, std::string_view error_js, int status,
                    std::string_view message) {
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.status = status;
  // Status and message travel as a global set before `error_js` runs, which can then read them.
  // The message goes inside a double-quoted literal, which is why it passes through EscapeJSString
  // and not through HTML escaping.
  std::string inline_script = fmt::format("window.__qov_error = {{ status: {}, message: \"{}\" }};",
                                          status, EscapeJSString(message));
  res.body =
      shell(fmt::format("Error {}", status), fmt::format("  <script>{}</script>\n", error_js),
            inline_script, kAppAssets, kAppSheet);
}

// Needs no asset scripts or page bundle: it is written out as static markup, and the theme code in
// the head is the one script it contains.
void WritePlainErrorPage(httpserver::Response& res, int status, std::string_view message) {
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.status = status;
  std::string text = base::HtmlEscape(message);
  // The whole sheet: this page's classes are written here, where the app's sheet does not look.
  res.body = head(fmt::format("Error {}", status), kKitSheet) +
             fmt::format(
                 "<body>\n"
                 "  <main class=\"flex min-h-screen flex-col items-center justify-center gap-3 "
                 "bg-background p-8 text-center text-foreground\">\n"
                 "    <h1 class=\"text-5xl font-semibold tabular-nums\">{}</h1>\n"
                 "    <p class=\"max-w-xl text-lg text-muted-foreground\">{}</p>\n"
                 "    <a href=\"/\" class=\"mt-4 text-sm font-medium text-primary\">Back to the "
                 "servers</a>\n"
                 "  </main>\n"
                 "</body>\n"
                 "</html>",
                 status, base::HtmlEscape(message));
}

std::string EscapeJSString(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto [r, n] = base::DecodeRune(text, i);
    switch (r) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '<':
        out += "\\u003C";
        break;
      case '>':
        out += "\\u003E";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '=':
        out += "\\u003D";
        break;
      default:
        if (r < 0x20) {
          out += fmt::format("\\u00{:02X}", static_cast<unsigned>(r));
        } else if (r >= 0x80 && !base::IsPrintRune(r)) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(r));
        } else if (r == 0xFFFD && n == 1) {
          out += "\uFFFD";  // an invalid byte stands for the replacement character
        } else {
          out.append(text.substr(i, n));
        }
    }
    // Moves on by the number of bytes decoded, so a multi-byte character is copied whole and not
    // examined byte by byte.
    i += n;
  }
  return out;
}

}  // namespace qov::render
