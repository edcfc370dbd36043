// Generates the built-in component catalogue from the component kit's sources.
//
//   node gen_builtins.mjs WEB_DIR CPP_FILE
//
// One row for every exported name that begins with a capital letter (declarations and
// `export { a as B }` lists; types are not rows). A row's description and props come from
// the doc block that stands immediately before its export statement: its `@description`
// line and its `@props` lines, read the way file components are read. Every row of a file
// shares that file's whole text, which the program searches but never sends.
import fs from "node:fs";
import path from "node:path";

const [webArg, cppArg] = process.argv.slice(2);
if (!webArg || !cppArg) {
  console.error("usage: node gen_builtins.mjs WEB_DIR CPP_FILE");
  process.exit(2);
}

// The modules dashboards get from /qov/components.js as the documented kit. The web
// app's own building blocks (button groups, code blocks, empty states, input groups,
// items, key caps, motion, stat tiles) are exported too but are not part of the catalogue.
const files = [
  "src/components/ui/accordion.tsx", "src/components/ui/alert-dialog.tsx",
  "src/components/ui/alert.tsx", "src/components/ui/aspect-ratio.tsx",
  "src/components/ui/avatar.tsx", "src/components/ui/badge.tsx",
  "src/components/ui/breadcrumb.tsx", "src/components/ui/button.tsx",
  "src/components/ui/calendar.tsx", "src/components/ui/callout-card.tsx",
  "src/components/ui/card.tsx", "src/components/ui/carousel.tsx",
  "src/components/ui/chart.tsx", "src/components/ui/checkbox.tsx",
  "src/components/ui/collapsible.tsx", "src/components/ui/combobox-dropdown-menu.tsx",
  "src/components/ui/command.tsx", "src/components/ui/context-menu.tsx",
  "src/components/ui/data-list.tsx", "src/components/ui/dialog.tsx",
  "src/components/ui/divider.tsx", "src/components/ui/drawer.tsx",
  "src/components/ui/dropdown-menu.tsx", "src/components/ui/field.tsx",
  "src/components/ui/form.tsx", "src/components/ui/hover-card.tsx",
  "src/components/ui/input-otp.tsx", "src/components/ui/input.tsx",
  "src/components/ui/label.tsx", "src/components/ui/link.tsx",
  "src/components/ui/menubar.tsx", "src/components/ui/message-bar.tsx",
  "src/components/ui/multi-select.tsx", "src/components/ui/multi-step-dropdown.tsx",
  "src/components/ui/navigation-menu.tsx", "src/components/ui/pagination.tsx",
  "src/components/ui/persona.tsx", "src/components/ui/popover.tsx",
  "src/components/ui/progress.tsx", "src/components/ui/radio-group.tsx",
  "src/components/ui/readout.tsx", "src/components/ui/resizable.tsx",
  "src/components/ui/scroll-area.tsx", "src/components/ui/select.tsx",
  "src/components/ui/separator.tsx", "src/components/ui/sheet.tsx",
  "src/components/ui/sidebar.tsx", "src/components/ui/skeleton.tsx",
  "src/components/ui/slider.tsx", "src/components/ui/sonner.tsx",
  "src/components/ui/spinner.tsx", "src/components/ui/switch.tsx",
  "src/components/ui/table.tsx", "src/components/ui/tabs.tsx",
  "src/components/ui/textarea.tsx", "src/components/ui/toggle-group.tsx",
  "src/components/ui/toggle.tsx", "src/components/ui/tooltip.tsx",
  "src/components/ui/typography.tsx", "src/lib/backend-context.tsx",
  "src/lib/portal-context.tsx",
];

// The doc block that ends right before `offset` (white space between allowed), parsed
// line by line: "@description " sets the description (a later line wins), "@props " adds
// a prop when text follows.
function docBefore(text, offset) {
  const before = text.slice(0, offset).replace(/\s+$/, "");
  if (!before.endsWith("*/")) return { description: "", props: [] };
  const start = before.lastIndexOf("/**");
  if (start < 0) return { description: "", props: [] };
  let description = "";
  const props = [];
  for (let line of before.slice(start).split("\n")) {
    line = line.trim().replace(/^\/\*\*/, "").replace(/^\*/, "").replace(/^ \*/, "").trim();
    line = line.replace(/\s*\*\/$/, "");
    if (line.startsWith("@description ")) description = line.slice(13);
    else if (line.startsWith("@props ")) {
      const p = line.slice(7).trim();
      if (p) props.push(p);
    }
  }
  return { description, props };
}

const rows = [];
const texts = [];
for (const [index, rel] of files.entries()) {
  const text = fs.readFileSync(path.join(webArg, rel), "utf8");
  texts.push(text);
  const decl = /^export\s+(?:default\s+)?(?:const|let|var|function|class)\s+([A-Za-z_$][\w$]*)/gm;
  const list = /^export\s+\{([^}]*)\}/gm;
  for (const m of text.matchAll(decl)) {
    if (/^[A-Z]/.test(m[1])) rows.push({ name: m[1], file: index, ...docBefore(text, m.index) });
  }
  for (const m of text.matchAll(list)) {
    const doc = docBefore(text, m.index);
    for (let item of m[1].split(",")) {
      item = item.trim();
      if (!item || item.startsWith("type ")) continue;
      const name = item.split(/\s+as\s+/).pop().trim();
      if (/^[A-Z]/.test(name)) rows.push({ name, file: index, ...doc });
    }
  }
}
const byteOrder = (a, b) => Buffer.compare(Buffer.from(a.name), Buffer.from(b.name));
rows.sort(byteOrder);
for (let i = 1; i < rows.length; i++) {
  if (rows[i].name === rows[i - 1].name) {
    console.error(`component ${rows[i].name} is exported by ${files[rows[i - 1].file]} and ${files[rows[i].file]}`);
    process.exit(1);
  }
}

const delimiter = "qovkit";
const cstr = (s) => JSON.stringify(s).replace(/\?/g, "\\?");
let out = "// Generated by src/dashboard/gen_builtins.mjs from the component kit's sources.\n";
out += '#include "dashboard/builtins_data.h"\n\nnamespace qov::dashboard::builtins_data {\n\n';
texts.forEach((t, i) => {
  if (t.includes(`)${delimiter}"`)) {
    console.error(`${files[i]} holds the raw-string delimiter`);
    process.exit(1);
  }
  out += `static const char kText${i}[] = R"${delimiter}(${t})${delimiter}";\n`;
});
out += "\nconst KitFile kFiles[] = {\n";
texts.forEach((t, i) => {
  out += `    {${cstr(files[i])}, {kText${i}, sizeof(kText${i}) - 1}},\n`;
});
out += "};\nconst size_t kFileCount = sizeof(kFiles) / sizeof(kFiles[0]);\n\n";
rows.forEach((r, i) => {
  if (r.props.length) out += `static const char* const kProps${i}[] = {${r.props.map(cstr).join(", ")}};\n`;
});
out += "\nconst Row kRows[] = {\n";
rows.forEach((r, i) => {
  const props = r.props.length ? `kProps${i}, ${r.props.length}` : "nullptr, 0";
  out += `    {${cstr(r.name)}, ${cstr(r.description)}, ${props}, ${r.file}},\n`;
});
out += "};\nconst size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);\n\n}  // namespace qov::dashboard::builtins_data\n";
fs.mkdirSync(path.dirname(cppArg), { recursive: true });
const old = fs.existsSync(cppArg) ? fs.readFileSync(cppArg, "utf8") : "";
if (old !== out) fs.writeFileSync(cppArg, out);
