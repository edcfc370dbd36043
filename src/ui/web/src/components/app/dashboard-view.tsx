// One dashboard, built by the gateway on every visit. It is mounted in a shadow root so
// that its styles and the app's stay apart: the style sheet is loaded into the root
// first (a missing one is not fatal), then the script into the document, which leaves
// in window.__qov_dashboard either the component or the build's failure. After a
// successful render the view is captured as the gallery's thumbnail.
import { Component, createElement, useEffect, useRef, useState, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { Alert, AlertDescription, AlertTitle, Button } from "/qov/components.js";
import { ArrowLeft } from "lucide-react";
import { Link } from "../../lib/app-router.tsx";
import { errorText } from "../../lib/app-data.tsx";
import { ExportPanel } from "../export/export-panel.tsx";

interface Diagnostic {
  severity: string;
  file: string;
  line: number;
  column: number;
  message: string;
  lineText: string;
}

type Loaded =
  | { kind: "loading" }
  | { kind: "network"; message: string }
  | { kind: "build"; diagnostics: Diagnostic[] }
  | { kind: "runtime"; message: string }
  | { kind: "rendered" };

declare global {
  interface Window {
    __qov_dashboard?: { error?: boolean; diagnostics?: Diagnostic[]; default?: unknown };
  }
}

// How long a rendered dashboard gets to fetch its first data before it is captured.
const captureDelayMs = 1500;

class Boundary extends Component<{ onError: (e: unknown) => void; children?: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    this.props.onError(error);
  }
  render() {
    return this.state.failed ? null : this.props.children;
  }
}

function loadScript(src: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const s = document.createElement("script");
    s.src = src;
    s.async = true;
    s.onload = () => {
      s.remove();
      resolve();
    };
    s.onerror = () => {
      s.remove();
      reject(new Error(`could not load ${src}`));
    };
    document.head.appendChild(s);
  });
}

function loadStyle(root: ShadowRoot, href: string): Promise<void> {
  return new Promise((resolve) => {
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.href = href;
    link.onload = () => resolve();
    link.onerror = () => resolve();
    root.appendChild(link);
  });
}

type Html2Canvas = (el: HTMLElement, options?: Record<string, unknown>) => Promise<HTMLCanvasElement>;

async function html2canvas(): Promise<Html2Canvas> {
  const w = window as unknown as { __qov?: Record<string, unknown> };
  const g = (w.__qov ??= {});
  if (!g.html2canvas) await loadScript("/qov/html2canvas.js");
  if (typeof g.html2canvas !== "function") throw new Error("html2canvas did not load");
  return g.html2canvas as Html2Canvas;
}

// The capture library reads colours only in the older notations, while the kit's tokens
// are oklch(): in its copy of the page every such colour is rewritten as the rgba() the
// browser paints it with.
const colorProperties = [
  "color",
  "background-color",
  "background-image",
  "border-top-color",
  "border-right-color",
  "border-bottom-color",
  "border-left-color",
  "outline-color",
  "text-decoration-color",
  "caret-color",
  "fill",
  "stroke",
];

function legacyColors(doc: Document) {
  const canvas = doc.createElement("canvas");
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  if (!ctx) return;
  const known = new Map<string, string>();
  const toRgba = (color: string) => {
    let out = known.get(color);
    if (out === undefined) {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = "#000";
      ctx.fillStyle = color;
      ctx.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
      out = `rgba(${r}, ${g}, ${b}, ${Math.round((a / 255) * 1000) / 1000})`;
      known.set(color, out);
    }
    return out;
  };
  const view = doc.defaultView;
  if (!view) return;
  for (const el of Array.from(doc.querySelectorAll<HTMLElement>("*"))) {
    const style = view.getComputedStyle(el);
    // Shadows come out as grey slabs in the capture; a thumbnail is better without them.
    el.style.setProperty("box-shadow", "none", "important");
    for (const prop of colorProperties) {
      const value = style.getPropertyValue(prop);
      if (!value.includes("oklch(") && !value.includes("oklab(") && !value.includes("color-mix(")) continue;
      const fixed = value.replace(/(oklch|oklab|color-mix)\((?:[^()]|\([^()]*\))*\)/g, (m) => toRgba(m));
      el.style.setProperty(prop, fixed, "important");
    }
  }
}

async function storeThumbnail(name: string, host: HTMLElement) {
  const capture = await html2canvas();
  const canvas = await capture(host, { backgroundColor: null, logging: false, scale: 1, onclone: legacyColors });
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (!blob) return;
  await fetch(`/dashboards/${encodeURIComponent(name)}/thumbnail`, {
    method: "PUT",
    headers: { "X-QOV-Request": "1", "Content-Type": "image/png" },
    body: blob,
  });
}

function Diagnostics({ items }: { items: Diagnostic[] }) {
  return (
    <ul className="flex flex-col gap-3" data-testid="dashboard-diagnostics">
      {items.map((d, i) => (
        <li key={i} className="rounded-md border p-3 text-sm">
          <p>
            <span className={d.severity === "error" ? "font-medium text-destructive" : "font-medium"}>{d.severity}</span>
            {d.file && (
              <span className="ml-2 font-mono text-xs text-muted-foreground">
                {d.file}
                {d.line > 0 && `:${d.line}:${d.column}`}
              </span>
            )}
          </p>
          <p className="mt-1">{d.message}</p>
          {d.lineText && <pre className="mt-2 overflow-x-auto rounded bg-muted p-2 font-mono text-xs">{d.lineText}</pre>}
        </li>
      ))}
    </ul>
  );
}

export function DashboardView({ name, title }: { name: string; title?: string }) {
  const host = useRef<HTMLDivElement>(null);
  const [loaded, setLoaded] = useState<Loaded>({ kind: "loading" });
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    let stopped = false;
    let root: Root | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const shadow = el.shadowRoot ?? el.attachShadow({ mode: "open" });
    shadow.replaceChildren();
    setLoaded({ kind: "loading" });
    const base = `/api/dashboards/${encodeURIComponent(name)}`;
    const fresh = `t=${Date.now()}`;

    (async () => {
      // The kit's utility classes must reach inside the shadow root too.
      await loadStyle(shadow, "/qov/design-system.css");
      await loadStyle(shadow, `${base}/bundle.css?${fresh}`);
      if (stopped) return;
      delete window.__qov_dashboard;
      try {
        await loadScript(`${base}/bundle.js?${fresh}`);
      } catch (e) {
        if (!stopped) setLoaded({ kind: "network", message: errorText(e) });
        return;
      }
      if (stopped) return;
      const g = window.__qov_dashboard;
      delete window.__qov_dashboard;
      if (!g) return setLoaded({ kind: "network", message: "the dashboard script did not load" });
      if (g.error === true) return setLoaded({ kind: "build", diagnostics: g.diagnostics ?? [] });
      if (typeof g.default !== "function" && typeof g.default !== "object")
        return setLoaded({ kind: "runtime", message: "the dashboard has no default export" });
      const mount = document.createElement("div");
      mount.className = "qov-dashboard-root bg-background text-foreground";
      shadow.appendChild(mount);
      let failed = false;
      root = createRoot(mount);
      root.render(
        createElement(Boundary, {
          onError: (e: unknown) => {
            failed = true;
            if (!stopped) setLoaded({ kind: "runtime", message: errorText(e) });
          },
          children: createElement(g.default as never),
        }),
      );
      setLoaded({ kind: "rendered" });
      timer = setTimeout(() => {
        if (stopped || failed) return;
        // A missing thumbnail only leaves the gallery's placeholder.
        storeThumbnail(name, el).catch((e) => console.warn("storing the dashboard thumbnail failed:", errorText(e)));
      }, captureDelayMs);
    })();

    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      const r = root;
      // Unmounting during React's own render is refused; after it is fine.
      if (r) setTimeout(() => r.unmount(), 0);
    };
  }, [name, attempt]);

  return (
    <div className="flex flex-col gap-4" data-testid="dashboard-view" data-state={loaded.kind}>
      <div className="flex items-center gap-3">
        <Link to="/dashboards/" className="flex items-center gap-1 text-sm text-muted-foreground hover:text-foreground">
          <ArrowLeft className="size-4" /> Dashboards
        </Link>
        <h1 className="min-w-0 break-words text-lg font-semibold" data-testid="dashboard-title">{title ?? name}</h1>
      </div>
      <ExportPanel name={name} />
      {loaded.kind === "loading" && <p className="text-sm text-muted-foreground">Building the dashboard…</p>}
      {loaded.kind === "network" && (
        <Alert variant="destructive" data-testid="dashboard-network-error">
          <AlertTitle>The dashboard could not be loaded</AlertTitle>
          <AlertDescription>
            {loaded.message}
            <Button variant="outline" size="sm" className="mt-2" onClick={() => setAttempt((n) => n + 1)}>
              Try again
            </Button>
          </AlertDescription>
        </Alert>
      )}
      {loaded.kind === "build" && (
        <div className="flex flex-col gap-3" data-testid="dashboard-build-error">
          <Alert variant="destructive">
            <AlertTitle>The dashboard did not build</AlertTitle>
            <AlertDescription>Fix these problems in its sources, then reload this page.</AlertDescription>
          </Alert>
          <Diagnostics items={loaded.diagnostics} />
        </div>
      )}
      {loaded.kind === "runtime" && (
        <Alert variant="destructive" data-testid="dashboard-runtime-error">
          <AlertTitle>The dashboard failed while rendering</AlertTitle>
          <AlertDescription>{loaded.message}</AlertDescription>
        </Alert>
      )}
      <div ref={host} data-testid="dashboard-host" />
    </div>
  );
}
