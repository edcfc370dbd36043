/*
 * Tests rendering from the packet bytes up to the finished HTML: the encoding, page and dashboard
 * builds, the keeping of earlier builds, and the documents that load the scripts. The build tests
 * write real sources and run the real esbuild; some then run the script under node and compare
 * what it prints. Tests of build output share one renderer, while those that count processes,
 * threads or builds start their own, so that work done for other tests does not enter their
 * numbers. A dashboard with faulty sources yields a value with diagnostics, but a page with faulty
 * sources yields an error, so the two are checked differently.
 */
#include "render/renderer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "httpserver/http.h"
#include "render/protocol.h"
#include "render/service.h"
#include "testing/base.h"
#include "testing/process_table.h"

namespace qov::render {
namespace {

using base::testing::TempDir;

// Creates the parent directories, then replaces the file's content. A failed ASSERT leaves this
// function and not the calling test, which goes on with the failure recorded.
void WriteFile(const std::string& path, std::string_view text) {
  ASSERT_EQ(::system(("mkdir -p '" + base::DirName(path) + "'").c_str()), 0);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a build or node reads it.
  std::ofstream(path) << text;
}

// Runs a script under node and returns what it printed.
std::string RunNode(const std::string& dir, std::string_view script) {
  // The name is fixed, so a second call with the same directory replaces the first script.
  std::string file = dir + "/run.js";
  WriteFile(file, script);
  std::string out;
  // Standard error is joined to the output, so when a script throws, node's message appears in the
  // failed comparison instead of an empty string.
  FILE* p = ::popen(("node '" + file + "' 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Starts the renderer at the first call. The static is initialised once even when several threads
// arrive together, and release() gives up ownership, so the renderer lives until the process ends
// and no destructor runs at exit.
Renderer& Shared() {
  static Renderer* renderer = [] {
    auto path = FindEsbuild();
    EXPECT_TRUE(path) << path.error().Message();
    auto r = Renderer::Start(*path);
    EXPECT_TRUE(r) << r.error().Message();
    return r->release();
  }();
  return *renderer;
}

// ---- protocol ----

TEST(Protocol, ValuesRoundTrip) {
  // Covers the seven kinds, the map itself being the seventh. The contents are chosen to go wrong
  // easily: a negative number, a character of two UTF-8 bytes, and bytes with a NUL in the middle.
  Value v = Value::Map();
  v.Set("null", Value::Null())
      .Set("bool", Value::Bool(true))
      .Set("int", Value::Int(-7))
      .Set("string", Value::String("h\xc3\xa9llo"))
      .Set("bytes", Value::Bytes(std::string("a\0b", 3)))
      .Set("array", Value::Array({Value::Int(1), Value::String("two")}));
  std::string wire = EncodePacket({.id = 5, .is_response = true, .value = v});
  // The length does not count its own four bytes. Its two low bytes are enough here, as the packet
  // is far shorter than 65536 bytes; the casts keep a byte above 127 from turning negative.
  ASSERT_EQ(wire.size() - 4, static_cast<uint8_t>(wire[0]) | static_cast<uint8_t>(wire[1]) << 8);
  auto back = DecodePacket(std::string_view(wire).substr(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 5u);
  EXPECT_TRUE(back->is_response);
  EXPECT_EQ(back->value.Get("null")->kind, Value::Kind::kNull);
  EXPECT_TRUE(back->value.Get("bool")->b);
  EXPECT_EQ(back->value.GetInt("int"), -7);
  EXPECT_EQ(back->value.GetString("string"), "h\xc3\xa9llo");
  // GetString reads strings and bytes alike, so the kind is checked separately to show that the
  // bytes did not come back as a string.
  EXPECT_EQ(back->value.Get("bytes")->kind, Value::Kind::kBytes);
  // The explicit length of 3 keeps the part after the NUL, where a string made from the bare
  // literal would stop.
  EXPECT_EQ(back->value.GetString("bytes"), std::string("a\0b", 3));
  ASSERT_EQ(back->value.Get("array")->items.size(), 2u);
  EXPECT_EQ(back->value.Get("array")->items[1].s, "two");
}

TEST(Protocol, MalformedPacketsAreRefused) {
  std::string wire = EncodePacket({.id = 1, .is_response = false, .value = Value::String("abc")});
  std::string body = wire.substr(4);
  // The body is 4 bytes of header, 1 of tag, 4 of length and 3 of text, 12 in all. Cuts at 0 to 11
  // therefore end before or inside each of these parts, and none may be taken for a whole packet.
  for (size_t cut = 0; cut < body.size(); ++cut) {
    EXPECT_FALSE(DecodePacket(std::string_view(body).substr(0, cut))) << cut;
  }
  EXPECT_FALSE(DecodePacket(body + "x"));                                      // trailing bytes
  EXPECT_FALSE(DecodePacket(std::string("\0\0\0\0\x09", 5)));                  // unknown tag
  // The count reads as 0x7FFFFFFF with no bytes after it, so it must be refused before the array
  // is resized.
  EXPECT_FALSE(DecodePacket(std::string("\0\0\0\0\x05\xff\xff\xff\x7f", 9)));  // huge count
}

// ---- start-up ----

// A missing binary is refused at once; one of another version only when a build first
// needs the service, and that build's error names the path and both versions.
TEST(Start, MissingOrMismatchedBinaryNamesPathAndVersions) {
  TempDir dir;
  std::string old = dir.Path() + "/old-esbuild";
  // This script answers --version with 0.27.1 and fails on other arguments, so it can be run and
  // yet is the wrong version.
  WriteFile(
      old,
      "#!/bin/sh\n[ \"$1\" = --version ] && echo 0.27.1 && exit 0\necho refused >&2; exit 1\n");
  ::chmod(old.c_str(), 0755);
  // Looks for each piece by itself, which leaves the wording between them free to change.
  auto expectNames = [](const base::Error& err, const std::vector<std::string>& want) {
    for (const auto& w : want) EXPECT_NE(err.Message().find(w), std::string::npos) << err.Message();
  };
  // A directory exists but cannot be run, and is refused in the same words as a path with nothing
  // there.
  for (std::string path : {dir.Path() + "/none", dir.Path()}) {
    auto r = Renderer::Start(path);
    ASSERT_FALSE(r) << path;
    expectNames(r.error(), {path, "not found", "0.28.2"});
  }
  struct Case {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {old, {old, "version 0.27.1", "needs 0.28.2"}},
      {"/bin/true", {"/bin/true", "needs 0.28.2"}},
  };
  // For /bin/true the message is expected to give the path and the version needed, but no version
  // found.
  for (const auto& c : cases) {
    auto r = Renderer::Start(c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    // Start has succeeded without a build, so nothing has been counted yet.
    EXPECT_EQ((*r)->BuildsRun(), 0u);
    TempDir dash;
    WriteFile(dash.Path() + "/App.jsx", "export default function App() { return null; }\n");
    DashboardSource src;
    src.dashboard_dir = dash.Path();
    src.components_dir = dash.Path() + "/none";
    auto built = (*r)->BuildDashboardBundle(base::Context::Background(), src);
    ASSERT_FALSE(built) << c.path;
    expectNames(built.error(), c.want);
    // The next build tries again rather than keeping a service that never ran.
    auto again = (*r)->BuildDashboardBundle(base::Context::Background(), src);
    ASSERT_FALSE(again) << c.path;
    expectNames(again.error(), c.want);
  }
}

// ---- pages ----

class MapTree final : public FileTree {
 public:
  explicit MapTree(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}
  Result<std::string> ReadFile(std::string_view path) const override {
    // The map compares with std::less<>, so a string_view can be looked up without first making a
    // string of it.
    auto it = files_.find(path);
    // The error names the path, and that is how a failed build can say which source was missing.
    if (it == files_.end()) return Fail(base::Errorf("open {}: file does not exist", path));
    return it->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// One page brings together TypeScript, JSX, JSON and a path that climbs out of its directory. The
// tree has no file for react-dom/client or /qov/components.js, so the build succeeds only if these
// are bound to globals.
TEST(BuildPage, BundlesTreeSourcesAndBindsExternalsToGlobals) {
  MapTree tree(std::map<std::string, std::string, std::less<>>{
      {"src/pages/app.tsx",
       "import { createRoot } from 'react-dom/client';\n"
       "import { Button } from '/qov/components.js';\n"
       "import { Sidebar } from '../components/app-sidebar.jsx';\n"
       "import data from '../lib/data.json';\n"
       "const n: number = data.n;\n"
       "globalThis.out = { root: createRoot('r'), el: <Sidebar n={n}><Button/></Sidebar> };\n"},
      {"src/components/app-sidebar.jsx",
       "export const Sidebar = (p) => <aside>{p.children}</aside>;\n"},
      {"src/lib/data.json", "{\"n\": 42}"},
  });
  auto js = Shared().BuildPage(base::Context::Background(), tree, "src/pages/app.tsx");
  ASSERT_TRUE(js) << js.error().Message();
  TempDir dir;
  // The order of the three parts matters: the page's script reads window.__qov as it runs, so the
  // globals are set up before it, and the printing comes after it has filled globalThis.out.
  std::string out = RunNode(dir.Path(), R"(
globalThis.window = globalThis;
// The page is minified, so its own components are told by what they render, the kit's
// by identity.
const Button = function () {};
const jsx = (t, p) => ({ t: typeof t === 'string' ? t : t === Button ? 'Button' : t(p).t, p });
window.__qov = { React: { jsx, jsxs: jsx, Fragment: 'F' },
                 ReactDOM: { createRoot: (x) => 'root:' + x },
                 components: { Button } };
)" + *js + R"(
console.log(out.root, out.el.t, out.el.p.n, out.el.p.children.t);
)");
  // createRoot('r') gives root:r, Sidebar renders an aside, 42 comes through the JSON file and the
  // typed constant, and the child is recognised as the very Button that the globals hold.
  EXPECT_EQ(out, "root:r aside 42 Button\n");
}

TEST(BuildPage, FailuresNameThePageAndEveryError) {
  // One import is a missing file and the other a bare package name. The bare name is looked for
  // beside the importing page, which is why the error below says src/pages/left-pad.
  MapTree tree(std::map<std::string, std::string, std::less<>>{
      {"src/pages/app.tsx", "import './missing.ts';\nimport 'left-pad';\n"}});
  auto js = Shared().BuildPage(base::Context::Background(), tree, "src/pages/app.tsx");
  ASSERT_FALSE(js);
  // The kind of error is checked as well as its text, so callers can tell a build that failed from
  // other errors.
  EXPECT_TRUE(base::Is(js.error(), kErrBuildFailed));
  const std::string& text = js.error().Message();
  EXPECT_TRUE(text.starts_with("bundler build failed: src/pages/app.tsx: ")) << text;
  // Both unreadable sources are named, joined by "; ".
  EXPECT_NE(text.find("src/pages/missing.ts"), std::string::npos) << text;
  // The separator shows that both errors were reported and the first did not end the list.
  EXPECT_NE(text.find("; "), std::string::npos) << text;
  EXPECT_NE(text.find("src/pages/left-pad"), std::string::npos) << text;
}

// ---- dashboards ----

struct Project {
  // Must stay the first member: members are initialised in the order they are declared, and the
  // paths below are made from it.
  TempDir tmp;
  std::string dash = tmp.Path() + "/p/.qov/dashboards/sales";
  std::string shared = tmp.Path() + "/p/.qov/ui-components";
  // Lies beside the project directory p, so a dashboard that reaches it has left its project.
  std::string outside = tmp.Path() + "/outside";

  Project() {
    // The word leaked serves as a marker: finding it in a script means that a file from outside
    // was bundled.
    WriteFile(outside + "/secret.jsx", "export const secret = 'leaked';\n");
    // The shared directory exists from the start, but the dashboard's own does not until App or
    // the test itself writes into it.
    WriteFile(shared + "/Chart.jsx", "export const Chart = () => 'shared-chart';\n");
  }
  DashboardSource Source(AliasBindings bindings = {}) const {
    return {
        .dashboard_dir = dash, .components_dir = shared, .entry = "App.jsx", .bindings = bindings};
  }
  void App(std::string_view text) const { WriteFile(dash + "/App.jsx", text); }
};

// Puts severity and text in one string, both to print on a failure and to compare by prefix, as in
// "error: ...".
std::vector<std::string> Messages(const std::vector<Diagnostic>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.severity + ": " + d.message);
  return out;
}

TEST(Dashboard, LocalComponentShadowsSharedWithOneWarning) {
  Project p;
  p.App("import { Chart } from '@components/Chart';\nexport default Chart;\n");
  // With only the shared file: no warning.
  auto v = Shared().ValidateDashboardPage(base::Context::Background(), p.Source());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->diagnostics.empty()) << testing::PrintToString(Messages(v->diagnostics));
  auto b = Shared().BuildDashboardBundle(base::Context::Background(), p.Source());
  ASSERT_TRUE(b);
  EXPECT_NE(b->script.find("shared-chart"), std::string::npos);

  // The same renderer is asked again after the local file appears, so an answer left over from the
  // build above would fail the checks that follow.
  WriteFile(p.dash + "/components/Chart.jsx", "export const Chart = () => 'local-chart';\n");
  v = Shared().ValidateDashboardPage(base::Context::Background(), p.Source());
  ASSERT_TRUE(v);
  ASSERT_EQ(v->diagnostics.size(), 1u);
  const Diagnostic& w = v->diagnostics[0];
  EXPECT_EQ(w.severity, "warning");
  EXPECT_EQ(w.message, "import \"@components/Chart\" resolves to the dashboard-local " + p.dash +
                           "/components/Chart.jsx, shadowing the shared " + p.shared +
                           "/Chart.jsx");
  // The file is given relative to the dashboard directory, whereas the message above spells out
  // both full paths.
  EXPECT_EQ(w.file, "App.jsx");
  EXPECT_EQ(w.line, 1);
  EXPECT_EQ(w.line_text, "import { Chart } from '@components/Chart';");
  b = Shared().BuildDashboardBundle(base::Context::Background(), p.Source());
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->diagnostics.empty());  // warnings are not part of the bundle's answer
  EXPECT_NE(b->script.find("local-chart"), std::string::npos);
  // The shadowed file must be absent altogether, not just bundled beside the one that won.
  EXPECT_EQ(b->script.find("shared-chart"), std::string::npos);
  // Fixes the global name under which a page finds the dashboard; the alias test below reads its
  // exports through it.
  EXPECT_TRUE(b->script.starts_with("var __qov_dashboard = ")) << b->script.substr(0, 80);
}

// Which of the two texts applies depends on how the import is written, not on how it escapes:
// relative imports get this one and @components/ imports the next, also when it is a link that
// leads out.
constexpr std::string_view kDirError =
    "resolves outside the dashboard directory; move shared code to .qov/ui-components/ and "
    "import via @components/";
constexpr std::string_view kComponentsError =
    "resolves outside the dashboard's components/ directory and .qov/ui-components/; shared "
    "code belongs in .qov/ui-components/ and is imported via @components/";

TEST(Dashboard, ImportsStayInsideTheTwoDirectoriesLinksIncluded) {
  // The relative paths start from p/.qov/dashboards/sales. Four steps up reach the temporary
  // directory, where outside lies, and two steps up reach .qov, so ../../ui-components is the
  // shared directory and allowed.
  struct Case {
    std::string name;
    std::string import;
    std::function<void(const Project&)> setup;
    std::string_view error;  // empty: builds
  } cases[] = {
      {"components escape", "@components/../../x", nullptr, kComponentsError},
      {"other dashboard", "../other-dashboard/App.jsx",
       [](const Project& p) {
         // The target is written so that the refusal is about where it lies and not about a
         // missing file.
         WriteFile(p.dash + "/../other-dashboard/App.jsx", "export default 1;\n");
       },
       kDirError},
      {"absolute outside", "../../../../outside/secret.jsx", nullptr, kDirError},
      {"relative into shared", "../../ui-components/Chart.jsx", nullptr, ""},
      {"file link out", "./evil.jsx",
       [](const Project& p) {
         ::symlink((p.outside + "/secret.jsx").c_str(), (p.dash + "/evil.jsx").c_str());
       },
       kDirError},
      {"directory link out", "./lib/secret",
       [](const Project& p) {
         ::mkdir(p.dash.c_str(), 0755);
         ::symlink(p.outside.c_str(), (p.dash + "/lib").c_str());
       },
       kDirError},
      {"component link out", "@components/evil",
       [](const Project& p) {
         // Written only to have the components directory made, as symlink does not create the
         // parents of its path.
         WriteFile(p.dash + "/components/.keep", "");
         ::symlink((p.outside + "/secret.jsx").c_str(), (p.dash + "/components/evil.jsx").c_str());
       },
       kComponentsError},
      {"shared link out", "@components/more/secret",
       [](const Project& p) { ::symlink(p.outside.c_str(), (p.shared + "/more").c_str()); },
       kComponentsError},
      {"link inside", "./alias.jsx",
       [](const Project& p) {
         // The link and its target both lie in the dashboard directory, so links as such are not
         // refused, only those that lead out.
         WriteFile(p.dash + "/real.jsx", "export const secret = 'inside';\n");
         ::symlink("real.jsx", (p.dash + "/alias.jsx").c_str());
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    // A namespace import takes whatever the target exports, so the same entry text serves each
    // case.
    p.App("import * as m from '" + c.import + "';\nexport default m;\n");
    // Runs after App, which has created the dashboard directory that the links are placed in.
    if (c.setup) c.setup(p);
    auto b = Shared().BuildDashboardBundle(base::Context::Background(), p.Source());
    // A refused import is a finding about the sources, so the call itself succeeds and the refusal
    // is among the diagnostics.
    ASSERT_TRUE(b);
    if (c.error.empty()) {
      EXPECT_TRUE(b->diagnostics.empty()) << testing::PrintToString(Messages(b->diagnostics));
      EXPECT_FALSE(b->script.empty());
      EXPECT_EQ(b->script.find("leaked"), std::string::npos);
      continue;
    }
    ASSERT_EQ(b->diagnostics.size(), 1u) << testing::PrintToString(Messages(b->diagnostics));
    const Diagnostic& d = b->diagnostics[0];
    EXPECT_EQ(d.message, "import \"" + c.import + "\" " + std::string(c.error));
    EXPECT_EQ(d.file, "App.jsx");
    EXPECT_EQ(d.line, 1);
    // With an error there is no script at all, so a half-built one cannot be served by mistake.
    EXPECT_EQ(b->script, "");
  }
}

// The entry is handed to the bundler and not imported by a source, so it needs the same check as
// imports. Here App.jsx is itself a link to the outside file.
TEST(Dashboard, EntryLinkedOutOfTheDirectoryIsRefused) {
  Project p;
  ::system(("mkdir -p '" + p.dash + "'").c_str());
  ::symlink((p.outside + "/secret.jsx").c_str(), (p.dash + "/App.jsx").c_str());
  auto b = Shared().BuildDashboardBundle(base::Context::Background(), p.Source());
  ASSERT_TRUE(b);
  ASSERT_EQ(b->diagnostics.size(), 1u);
  // No source line holds this import; the entry is reported as if it had been written "./App.jsx".
  EXPECT_EQ(b->diagnostics[0].message, "import \"./App.jsx\" " + std::string(kDirError));
}

TEST(Dashboard, SyntaxErrorIsLocated) {
  Project p;
  p.App("import React from 'react';\n\nconst total = (a, b) => a +* b;\nexport default total;\n");
  auto b = Shared().BuildDashboardBundle(base::Context::Background(), p.Source());
  ASSERT_TRUE(b);
  ASSERT_EQ(b->diagnostics.size(), 1u);
  const Diagnostic& d = b->diagnostics[0];
  EXPECT_EQ(d.severity, "error");
  EXPECT_EQ(d.file, "App.jsx");
  EXPECT_EQ(d.line, 3);
  // Lines count from 1 but columns from 0: the * is the 28th character of its line, so its column
  // is 27.
  EXPECT_EQ(d.column, 27);
  EXPECT_EQ(d.line_text, "const total = (a, b) => a +* b;");
  EXPECT_EQ(d.message, "Unexpected \"*\"");
  // The JSON spells the field lineText, unlike the member line_text, and the quotes in the message
  // are escaped.
  EXPECT_EQ(
      d.ToJson(),
      R"({"severity":"error","file":"App.jsx","line":3,"column":27,"message":"Unexpected \"*\"","lineText":"const total = (a, b) => a +* b;"})");
}

TEST(Dashboard, ExtensionsAreTriedInOrderUnlessGiven) {
  Project p;
  // Each file exports a text with its own extension, so the script shows which one was picked.
  for (std::string_view ext : {"jsx", "js", "tsx", "ts"}) {
    WriteFile(p.dash + "/Widget." + std::string(ext),
              "export const w = 'from-" + std::string(ext) + "';\n");
  }
  struct Case {
    std::string import;
    std::string want;
  } cases[] = {{"./Widget", "from-jsx"}, {"./Widget.ts", "from-ts"}, {"./Widget.js", "from-js"}};
  for (const auto& c : cases) {
    p.App("export { w } from '" + c.import + "';\n");
    auto b = Shared().BuildDashboardBundle(base::Context::Background(), p.Source());
    ASSERT_TRUE(b);
    EXPECT_NE(b->script.find(c.want), std::string::npos) << c.import;
  }
  ::unlink((p.dash + "/Widget.jsx").c_str());
  // With the .jsx gone the bare name falls to .js, ahead of the .tsx and .ts files that are still
  // there.
  p.App("export { w } from './Widget';\n");
  auto b = Shared().BuildDashboardBundle(base::Context::Background(), p.Source());
  ASSERT_TRUE(b);
  EXPECT_NE(b->script.find("from-js"), std::string::npos);
}

TEST(Dashboard, StyleSheetOnlyWhenCSSIsImported) {
  Project p;
  WriteFile(p.dash + "/style.css", ".card { color: red; }\n");
  p.App("import './style.css';\nexport default 1;\n");
  auto b = Shared().BuildDashboardBundle(base::Context::Background(), p.Source());
  ASSERT_TRUE(b);
  EXPECT_NE(b->style.find(".card"), std::string::npos);
  // The style sheet has its own field and must not also be carried inside the script.
  EXPECT_EQ(b->script.find(".card"), std::string::npos);
  EXPECT_FALSE(b->script.empty());

  // The file style.css stays on disk, so this shows that it is the import that brings it in, not
  // its presence in the directory.
  p.App("export default 1;\n");
  b = Shared().BuildDashboardBundle(base::Context::Background(), p.Source());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->style, "");
  EXPECT_FALSE(b->script.empty());
}

TEST(Dashboard, AliasWrapperOnlyWithRealBindings) {
  Project p;
  // The calls try each way a server name can arrive: bound, already a real name, not a string,
  // passed to a function that is not wrapped, and inside a props object. The JSX element checks
  // that the other globals still work beside the wrapper.
  p.App(R"(import { callTool, listServers } from '/qov/client.js';
import { ToolData, useToolData } from '/qov/hooks.js';
import { jsx } from 'react/jsx-runtime';
export const calls = [
  callTool('sales', 't', {}), callTool('crm-prod', 't'), callTool(7, 't'), listServers('sales'),
  useToolData('sales', 't'), ToolData({ server: 'sales', tool: 't' }),
];
export const el = <b/>;
)");
  const char* harness = R"(
globalThis.window = globalThis;
const seen = (name) => (...a) => name + ':' + JSON.stringify(a[0]);
window.__qov = {
  React: { jsx: (t) => 'jsx:' + t, jsxs: () => 0, Fragment: 'F' },
  client: { callTool: seen('callTool'), listServers: seen('listServers'), listTools: seen('listTools') },
  hooks: { useToolData: seen('useToolData'), ToolData: seen('ToolData') },
};
)";
  // With sales bound to crm-prod, callTool('sales') must arrive as crm-prod. A call that names
  // crm-prod, the number 7 and listServers('sales') stay as written. A name bound to itself or to
  // an empty name counts as not bound, so that case prints what the case without bindings prints.
  struct Case {
    std::string name;
    AliasBindings bindings;
    bool wrapped;
    std::string want;
  } cases[] = {
      {"bound",
       {{"sales", "crm-prod"}},
       true,
       R"(["callTool:\"crm-prod\"","callTool:\"crm-prod\"","callTool:7","listServers:\"sales\"","useToolData:\"crm-prod\"","ToolData:{\"server\":\"crm-prod\",\"tool\":\"t\"}"] jsx:b)"},
      {"identity and empty",
       {{"sales", "sales"}, {"other", ""}},
       false,
       R"(["callTool:\"sales\"","callTool:\"crm-prod\"","callTool:7","listServers:\"sales\"","useToolData:\"sales\"","ToolData:{\"server\":\"sales\",\"tool\":\"t\"}"] jsx:b)"},
      {"none",
       {},
       false,
       R"(["callTool:\"sales\"","callTool:\"crm-prod\"","callTool:7","listServers:\"sales\"","useToolData:\"sales\"","ToolData:{\"server\":\"sales\",\"tool\":\"t\"}"] jsx:b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Shared().BuildDashboardBundle(base::Context::Background(), p.Source(c.bindings));
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->diagnostics.empty()) << testing::PrintToString(Messages(b->diagnostics));
    // This text is part of the wrapper's lookup function, so finding it in the script tells that
    // the wrapper was bundled.
    EXPECT_EQ(b->script.find("hasOwnProperty.call(B, s)") != std::string::npos, c.wrapped);
    std::string out =
        RunNode(p.tmp.Path(),
                std::string(harness) + b->script +
                    "\nconsole.log(JSON.stringify(__qov_dashboard.calls), __qov_dashboard.el);\n");
    EXPECT_EQ(out, c.want + "\n");
  }
}

TEST(Dashboard, AliasShimSourceIsExact) {
  // The bindings are given as b, a and come out as a, b, with the quote escaped. In the expected
  // text, the own-property test keeps a server named like a method of Object.prototype from being
  // found there, and the props are copied so that the caller's object keeps its server.
  EXPECT_EQ(
      AliasShimSource("/qov/hooks.js", {{"b", "y"}, {"a", "x\"q"}}),
      "const G = window.__qov.hooks;\n"
      "const B = {\"a\":\"x\\\"q\",\"b\":\"y\"};\n"
      "const r = (s) => (typeof s === \"string\" && Object.prototype.hasOwnProperty.call(B, s)) ? "
      "B[s] : s;\n"
      "const S = Object.assign({}, G);\n"
      "S.useToolData = function (server, ...rest) { return G.useToolData(r(server), ...rest); };\n"
      "S.ToolData = function (props, ...rest) { const p = Object.assign({}, props); p.server = "
      "r(p.server); return G.ToolData(p, ...rest); };\n"
      "module.exports = S;\n");
}

TEST(Dashboard, ValidationListsInputFilesSortedWithoutExternals) {
  Project p;
  // Chart is imported by Kpi and not by the entry, so the list must follow imports of imports.
  WriteFile(p.dash + "/components/Kpi.jsx",
            "import { Chart } from '@components/Chart';\nexport const Kpi = Chart;\n");
  WriteFile(p.dash + "/a.js", "export const a = 1;\n");
  p.App(
      "import React from 'react';\nimport { Kpi } from '@components/Kpi';\nimport { a } from "
      "'./a';\nexport default [Kpi, a];\n");
  auto v = Shared().ValidateDashboardPage(base::Context::Background(), p.Source());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->diagnostics.empty());
  // Paths are relative to the dashboard directory, so the shared file starts with ../../. They
  // sort by byte value: a dot before capitals, capitals before small letters. React is bound to a
  // global and reads no file, so it is not listed.
  EXPECT_EQ(v->inputs, (std::vector<std::string>{"../../ui-components/Chart.jsx", "App.jsx", "a.js",
                                                 "components/Kpi.jsx"}));
}

TEST(Dashboard, ValidationGivesErrorsThenWarnings) {
  Project p;
  // Shadows the shared Chart that Project writes, which gives the warning.
  WriteFile(p.dash + "/components/Chart.jsx", "export const Chart = 1;\n");
  p.App(
      "import { Chart } from '@components/Chart';\nimport x from 'left-pad';\nexport default "
      "[Chart, x];\n");
  auto v = Shared().ValidateDashboardPage(base::Context::Background(), p.Source());
  ASSERT_TRUE(v);
  auto m = Messages(v->diagnostics);
  ASSERT_EQ(m.size(), 2u) << testing::PrintToString(m);
  // A bare package name is looked for inside the dashboard, and not found there.
  EXPECT_TRUE(m[0].starts_with("error: ")) << m[0];
  EXPECT_NE(m[0].find("left-pad"), std::string::npos) << m[0];
  EXPECT_TRUE(
      m[1].starts_with("warning: import \"@components/Chart\" resolves to the dashboard-local"))
      << m[1];
}

TEST(Dashboard, ConcurrentBuildsEachGetTheirOwnResult) {
  // Held by pointer, so growing the vector does not move a Project whose temporary directory is in
  // use.
  std::vector<std::unique_ptr<Project>> projects;
  for (int i = 0; i < 6; ++i) {
    projects.push_back(std::make_unique<Project>());
    projects.back()->App("export const id = 'dash-" + std::to_string(i) + "';\n");
  }
  // Sized before the threads start, so each thread writes an element of its own and no lock is
  // needed.
  std::vector<std::string> scripts(projects.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < projects.size(); ++i) {
    // The index is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto b = Shared().BuildDashboardBundle(base::Context::Background(), projects[i]->Source());
      // A failed build leaves the string empty, which the search after the joins then reports.
      if (b) scripts[i] = b->script;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < projects.size(); ++i) {
    // The sources differ in this number alone, so an answer delivered to the wrong build would be
    // noticed.
    EXPECT_NE(scripts[i].find("dash-" + std::to_string(i)), std::string::npos) << i;
  }
}

TEST(Dashboard, EndedContextEndsTheWaitAndTheServiceGoesOn) {
  Project p;
  p.App("export default 1;\n");
  auto ctx = base::WithCancel(base::Context::Background());
  // Cancelled before the build is asked for, so the outcome does not depend on how fast the
  // service is.
  ctx.cancel();
  auto b = Shared().BuildDashboardBundle(ctx.ctx, p.Source());
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), base::kErrCanceled));
  // The same renderer with a live context must still build: one caller giving up does not take the
  // service down for the rest.
  b = Shared().BuildDashboardBundle(base::Context::Background(), p.Source());
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->script.empty());
}

// Lists the direct children of this process whose command name in /proc is esbuild. The result is
// sorted, so two lists can be compared and searched. A process that ended after the table was read
// gives an empty name and is passed over.
std::vector<int> EsbuildChildren() {
  std::vector<int> out;
  for (const auto& p : connectivity::testdata::ProcessTable()) {
    std::ifstream comm("/proc/" + std::to_string(p.pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (p.ppid == ::getpid() && name == "esbuild") out.push_back(p.pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// No process until the first build needs one; one that died is replaced by the next.
TEST(Renderer, ServiceStartsWithTheFirstBuildAndIsReplacedWhenItDies) {
  Shared();  // the shared service is running already and stays out of this test
  std::vector<int> before = EsbuildChildren();
  auto r = Renderer::Start(*FindEsbuild());
  ASSERT_TRUE(r);
  // Start alone adds no process.
  EXPECT_EQ(EsbuildChildren(), before);
  // Finds the processes of this test's renderer by leaving out those that ran before it. The
  // binary search relies on the sorted list.
  auto mine = [&] {
    std::vector<int> out;
    for (int pid : EsbuildChildren())
      if (!std::binary_search(before.begin(), before.end(), pid)) out.push_back(pid);
    return out;
  };
  Project p;
  p.App("export default 'before-restart';\n");
  auto first = (*r)->BuildDashboardBundle(base::Context::Background(), p.Source());
  ASSERT_TRUE(first) << first.error().Message();
  std::vector<int> started = mine();
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(::kill(started[0], SIGKILL), 0);
  // Changing the entry along with the kill means that the first build's result cannot pass for the
  // answer.
  p.App("export default 'after-restart';\n");
  // The first build may still meet the dying process and fail; the next one gets a new one.
  auto b = (*r)->BuildDashboardBundle(base::Context::Background(), p.Source());
  if (!b) b = (*r)->BuildDashboardBundle(base::Context::Background(), p.Source());
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_NE(b->script.find("after-restart"), std::string::npos);
  // The new process takes the place of the killed one, so the count stays at one.
  EXPECT_EQ(mine().size(), 1u);
  // Destroys the renderer held in the result, which must end its process before the next line
  // looks.
  r->reset();
  EXPECT_EQ(EsbuildChildren(), before);  // nothing of it is left behind
}

// Prepare starts the service ahead of the first build, which then finds it running; of a
// binary that is no esbuild it is silent, and the build still says what is wrong.
TEST(Renderer, PrepareStartsTheServiceAheadOfTheFirstBuild) {
  Shared();
  std::vector<int> before = EsbuildChildren();
  auto r = Renderer::Start(*FindEsbuild());
  ASSERT_TRUE(r);
  (*r)->Prepare();
  // Read right after Prepare returns, with no waiting: by then the process must exist.
  std::vector<int> started = EsbuildChildren();
  EXPECT_EQ(started.size(), before.size() + 1);
  Project p;
  p.App("export default 'prepared';\n");
  auto b = (*r)->BuildDashboardBundle(base::Context::Background(), p.Source());
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(EsbuildChildren(), started);  // the same process
  r->reset();
  EXPECT_EQ(EsbuildChildren(), before);

  auto wrong = Renderer::Start("/bin/true");
  ASSERT_TRUE(wrong);
  (*wrong)->Prepare();
  // Prepare has no result to report, so the wrong binary must still come to light in the build's
  // own error.
  auto failed = (*wrong)->BuildDashboardBundle(base::Context::Background(), p.Source());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("needs 0.28.2"), std::string::npos)
      << failed.error().Message();
}

// The service's callbacks and long writes run on pooled threads while a build runs;
// between builds a renderer holds none and makes none. (Threads of other tests' pools
// may still be retiring: the fewest seen over a while is what a renderer holds.)
TEST(Renderer, AQuietRendererHoldsNoThreads) {
  Shared();
  // Samples the number of threads every 5 ms and keeps the lowest. Threads on their way out can
  // only raise a sample, so the minimum is closer to what is held for good.
  auto fewest = [](std::chrono::milliseconds over) {
    int least = base::testing::ProcessThreads();
    for (auto end = std::chrono::steady_clock::now() + over;
         std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      least = std::min(least, base::testing::ProcessThreads());
    }
    return least;
  };
  // Taken before the renderer exists, as the baseline for its own threads.
  const int before = fewest(std::chrono::milliseconds(1500));
  auto r = Renderer::Start(*FindEsbuild());
  ASSERT_TRUE(r) << r.error().Message();
  Project p;
  p.App("export default 'quiet';\n");
  for (int i = 0; i < 3; ++i) {
    auto b = (*r)->BuildDashboardBundle(base::Context::Background(), p.Source());
    ASSERT_TRUE(b) << b.error().Message();
  }
  // At most, and not exactly, the earlier number: threads of older pools may have ended since the
  // baseline was taken.
  EXPECT_LE(fewest(std::chrono::milliseconds(3000)), before);

  // Quiet, the service sends nothing and no thread is made (a thread living the pools'
  // 100 ms would be seen here): no liveness ping wakes the process.
  auto tasks = [] {
    // Collects ids and not a count, since a thread that ends just as another starts would leave
    // the count unchanged.
    std::set<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      ids.insert(e.path().filename().string());
    return ids;
  };
  const std::set<std::string> quiet = tasks();
  std::set<std::string> made;
  // At one look every 5 ms, a thread that lives 100 ms falls into about 20 of them, so a
  // short-lived one is not missed.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const std::string& id : tasks())
      if (!quiet.contains(id)) made.insert(id);
  }
  EXPECT_TRUE(made.empty()) << made.size() << " threads made while nothing was built";
  // After the quiet spell the renderer must still answer.
  EXPECT_TRUE((*r)->BuildDashboardBundle(base::Context::Background(), p.Source()));
}

// ---- kept builds ----

// A renderer that keeps what it built (at once: nothing in these tests changes a file
// while a build runs), and one that keeps nothing, whose answers are fresh builds.
struct KeepingAndFresh {
  std::unique_ptr<Renderer> keeping;
  std::unique_ptr<Renderer> fresh;
  KeepingAndFresh() {
    auto path = FindEsbuild();
    EXPECT_TRUE(path);
    auto k = Renderer::Start(*path, {.settle = std::chrono::milliseconds(0)});
    // Keeping no bundles makes each request a real build, which gives the other renderer's answers
    // something to be compared with.
    auto f = Renderer::Start(*path, {.settle = std::chrono::milliseconds(0), .bundles_kept = 0});
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(k && f);
    keeping = std::move(*k);
    fresh = std::move(*f);
  }
};

class EditableTree final : public FileTree {
 public:
  Result<std::string> ReadFile(std::string_view path) const override {
    // A build may read from its callback threads, so reading and changing take the same lock. The
    // text is copied out before the lock is released, so a later Set does not change what a reader
    // holds.
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return Fail(base::Errorf("open {}: file does not exist", path));
    return it->second;
  }
  void Set(const std::string& path, std::string text) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> files_;
};

TEST(KeptBuilds, APageIsBuiltAgainOnlyWhenASourceItReadChanged) {
  KeepingAndFresh r;
  EditableTree tree;
  tree.Set("src/pages/app.tsx",
           "import { label } from '../lib/label.ts';\nglobalThis.out = label;\n");
  tree.Set("src/lib/label.ts", "export const label: string = 'first';\n");
  tree.Set("src/lib/unused.ts", "export const x = 1;\n");
  auto ctx = base::Context::Background();
  // Asks both renderers about the same tree and compares the answers, but returns that of the
  // keeping one, which the steps examine.
  auto build = [&]() {
    auto js = r.keeping->BuildPage(ctx, tree, "src/pages/app.tsx");
    auto want = r.fresh->BuildPage(ctx, tree, "src/pages/app.tsx");
    EXPECT_EQ(js.has_value(), want.has_value());
    if (js && want) {
      EXPECT_EQ(*js, *want);  // byte for byte what a fresh build gives
    }
    return js;
  };
  struct Step {
    std::string what;
    std::function<void()> change;
    // Whether the keeping renderer has to run a build for this step.
    bool builds;
    std::string shows;  // in the script; "" for a failed build
  };
  // The steps work on one tree and each starts from what the last one left, so they cannot be
  // reordered. The failing source is asked for twice without a change, and both times a build must
  // run.
  const Step steps[] = {
      {"the first build", [] {}, true, "first"},
      {"nothing changed", [] {}, false, "first"},
      {"a source it never read", [&] { tree.Set("src/lib/unused.ts", "export const x = 2;\n"); },
       false, "first"},
      {"a source it read",
       [&] { tree.Set("src/lib/label.ts", "export const label = 'second';\n"); }, true, "second"},
      {"a source that no longer builds",
       [&] { tree.Set("src/lib/label.ts", "export const = ;\n"); }, true, ""},
      {"a failure is not kept", [] {}, true, ""},
      {"mended", [&] { tree.Set("src/lib/label.ts", "export const label = 'third';\n"); }, true,
       "third"},
      {"kept again", [] {}, false, "third"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Read before the request, so the difference belongs to this step. The fresh renderer has its
    // own counter and does not disturb it.
    const uint64_t before = r.keeping->BuildsRun();
    auto js = build();
    EXPECT_EQ(r.keeping->BuildsRun() - before, step.builds ? 1u : 0u);
    if (step.shows.empty()) {
      EXPECT_FALSE(js);
    } else {
      ASSERT_TRUE(js) << js.error().Message();
      EXPECT_NE(js->find(step.shows), std::string::npos) << *js;
    }
  }
}

// Sets both the access and the modification time of a path to the given number of seconds before
// now.
void SetMtime(const std::string& path, std::chrono::seconds ago) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= ago.count();
  // The first entry is the access time, the second the modification time; both get the same value.
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each change a fresh build would see gives a new build, and whatever is answered is
// what a fresh build gives; a change it would not see keeps the last build.
TEST(KeptBuilds, ADashboardIsBuiltAgainWhenAnythingItsBuildFoundChanges) {
  KeepingAndFresh r;
  Project p;
  p.App(
      "import { Chart } from '@components/Chart';\nimport { W } from './Widget';\n"
      "import './style.css';\nexport default () => [Chart(), W];\n");
  WriteFile(p.dash + "/Widget.js", "export const W = 'widget-js';\n");
  WriteFile(p.dash + "/style.css", ".card { color: red; }\n");
  auto ctx = base::Context::Background();
  // The bindings default to none, so a step names them only where they matter.
  struct Step {
    std::string what;
    std::function<void()> change;
    bool builds;
    std::string shows;  // in the script or the style sheet
    AliasBindings bindings = {};
  };
  const std::string app = p.dash + "/App.jsx";
  // The steps share one directory tree, and each starts from the disk as the last one left it.
  // Widget.jsx, added in the fourth step, is thus still the file found when tsconfig.json appears.
  // That and the two steps where a better candidate appears depend on the build having noted paths
  // that did not exist; a record of the files it read would miss them.
  const Step steps[] = {
      {"the first build", [] {}, true, "widget-js"},
      {"nothing changed", [] {}, false, "shared-chart"},
      {"a file elsewhere that it never read", [&] { WriteFile(p.outside + "/notes.txt", "x"); },
       false, "red"},
      {"a candidate tried before the one found appears",
       [&] { WriteFile(p.dash + "/Widget.jsx", "export const W = 'widget-jsx';\n"); }, true,
       "widget-jsx"},
      {"a local component now shadows the shared one",
       [&] {
         WriteFile(p.dash + "/components/Chart.jsx", "export const Chart = () => 'local-chart';\n");
       },
       true, "local-chart"},
      {"the local component is removed",
       [&] { ASSERT_EQ(::unlink((p.dash + "/components/Chart.jsx").c_str()), 0); }, true,
       "shared-chart"},
      {"the shared component is edited",
       [&] {
         // The shared component lies outside the dashboard directory, so changes there have to be
         // noticed too.
         WriteFile(p.shared + "/Chart.jsx", "export const Chart = () => 'shared-chart-2';\n");
       },
       true, "shared-chart-2"},
      {"the style sheet is edited",
       [&] { WriteFile(p.dash + "/style.css", ".card { color: blue; }\n"); }, true, "blue"},
      {"the entry is rewritten to the same size and time",
       [&] {
         // The times are read before the rewrite so that they can be put back after it.
         struct stat st;
         ASSERT_EQ(::stat(app.c_str(), &st), 0);
         std::string text = base::ReadWholeFile(app).value();
         // Both texts are 12 characters long, so the file keeps its size while its meaning
         // changes.
         text.replace(text.find("[Chart(), W]"), 12, "[W, Chart()]");
         std::ofstream(app, std::ios::trunc) << text;
         // With the old times restored to the nanosecond and the file rewritten in place, its
         // status reads as before, and the digest of its content is what gives the change away.
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, app.c_str(), times, 0), 0);
       },
       true, "[W, Chart()]"},
      {"a TypeScript configuration appears beside the sources",
       [&] { WriteFile(p.dash + "/tsconfig.json", "{}\n"); }, true, "widget-jsx"},
      {"the entry no longer builds", [&] { WriteFile(app, "export default () => ;\n"); }, true, ""},
      {"its diagnostics are kept", [] {}, false, ""},
      {"mended, with bindings",
       [&] {
         WriteFile(app, "import { callTool } from '/qov/client.js';\nexport default callTool;\n");
       },
       true,
       "crm-prod",
       {{"sales", "crm-prod"}}},
      {"the same bindings", [] {}, false, "crm-prod", {{"sales", "crm-prod"}}},
      {"other bindings", [] {}, true, "crm-test", {{"sales", "crm-test"}}},
      {"the first bindings are still kept", [] {}, false, "crm-prod", {{"sales", "crm-prod"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Counts the builds of the keeping renderer alone, so the fresh build further down does not
    // enter the difference.
    const uint64_t before = r.keeping->BuildsRun();
    auto got = r.keeping->BuildDashboardBundle(ctx, p.Source(step.bindings));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(r.keeping->BuildsRun() - before, step.builds ? 1u : 0u);
    // Built from the same disk state after the keeping renderer has answered. Comparing script,
    // style and diagnostics catches a stale answer even in steps where no build was expected.
    auto want = r.fresh->BuildDashboardBundle(ctx, p.Source(step.bindings));
    ASSERT_TRUE(want) << want.error().Message();
    EXPECT_EQ(got->script, want->script);
    EXPECT_EQ(got->style, want->style);
    EXPECT_EQ(got->diagnostics, want->diagnostics);
    // An empty text marks the step with the syntax error. Its diagnostics are part of a normal
    // answer and are kept like a script, unlike the failed page in the test above.
    if (step.shows.empty()) {
      EXPECT_FALSE(got->diagnostics.empty());
    } else {
      EXPECT_TRUE(got->diagnostics.empty()) << testing::PrintToString(Messages(got->diagnostics));
      EXPECT_NE((got->script + got->style).find(step.shows), std::string::npos)
          << got->script << got->style;
    }
  }
}

// File times are coarse, and a file changed while a build runs may have been read before
// or after the change: a build whose files changed within the margin is answered but not
// kept, and kept once they have been quiet for longer.
TEST(KeptBuilds, ABuildOfFilesJustChangedIsNotKept) {
  // A margin of 60 seconds is far longer than the test takes, so files written here count as just
  // changed until their times are set back.
  auto r = Renderer::Start(*FindEsbuild(), {.settle = std::chrono::seconds(60)});
  ASSERT_TRUE(r);
  Project p;
  p.App("import { W } from './Widget';\nexport default W;\n");
  WriteFile(p.dash + "/Widget.jsx", "export const W = 'w';\n");
  auto ctx = base::Context::Background();
  // Nothing changes between the two requests, yet both must build, as the first result was too
  // fresh to keep.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE((*r)->BuildDashboardBundle(ctx, p.Source()));
  EXPECT_EQ((*r)->BuildsRun(), 2u);
  // Directories are set back along with the files, because their modification times are recorded
  // too and one recent directory would be enough to stop the keeping. 120 seconds is well past the
  // margin of 60. Paths that do not exist, such as the local components directory, are skipped.
  for (const std::string& path :
       {p.dash + "/App.jsx", p.dash + "/Widget.jsx", p.dash, p.dash + "/components", p.shared,
        p.tmp.Path() + "/p/.qov", p.tmp.Path() + "/p/.qov/dashboards"})
    if (::access(path.c_str(), F_OK) == 0) SetMtime(path, std::chrono::seconds(120));
  // The first of the three builds and is kept, and the other two are answered from it: 2 + 1 = 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*r)->BuildDashboardBundle(ctx, p.Source()));
  EXPECT_EQ((*r)->BuildsRun(), 3u);
}

TEST(KeptBuilds, TheLeastRecentlyUsedDashboardGoesFirst) {
  auto r =
      Renderer::Start(*FindEsbuild(), {.settle = std::chrono::milliseconds(0), .bundles_kept = 2});
  ASSERT_TRUE(r);
  Project p;
  std::vector<DashboardSource> sources;
  for (std::string name : {"a", "b", "c"}) {
    // The three sources share the components directory and differ in their dashboard directory,
    // which is enough to make them separate entries.
    DashboardSource src = p.Source();
    src.dashboard_dir = p.tmp.Path() + "/p/.qov/dashboards/" + name;
    WriteFile(src.dashboard_dir + "/App.jsx", "export default '" + name + "';\n");
    sources.push_back(src);
  }
  auto ctx = base::Context::Background();
  // Requests one dashboard and returns how many builds that took: 1 when it was not kept, 0 when
  // it was.
  auto builds = [&](size_t i) {
    const uint64_t before = (*r)->BuildsRun();
    EXPECT_TRUE((*r)->BuildDashboardBundle(ctx, sources[i]));
    return (*r)->BuildsRun() - before;
  };
  EXPECT_EQ(builds(0), 1u);
  EXPECT_EQ(builds(1), 1u);
  EXPECT_EQ(builds(0), 0u);  // a is the more recent now
  EXPECT_EQ(builds(2), 1u);  // b goes
  // This tells last use from age: had the oldest build been dropped to make room for c, it would
  // have been a, and this would be 1.
  EXPECT_EQ(builds(0), 0u);
  EXPECT_EQ(builds(2), 0u);
  // Only two are kept, so b, unused since its first build, has to be built again.
  EXPECT_EQ(builds(1), 1u);
}

// ---- HTML ----

TEST(HTMLShell, DocumentLayout) {
  // The title holds the five characters that HTML escapes. The scripts are put in as they are, and
  // an empty inline script adds no element.
  std::string doc = HTMLShell("A<&>\"'", "PAGE()", "");
  EXPECT_EQ(
      doc,
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "  <title>A&lt;&amp;&gt;&#34;&#39; — QOV</title>\n"
      "  <script>\n"
      "    (function(){var s;try{s=localStorage.getItem('qov-theme')}catch(e){}var "
      "d=(!s||s==='system')?(window.matchMedia&&window.matchMedia('(prefers-color-scheme: "
      "dark)').matches?'dark':'light'):s;document.documentElement.classList.add(d==='dark'?'dark':'"
      "light')})();\n"
      "  </script>\n"
      "  <link rel=\"stylesheet\" href=\"/qov/design-system.css\">\n</head>\n<body>\n"
      "  <div id=\"root\"></div>\n"
      "  <script src=\"/qov/react.js\"></script>\n  <script src=\"/qov/react-dom.js\"></script>\n"
      "  <script src=\"/qov/icons.js\"></script>\n  <script src=\"/qov/components.js\"></script>\n"
      "  <script src=\"/qov/client.js\"></script>\n  <script src=\"/qov/hooks.js\"></script>\n"
      "  <script>PAGE()</script>\n</body>\n</html>");
  // The inline script stands between the shared scripts and the page's own, so globals it sets are
  // there when the page starts.
  std::string with = HTMLShell("t", "PAGE()", "INLINE()");
  EXPECT_NE(
      with.find("hooks.js\"></script>\n  <script>INLINE()</script>\n  <script>PAGE()</script>\n"),
      std::string::npos);
}

TEST(HTMLShell, TheWebAppsDocumentsLoadTheAppKitAndSheetInPlaceOfTheKits) {
  // Here app-kit.js stands where the other shell loads icons.js and components.js, and the rest
  // keeps its order.
  const std::string app_assets =
      "  <script src=\"/qov/react.js\"></script>\n  <script src=\"/qov/react-dom.js\"></script>\n"
      "  <script src=\"/qov/app-kit.js\"></script>\n  <script src=\"/qov/client.js\"></script>\n"
      "  <script src=\"/qov/hooks.js\"></script>\n";
  // The address goes into an attribute, so its angle brackets must come out as entities, while the
  // inline script is put in unescaped.
  std::string app = HTMLShellLoading("t", "/qov/pages/app.js?x=<1>", "INLINE()");
  EXPECT_NE(app.find(app_assets + "  <script>INLINE()</script>\n"
                                  "  <script src=\"/qov/pages/app.js?x=&lt;1&gt;\"></script>\n"),
            std::string::npos)
      << app;
  // A first view fills the root, and the document then keeps what comes before the app
  // mounts, from its first script on.
  EXPECT_NE(app.find("<div id=\"root\"></div>"), std::string::npos);
  // Without a first view there is nothing on the page to act on before the app mounts, so the
  // early script is left out.
  EXPECT_EQ(app.find("__qov_early"), std::string::npos);
  std::string viewed = HTMLShellLoading("t", "/qov/pages/app.js", "INLINE()", "<p>first</p>");
  EXPECT_NE(viewed.find("<div id=\"root\"><p>first</p></div>\n"), std::string::npos) << viewed;
  const size_t early = viewed.find("window.__qov_early=");
  EXPECT_NE(early, std::string::npos);
  // The theme script opens the head of the plain document, so coming before it means running
  // first.
  EXPECT_LT(early, viewed.find("localStorage.getItem('qov-theme')"));
  httpserver::Response res;
  WriteErrorPage(res, "ERRJS()", 500, "x");
  EXPECT_NE(res.body.find(app_assets), std::string::npos) << res.body;
  // Both documents must have lost the replaced scripts and the full style sheet, since loading
  // them as well would go unnoticed in the checks above.
  for (const std::string& doc : {app, res.body}) {
    EXPECT_EQ(doc.find("icons.js"), std::string::npos);
    EXPECT_EQ(doc.find("components.js"), std::string::npos);
    EXPECT_NE(doc.find("<link rel=\"stylesheet\" href=\"/qov/app.css\">"), std::string::npos);
    EXPECT_EQ(doc.find("design-system.css"), std::string::npos);
  }
  // The plain error page writes classes of its own, which only the whole sheet carries.
  httpserver::Response plain;
  WritePlainErrorPage(plain, 500, "x");
  EXPECT_NE(plain.body.find("href=\"/qov/design-system.css\""), std::string::npos) << plain.body;
}

TEST(EscapeJSString, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\\b'c\"d", "a\\\\b\\'c\\\"d"},
      {"</script><!-- & a=b", "\\u003C/script\\u003E\\u003C!-- \\u0026 a\\u003Db"},
      {"line\nbreak\ttab\x01", "line\\u000Abreak\\u0009tab\\u0001"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"\xe2\x80\xa8\xc2\xa0\xef\xbb\xbf", "\\u2028\\u00A0\\uFEFF"},
      {"\xf3\xb0\x80\x80", "\\uF0000"},
      {"\x7f", "\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJSString(c.in), c.want) << c.in;
}

TEST(WriteErrorPage, InlineGlobalCarriesTheEscapedMessage) {
  httpserver::Response res;
  // The message mixes what could break out of the string or the element: quotes, a backslash, a
  // closing script tag and a line break.
  WriteErrorPage(res, "ERRJS()", 404, "no \"such\" \\ </script><b>\nthing");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(res.body.find("<title>Error 404 — QOV</title>"), std::string::npos);
  // The global is set in a script of its own ahead of the page's, which can then read the status
  // and message as it starts.
  EXPECT_NE(
      res.body.find("  <script>window.__qov_error = { status: 404, message: \"no \\\"such\\\" "
                    "\\\\ \\u003C/script\\u003E\\u003Cb\\u003E\\u000Athing\" };</script>\n"
                    "  <script>ERRJS()</script>\n"),
      std::string::npos)
      << res.body;
  // The message survives a round trip through a JavaScript engine unchanged.
  TempDir dir;
  size_t start = res.body.find("window.__qov_error");
  // Cuts from the assignment to the next closing tag. This relies on the message's own </script>
  // being escaped; otherwise the cut would fall inside the string and node would report a syntax
  // error.
  std::string inline_js = res.body.substr(start, res.body.find("</script>", start) - start);
  // process.stdout.write adds no line break, unlike console.log, so the output can be compared
  // exactly with the message.
  EXPECT_EQ(RunNode(dir.Path(), "globalThis.window = globalThis;\n" + inline_js +
                                    "\nprocess.stdout.write(window.__qov_error.message);"),
            "no \"such\" \\ </script><b>\nthing");
}

}  // namespace
}  // namespace qov::render
