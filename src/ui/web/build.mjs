// Builds the browser assets served under /qov/ into one output directory, then writes
// a C++ source whose assembler block carries every output file into the binary.
//
//   node build.mjs OUT_DIR CPP_FILE
//
// React exists once: react.js publishes it and every other script takes it from
// window.__qov, so hooks and context work across scripts.
import * as esbuild from "esbuild";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const [outArg, asmArg] = process.argv.slice(2);
if (!outArg || !asmArg) {
  console.error("usage: node build.mjs OUT_DIR CPP_FILE");
  process.exit(2);
}
const outDir = path.resolve(outArg);
const asmFile = path.resolve(asmArg);

// Import paths served by a script loaded before, and the global each one is.
const globals = {
  react: "window.__qov.React",
  "react/jsx-runtime": "window.__qov.React",
  "react-dom": "window.__qov.ReactDOM",
  "react-dom/client": "window.__qov.ReactDOM",
  "lucide-react": "window.__qov.icons",
  "/qov/client.js": "window.__qov.client",
};

// What React and React DOM publish, as react.js and react-dom.js make those members (the
// production modules, as they are bundled).
const requireHere = createRequire(path.join(here, "build.mjs"));
const productionExports = (...files) =>
  [...new Set(files.flatMap((f) => Object.keys(requireHere(path.join(here, "node_modules", f)))))]
    .filter((n) => n !== "default")
    .sort();
const memberNames = {
  "window.__qov.React": productionExports("react/cjs/react.production.js", "react/cjs/react-jsx-runtime.production.js"),
  "window.__qov.ReactDOM": productionExports(
    "react-dom/cjs/react-dom.production.js",
    "react-dom/cjs/react-dom-client.production.js",
  ),
};

// An import of React or React DOM binds the names it takes straight to the global's
// members: a CommonJS stand-in would be copied, member by member into getters, once for
// every module that imports it (a hundred modules of the kit, 50 members each; about a
// quarter of app-kit.js's evaluation went there). A require() (of a CommonJS package)
// still gets the global itself.
function sharedGlobals(except) {
  const names = Object.keys(globals).filter((n) => !except.includes(n));
  const filter = new RegExp(`^(${names.map((n) => n.replace(/[/.]/g, "\\$&")).join("|")})$`);
  return {
    name: "qov-globals",
    setup(build) {
      build.onResolve({ filter }, (args) => ({
        path: args.path,
        namespace: args.kind === "require-call" || !memberNames[globals[args.path]] ? "qov-global" : "qov-global-esm",
      }));
      build.onLoad({ filter: /.*/, namespace: "qov-global" }, (args) => ({
        contents: `module.exports = ${globals[args.path]};`,
        loader: "js",
      }));
      build.onLoad({ filter: /.*/, namespace: "qov-global-esm" }, (args) => ({
        contents:
          `const g = ${globals[args.path]};\nexport default g;\n` +
          `export const { ${memberNames[globals[args.path]].join(", ")} } = g;\n`,
        loader: "js",
      }));
    },
  };
}

// The web app's own pages (built at run time from the embedded sources) take only a few
// dozen of the kit's components and icons. Their shell loads app-kit.js in place of
// icons.js and components.js: the same two members of window.__qov, holding just what
// those pages import, so that a page load evaluates a fraction of the kit. The names are
// read from an unminified build of the pages with the kit left external, which lists
// every name they use in its import statements.
const appPages = ["src/pages/app.tsx", "src/pages/error.tsx"];
const kitPaths = { "/qov/components.js": "components", "lucide-react": "icons" };

async function appKitNames() {
  const probe = await esbuild.build({
    absWorkingDir: here,
    entryPoints: appPages,
    outdir: "probe",
    write: false,
    bundle: true,
    format: "esm",
    jsx: "automatic",
    external: [...Object.keys(globals), ...Object.keys(kitPaths), "/qov/hooks.js"],
    logLevel: "warning",
  });
  const used = { components: new Set(), icons: new Set() };
  for (const file of probe.outputFiles) {
    let named = 0;
    for (const [, list, from] of file.text.matchAll(/^import\s*\{([^}]*)\}\s*from\s*"([^"]+)";/gms)) {
      if (!(from in kitPaths)) continue;
      named++;
      for (const item of list.split(",").map((x) => x.trim()).filter(Boolean))
        used[kitPaths[from]].add(item.split(/\s+as\s+/)[0]);
    }
    // Any other form (a namespace or default import) would take names this cannot see.
    const all = [...file.text.matchAll(/^import\b[^;]*?\bfrom\s*"([^"]+)";/gms)].filter(([, f]) => f in kitPaths);
    if (all.length !== named) {
      console.error(`${file.path}: an import of the kit that names no members; app-kit.js cannot be built`);
      process.exit(1);
    }
  }
  return { components: [...used.components].sort(), icons: [...used.icons].sort() };
}

const kit = await appKitNames();
const appKitEntry =
  `import { ${kit.components.join(", ")} } from "./src/components";\n` +
  `import { ${kit.icons.join(", ")} } from "lucide-react";\n` +
  `import { qovGlobal } from "./src/assets/global";\n` +
  `qovGlobal().components = { ${kit.components.join(", ")} };\n` +
  `qovGlobal().icons = { ${kit.icons.join(", ")} };\n`;


// The kit's own modules (everything below src/) have no effects of their own when loaded,
// but esbuild cannot know that of a module-level call (a cva(), a createContext()): said
// here, so that app-kit.js keeps only the modules whose exports it uses. Imports from
// the packages keep what each package's own "sideEffects" says.
const src = path.join(here, "src") + "/";
const ownModulesPure = {
  name: "qov-own-modules-pure",
  setup(build) {
    build.onResolve({ filter: /^\./ }, async (args) => {
      if (args.pluginData === "qov-pure" || !args.importer.startsWith(src)) return undefined;
      const r = await build.resolve(args.path, {
        resolveDir: args.resolveDir,
        kind: args.kind,
        importer: args.importer,
        pluginData: "qov-pure",
      });
      if (r.errors.length) return { errors: r.errors };
      return { path: r.path, sideEffects: r.path.startsWith(src) ? false : r.sideEffects };
    });
  },
};
// esbuild wraps a CommonJS module (react-dom's client is one of 600 KB) in a method that
// runs when the module is first required. V8 only pre-parses such a method while it
// compiles the script (which Chromium does off the page's thread) and parses it again, in
// full and on the page's thread, when it is called. A function in parentheses is compiled
// with the script instead. So each large CommonJS module's wrapper becomes such a
// function: `"path"(exports, module) {...}` turns into `"path": (function(exports, module)
// {...})`, with the same parameters and body. In Chromium react-dom.js then evaluates in
// about 60% of the time. The module's text ends in a call of a marker, which tells where
// the wrapper closes; the build stops if a marker is not where this expects it.
const eagerEnd = "__qov_eager_module_end";
const eagerModules = new Set();
const eagerModuleBody = {
  name: "qov-eager-module-body",
  setup(build) {
    build.onLoad({ filter: /[\\/]node_modules[\\/].*\.c?js$/ }, async (args) => {
      const text = await fs.promises.readFile(args.path, "utf8");
      // Only large CommonJS modules: an ES module is hoisted into the script's scope anyway.
      if (text.length < 32 * 1024 || /^\s*(import|export)\b/m.test(text) || !/\b(module\.)?exports\b/.test(text))
        return undefined;
      eagerModules.add(path.relative(here, args.path));
      return { contents: `${text}\n;${eagerEnd}();\n`, loader: "js" };
    });
  },
};
function eagerWrappers(file, code) {
  let out = code;
  let starts = 0;
  for (const rel of eagerModules) {
    const start = `__commonJS({${JSON.stringify(rel)}(`;
    const at = out.indexOf(start);
    if (at < 0) continue;
    out = out.slice(0, at) + `__commonJS({${JSON.stringify(rel)}:(function(` + out.slice(at + start.length);
    starts++;
  }
  const end = new RegExp(`;?${eagerEnd}\\(\\)\\}\\}\\)`, "g");
  const ends = (out.match(end) || []).length;
  out = out.replace(end, "})})");
  if (ends !== starts || out.includes(eagerEnd)) {
    console.error(`${file}: a CommonJS wrapper is not of the form the eager-compile rewrite expects`);
    process.exit(1);
  }
  return out;
}

// The whole kit (icons.js, components.js) is what a dashboard's frame loads: 1,600 icons
// and 70 modules of components, of which a dashboard uses a few. Evaluating all of them
// took Chromium over a second. So each member of window.__qov.icons and .components is
// a getter that makes its value on first use and then keeps it: the members are the
// same, but what nothing reads costs next to nothing. A module is reached by require(),
// which makes esbuild evaluate it, and what it imports, only when required.
const lazyMembers = `
function lazy(target, name, make) {
  Object.defineProperty(target, name, {
    enumerable: true,
    configurable: true,
    get() {
      const value = make();
      Object.defineProperty(target, name, { value, enumerable: true, writable: true, configurable: true });
      return value;
    },
  });
}
function lazyModule(target, members, load) {
  for (const [name, member] of members) lazy(target, name, () => load()[member]);
}
`;

// Which export of which lucide-react module each public name is, read from the package's
// ES entry (lines of \`export { a as B, ... } from './x.mjs';\`), and checked against the
// names the package really exports. An icon's module is nothing but its drawing (plain
// data) passed to createLucideIcon, and parsing 1,600 such modules was most of the cost
// even unevaluated: the drawings travel as one JSON text instead, parsed on the first
// icon used, and each icon is made from its drawing as its own module would make it.
async function lazyIconsEntry() {
  const dir = path.join(here, "node_modules/lucide-react/dist/esm");
  const exportsOf = (file) => {
    const text = fs.readFileSync(path.join(dir, file), "utf8");
    const namespaces = new Map();
    for (const [, local, from] of text.matchAll(/^import \* as (\w+) from '([^']+)';$/gm))
      namespaces.set(local, path.join(path.dirname(file), from));
    const out = [];
    for (const [, list, from] of text.matchAll(/^export \{([^}]*)\}(?: from '([^']+)')?;$/gm)) {
      for (const item of list.split(",").map((x) => x.trim()).filter(Boolean)) {
        const [member, name = member] = item.split(/\s+as\s+/);
        if (from) out.push({ name, member, from: path.join(path.dirname(file), from) });
        else if (namespaces.has(member)) out.push({ name, member: null, from: namespaces.get(member) });
        else throw new Error(`lucide-react: an export of a local binding this cannot place: ${item}`);
      }
    }
    return out;
  };
  const top = exportsOf("lucide-react.mjs");
  const probe = await esbuild.build({
    absWorkingDir: here, entryPoints: ["lucide-react"], bundle: true, format: "esm", write: false,
    metafile: true, outdir: "probe", external: ["react", "react/jsx-runtime", "react-dom"], logLevel: "warning",
  });
  const want = Object.values(probe.metafile.outputs).flatMap((o) => o.exports).sort();
  if (JSON.stringify(want) !== JSON.stringify(top.map((e) => e.name).sort())) {
    console.error("lucide-react: the names read from its entry are not the names it exports; icons.js cannot be built");
    process.exit(1);
  }
  // The drawings, each checked to be an icon module of the expected form and plain data.
  const drawings = {};
  const isIcon = (e) => e.member === "default" && e.from.startsWith("icons/");
  const drawingOf = async (from) => {
    if (from in drawings) return;
    const mod = await import(path.join(dir, from));
    const keys = Object.keys(mod).sort().join();
    const data = mod.__iconData;
    if (keys !== "__iconData,default" || JSON.stringify(JSON.parse(JSON.stringify(data))) !== JSON.stringify(data)) {
      console.error(`lucide-react: ${from} is not an icon module of the form icons.js expects`);
      process.exit(1);
    }
    drawings[from] = data;
  };
  const namespace = [];
  for (const e of top) {
    if (isIcon(e)) await drawingOf(e.from);
    if (e.member === null) {
      for (const n of exportsOf(e.from)) {
        if (!isIcon(n)) throw new Error(`lucide-react: ${e.from} exports ${n.name}, which is not an icon`);
        await drawingOf(n.from);
        namespace.push(n);
      }
    }
  }
  let entry =
    `import { qovGlobal } from "./src/assets/global";\n` +
    `import createLucideIcon from ${JSON.stringify(path.join(dir, "createLucideIcon.mjs"))};\n` +
    lazyMembers +
    `const drawings = ${JSON.stringify(JSON.stringify(drawings))};\n` +
    "let parsed = null;\nconst made = {};\n" +
    "const icon = (key) => made[key] ??= createLucideIcon((parsed ??= JSON.parse(drawings))[key]);\n" +
    "const icons = {};\n" +
    // An icon goes by three names (X, XIcon, LucideX) and there are 1,600: one getter a
    // drawing, shared by its names, and one descriptor for all, are a third of the
    // functions and none of the descriptors a getter a name made (which was most of the
    // script's evaluation in Chromium). An icon once made is kept by `icon`.
    "const member = { enumerable: true, configurable: true, get: undefined };\n" +
    "function iconMembers(target, list) {\n" +
    "  const { keys, names, at } = JSON.parse(list);\n" +
    "  const getters = keys.map((key) => () => icon(key));\n" +
    "  for (let i = 0; i < names.length; i++) {\n" +
    "    member.get = getters[at[i]];\n" +
    "    Object.defineProperty(target, names[i], member);\n" +
    "  }\n" +
    "}\n";
  // The names too are data, read in a loop: the drawings' keys, the names in the
  // package's order, and for each name the index of its drawing's key.
  const pairs = (list) => {
    const keys = [...new Set(list.map((e) => e.from))];
    const index = new Map(keys.map((k, i) => [k, i]));
    const names = list.map((e) => e.name);
    return JSON.stringify(JSON.stringify({ keys, names, at: list.map((e) => index.get(e.from)) }));
  };
  // The set's own icons are not properties at all but answers of a proxy over the object
  // that holds the set's other members: defining a getter for each of 7,000 names was most
  // of what evaluating icons.js cost (in every dashboard's frame). The proxy lists and
  // describes the names as getters all the same, reading its list on first need.
  entry +=
    "const iconSet = (target, list) => {\n" +
    "  let table = null;\n" +
    "  const read = () => {\n" +
    "    if (table) return table;\n" +
    "    const { keys, names, at } = JSON.parse(list);\n" +
    "    const key = new Map(names.map((n, i) => [n, keys[at[i]]]));\n" +
    "    return (table = { names, key });\n" +
    "  };\n" +
    "  const own = (p) => Object.prototype.hasOwnProperty.call(target, p);\n" +
    "  const keyOf = (p) => (typeof p === 'string' && !own(p) ? read().key.get(p) : undefined);\n" +
    "  return new Proxy(target, {\n" +
    "    get(t, p, r) { const k = keyOf(p); return k === undefined ? Reflect.get(t, p, r) : icon(k); },\n" +
    "    has(t, p) { return keyOf(p) !== undefined || Reflect.has(t, p); },\n" +
    "    ownKeys(t) { return [...read().names, ...Reflect.ownKeys(t)]; },\n" +
    "    getOwnPropertyDescriptor(t, p) {\n" +
    "      const k = keyOf(p);\n" +
    "      if (k === undefined) return Reflect.getOwnPropertyDescriptor(t, p);\n" +
    "      return { get: () => icon(k), set: undefined, enumerable: true, configurable: true };\n" +
    "    },\n" +
    "  });\n" +
    "};\n" +
    `const set = iconSet(icons, ${pairs(top.filter(isIcon))});\n`;
  for (const e of top) {
    if (isIcon(e)) continue;
    if (e.member === null) {
      entry += `lazy(icons, ${JSON.stringify(e.name)}, () => {\n  const ns = {};\n`;
      entry += `  iconMembers(ns, ${pairs(namespace)});\n`;
      entry += "  return ns;\n});\n";
    } else {
      entry += `lazyModule(icons, [[${JSON.stringify(e.name)}, ${JSON.stringify(e.member)}]], () => require(${JSON.stringify(path.join(dir, e.from))}));\n`;
    }
  }
  return entry + "qovGlobal().icons = set;\n";
}

// The kit's barrel is one \`export * from "./components/ui/x";\` a module; each module's
// names come from a build of it alone.
async function lazyComponentsEntry() {
  const text = fs.readFileSync(path.join(here, "src/components.tsx"), "utf8");
  const froms = [...text.matchAll(/^export \* from "([^"]+)";$/gm)].map((m) => m[1]);
  if (froms.length !== (text.match(/^export\b/gm) || []).length) {
    console.error("src/components.tsx: an export other than `export * from`; components.js cannot be built");
    process.exit(1);
  }
  let entry = `import { qovGlobal } from "./src/assets/global";\n${lazyMembers}const components = {};\n`;
  const seen = new Set();
  for (const from of froms) {
    const rel = "./src/" + from.replace(/^\.\//, "");
    const probe = await esbuild.build({
      absWorkingDir: here, entryPoints: [rel], bundle: true, format: "esm", write: false, metafile: true,
      outdir: "probe", packages: "external", jsx: "automatic",
      external: [...Object.keys(globals), "/qov/hooks.js"], logLevel: "warning",
    });
    const names = Object.values(probe.metafile.outputs).flatMap((o) => o.exports).filter((n) => n !== "default" && !seen.has(n));
    names.forEach((n) => seen.add(n));
    if (names.length) entry += `lazyModule(components, ${JSON.stringify(names.map((n) => [n, n]))}, () => require(${JSON.stringify(rel)}));\n`;
  }
  return entry + "qovGlobal().components = components;\n";
}

// Each script: entry, and the import paths it bundles itself rather than takes from a global.
const scripts = [
  { out: "react.js", entry: "src/assets/react.ts", own: ["react", "react/jsx-runtime"] },
  { out: "react-dom.js", entry: "src/assets/react-dom.ts", own: ["react-dom", "react-dom/client"] },
  { out: "icons.js", stdin: await lazyIconsEntry(), own: ["lucide-react"] },
  { out: "components.js", stdin: await lazyComponentsEntry(), own: [] },
  { out: "client.js", entry: "src/assets/client.ts", own: [] },
  { out: "hooks.js", entry: "src/assets/hooks.ts", own: [] },
  { out: "html2canvas.js", entry: "src/assets/html2canvas.ts", own: [] },
  { out: "app-kit.js", stdin: appKitEntry, own: ["lucide-react"], plugins: [ownModulesPure] },
];

fs.rmSync(outDir, { recursive: true, force: true });
fs.mkdirSync(path.join(outDir, "files"), { recursive: true });

await Promise.all(
  scripts.map((s) =>
    esbuild.build({
      absWorkingDir: here,
      ...(s.stdin
        ? { stdin: { contents: s.stdin, resolveDir: here, sourcefile: s.out, loader: "ts" } }
        : { entryPoints: [s.entry] }),
      outfile: path.join(outDir, s.out),
      bundle: true,
      format: "iife",
      platform: "browser",
      target: "es2020",
      // Names are mangled after the CommonJS wrappers are rewritten (below), which needs
      // esbuild's own names for them.
      minifyWhitespace: true,
      minifySyntax: true,
      jsx: "automatic",
      define: { "process.env.NODE_ENV": '"production"' },
      legalComments: "none",
      logLevel: "warning",
      plugins: [...(s.plugins ?? []), sharedGlobals(s.own), eagerModuleBody],
    }),
  ),
);
// esbuild keeps the parentheses of a function expression, for V8's sake, when it minifies.
await Promise.all(
  scripts.map(async (s) => {
    const file = path.join(outDir, s.out);
    const code = eagerWrappers(s.out, await fs.promises.readFile(file, "utf8"));
    const min = await esbuild.transform(code, { loader: "js", minify: true, legalComments: "none", logLevel: "error" });
    if (code.includes(":(function(") && !min.code.includes(":(function(")) {
      console.error(`${s.out}: minifying dropped the parentheses of the CommonJS wrappers`);
      process.exit(1);
    }
    await fs.promises.writeFile(file, min.code);
  }),
);

// The style sheet: the fonts' face rules, then the Tailwind build of the design system.
const fontFaces = [];
for (const pkg of ["noto-sans", "noto-sans-mono"]) {
  const dir = path.join(here, "node_modules/@fontsource", pkg);
  // The per-weight sheets hold every subset with its unicode range.
  for (const f of fs.readdirSync(dir).filter((f) => /^\d00(-italic)?\.css$/.test(f)).sort()) {
    const [, weight, italic] = /^(\d00)(-italic)?/.exec(f);
    fontFaces.push({ weight: Number(weight), italic: !!italic, text: fs.readFileSync(path.join(dir, f), "utf8") });
  }
  for (const f of fs.readdirSync(path.join(dir, "files")))
    fs.copyFileSync(path.join(dir, "files", f), path.join(outDir, "files", f));
}
// Tailwind builds the design system from `input`; the result is minified already.
function tailwind(input) {
  const out = path.join(outDir, "tailwind.css");
  const tw = spawnSync(
    process.execPath,
    [path.join(here, "node_modules/@tailwindcss/cli/dist/index.mjs"), "--input", input, "--output", out, "--minify"],
    { cwd: here, stdio: ["ignore", "ignore", "pipe"], encoding: "utf8" },
  );
  if (tw.status !== 0) {
    console.error(tw.stderr);
    process.exit(1);
  }
  const css = fs.readFileSync(out, "utf8");
  fs.rmSync(out);
  return css;
}
// The face rules come as the packages write them, one sheet per weight, with comments;
// esbuild's CSS minifier takes those out.
const faceRules = async (keep) =>
  (await esbuild.transform(fontFaces.filter(keep).map((f) => f.text).join("\n"), { loader: "css", minify: true, logLevel: "warning" })).code;
const designSystem = path.join(here, "src/styles/design-system.css");
fs.writeFileSync(path.join(outDir, "design-system.css"), (await faceRules(() => true)) + tailwind(designSystem));
// The web app's own sheet: the same design system with only the classes the kit and the
// pages use, without the utilities listed for dashboards (a sixth of the size, and the
// browser parses and matches every rule of it on each load). The @source inline lines
// are the dashboards' list; the build stops if none is found, since the sheet would then
// be the whole one under another name.
// The input is written beside the outputs, so its relative paths are made absolute.
const dsText = fs.readFileSync(designSystem, "utf8");
const appText = dsText
  .replace(/^@source inline\(.*\);$/gm, "")
  .replace(/^@import "tailwindcss"/m, `@import ${JSON.stringify(path.join(here, "node_modules/tailwindcss/index.css"))}`)
  .replace(/^@source "\.\.\/([a-z]+)";$/gm, (_, dir) => `@source ${JSON.stringify(path.join(here, "src", dir))};`);
if (!/^@source inline\(/m.test(dsText) || /^@source "\./m.test(appText)) {
  console.error("design-system.css is not of the form app.css is made from (its @source lines)");
  process.exit(1);
}
const appInput = path.join(outDir, "app-sheet.input.css");
fs.writeFileSync(appInput, appText);
// Its face rules are those of the weights its rules name (Tailwind writes a
// --font-weight-* token for each weight class the app uses), and 400 and 700 for the
// browser's own styles (body text, <b>, <strong>), in every subset, so that text in any
// script still finds its face; italic at 400 only, for an <em> in running text. Blink
// sets up every face rule of a sheet at its first style pass, used or not: in Chromium
// here that pass over this sheet alone took 27 ms with the 207 faces of all nine weights
// and both styles, 15 ms with these 68.
const appRules = tailwind(appInput);
const appWeights = new Set([400, 700, ...[...appRules.matchAll(/--font-weight-[a-z]+:(\d+)/g)].map((m) => Number(m[1]))]);
if (appWeights.size < 3) {
  console.error("app.css names no font weight token of the form its face rules are chosen by");
  process.exit(1);
}
const appFaces = await faceRules((f) => appWeights.has(f.weight) && (!f.italic || f.weight === 400));
fs.writeFileSync(path.join(outDir, "app.css"), appFaces + appRules);
fs.rmSync(appInput);

for (const logo of fs.readdirSync(path.join(here, "logos")))
  fs.copyFileSync(path.join(here, "logos", logo), path.join(outDir, "files", logo));

// The web app's first view of its usual pages, rendered here as HTML so that a page is on
// screen as soon as its document and style sheet are: the gateway puts it into the root,
// and React hydrates it. What differs between projects and requests is a mark that the
// gateway replaces (the project directory; the dashboards' origin and a dashboard's
// name), which only ever stands in an attribute or a text. The render runs the app's own
// modules in Node, the kit taken from its sources as app-kit.js takes it.
const firstViewMarks = {
  project: "__QOV_PROJECT_DIR__",
  origin: "__QOV_FRAME_ORIGIN__",
  dashboard: "__QOV_DASHBOARD__",
};
// "/" shows the servers as "/servers/" does; its view is that one (checked below).
const firstViews = {
  servers: "/servers/",
  catalog: "/catalog",
  dashboards: "/dashboards/",
  efficiency: "/efficiency",
  dashboard: `/dashboards/${firstViewMarks.dashboard}/`,
};
{
  const ownPaths = {
    "/qov/components.js": path.join(here, "src/components.tsx"),
    "/qov/client.js": path.join(here, "src/lib/mcp-client.ts"),
    "/qov/hooks.js": path.join(here, "src/hooks/tool-data.tsx"),
  };
  const entry =
    `import { renderToString } from "react-dom/server";\n` +
    `import { App } from "./src/components/app/shell.tsx";\n` +
    `import { setServerContext } from "./src/lib/app-context.ts";\n` +
    `export function render(path, context) {\n` +
    `  setServerContext(context);\n` +
    `  return renderToString(<App at={{ path, search: "" }} />);\n` +
    `}\n`;
  const bundle = await esbuild.build({
    absWorkingDir: here,
    stdin: { contents: entry, resolveDir: here, sourcefile: "first-views.jsx", loader: "tsx" },
    write: false,
    bundle: true,
    format: "cjs",
    platform: "node",
    jsx: "automatic",
    define: { "process.env.NODE_ENV": '"production"' },
    logLevel: "warning",
    plugins: [
      {
        name: "qov-own-paths",
        setup(build) {
          build.onResolve({ filter: /^\/qov\/[a-z]+\.js$/ }, (args) =>
            ownPaths[args.path] ? { path: ownPaths[args.path] } : { errors: [{ text: `no source for ${args.path}` }] },
          );
        },
      },
    ],
  });
  const renderer = path.join(outDir, "first-views.cjs");
  fs.writeFileSync(renderer, bundle.outputFiles[0].text);
  const { render } = requireHere(renderer);
  fs.rmSync(renderer);
  fs.mkdirSync(path.join(outDir, "first-views"));
  const context = {
    project_dir: firstViewMarks.project,
    dashboard_url: "",
    dashboard_origin: firstViewMarks.origin,
  };
  for (const [name, at] of Object.entries(firstViews)) {
    // React names the images it renders as preloads ahead of the markup; in the root they
    // would be nodes React does not expect there, and the images are in the markup anyway.
    const html = render(at, context).replace(/^(<link rel="preload" as="image"[^>]*\/>)+/, "");
    // Only the marks may be left for the gateway, and only where an attribute or a text
    // takes them as they are; a script in the first view would run before React's.
    const unknown = html.match(/__QOV_[A-Z_]+__/g)?.filter((m) => !Object.values(firstViewMarks).includes(m));
    if (unknown?.length || /<script/i.test(html) || !html.startsWith("<")) {
      console.error(`the first view of ${at} is not of the form the gateway fills in`);
      process.exit(1);
    }
    fs.writeFileSync(path.join(outDir, "first-views", `${name}.html`), html);
  }
  if (render("/", context) !== render(firstViews.servers, context)) {
    console.error("the first view of / is not that of /servers/, which the gateway serves for it");
    process.exit(1);
  }
}

// The embedding: one symbol per file, then a table of (name, data, size, entity tag) that
// qov::ui::Asset searches. Names are sorted so that the lookup can bisect. The tag is
// the one the server gives any body (128 bits of its SHA-256, quoted), made here once
// so that no request digests a file.
const names = [];
for (const f of fs.readdirSync(outDir, { withFileTypes: true })) {
  if (f.isFile()) names.push(f.name);
  else for (const g of fs.readdirSync(path.join(outDir, f.name))) names.push(`${f.name}/${g}`);
}
names.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
let asm = "  .section .rodata\n";
names.forEach((n, i) => {
  const tag = createHash("sha256").update(fs.readFileSync(path.join(outDir, n))).digest("hex").slice(0, 32);
  asm += `qov_ui_name_${i}:\n  .asciz "${n}"\nqov_ui_etag_${i}:\n  .asciz "\\"${tag}\\""\n`;
  asm += `  .balign 16\nqov_ui_data_${i}:\n  .incbin "${path.join(outDir, n)}"\n  .byte 0\n`;
});
asm += "  .section .data.rel.ro\n  .balign 8\n  .globl qov_ui_assets\nqov_ui_assets:\n";
names.forEach((n, i) => {
  const size = fs.statSync(path.join(outDir, n)).size;
  asm += `  .quad qov_ui_name_${i}, qov_ui_data_${i}, ${size}, qov_ui_etag_${i}\n`;
});
asm += `  .section .rodata\n  .balign 8\n  .globl qov_ui_asset_count\nqov_ui_asset_count:\n  .quad ${names.length}\n`;

// The web sources the page renderer bundles at run time: everything below src/ but the
// asset entry points above and the tests, named "src/..." and sorted like the assets.
const sources = [];
(function walk(rel) {
  for (const f of fs.readdirSync(path.join(here, rel), { withFileTypes: true })) {
    const r = `${rel}/${f.name}`;
    if (f.isDirectory()) {
      if (r !== "src/assets") walk(r);
    } else if (!/\.test\.[^/]+$/.test(f.name)) sources.push(r);
  }
})("src");
sources.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
asm += "  .section .rodata\n";
sources.forEach((n, i) => {
  asm += `qov_ui_src_name_${i}:\n  .asciz "${n}"\n`;
  asm += `  .balign 16\nqov_ui_src_data_${i}:\n  .incbin "${path.join(here, n)}"\n  .byte 0\n`;
});
asm += "  .section .data.rel.ro\n  .balign 8\n  .globl qov_ui_sources\nqov_ui_sources:\n";
sources.forEach((n, i) => {
  const size = fs.statSync(path.join(here, n)).size;
  asm += `  .quad qov_ui_src_name_${i}, qov_ui_src_data_${i}, ${size}, 0\n`;
});
asm += `  .section .rodata\n  .balign 8\n  .globl qov_ui_source_count\nqov_ui_source_count:\n  .quad ${sources.length}\n`;
asm += "  .text\n";
const cpp =
  "// Generated by src/ui/web/build.mjs: the built browser assets.\n" +
  `__asm__(R"qovasm(\n${asm})qovasm");\n`;
fs.mkdirSync(path.dirname(asmFile), { recursive: true });
fs.writeFileSync(asmFile, cpp);
