// The page a dashboard runs in, on the dashboards' own origin: the web app shows it in a
// frame. It loads the dashboard's style sheet and script, which leaves in
// window.__qov_dashboard either the component or the build's failure, renders the
// component, and tells the app how it went, how tall it is and, after a successful
// render, what it looks like (the gallery's thumbnail, stored by the app).
import { Component, createElement, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { type AppMessage, type Diagnostic, type FrameMessage } from "../lib/dashboard-frame.ts";

declare global {
  interface Window {
    __qov_frame?: { name: string; app_origins: string[] };
    __qov_dashboard?: { error?: boolean; diagnostics?: Diagnostic[]; default?: unknown };
  }
}

// How long a rendered dashboard gets to fetch its first data before it is captured.
const captureDelayMs = 1500;

const context = window.__qov_frame ?? { name: "", app_origins: [] };
const name = context.name;

type Outgoing = FrameMessage extends infer M ? (M extends unknown ? Omit<M, "qov" | "name"> : never) : never;

// The origin of the page this one is framed by, when it is one of the app's: the
// browser names it (or the referrer does, where it does not), and it delivers a message
// only to a parent of the origin given, so nothing goes to any other framing page.
function parentOrigin(): string | null {
  if (window.parent === window) return null;
  const ancestors = (window.location as Location & { ancestorOrigins?: DOMStringList }).ancestorOrigins;
  let origin: string | null = null;
  if (ancestors && ancestors.length > 0) {
    origin = ancestors[0];
  } else {
    try {
      origin = new URL(document.referrer).origin;
    } catch {
      origin = null;
    }
  }
  return origin && context.app_origins.includes(origin) ? origin : null;
}

const appOrigin = parentOrigin();

function post(message: Outgoing) {
  if (!appOrigin) return;
  window.parent.postMessage({ qov: "dashboard-frame", name, ...message }, appOrigin);
}

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

window.addEventListener("message", (e: MessageEvent) => {
  if (!appOrigin || e.source !== window.parent || e.origin !== appOrigin) return;
  const m = e.data as AppMessage | undefined;
  if (!m || m.qov !== "dashboard-app") return;
  if (m.kind === "theme") {
    const dark = m.theme === "dark";
    document.documentElement.classList.toggle("dark", dark);
    document.documentElement.classList.toggle("light", !dark);
  }
});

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

function loadStyle(href: string): Promise<void> {
  return new Promise((resolve) => {
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.href = href;
    link.onload = () => resolve();
    link.onerror = () => resolve();
    document.head.appendChild(link);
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

async function capture(mount: HTMLElement) {
  const shot = await html2canvas();
  const canvas = await shot(mount, { backgroundColor: null, logging: false, scale: 1, onclone: legacyColors });
  const png = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (png) post({ kind: "thumbnail", png });
}

// The frame is as tall as what the dashboard renders.
function reportHeight(el: HTMLElement) {
  let last = -1;
  const report = () => {
    const height = Math.ceil(el.getBoundingClientRect().height);
    if (height === last) return;
    last = height;
    post({ kind: "height", height });
  };
  new ResizeObserver(report).observe(el);
  report();
}

async function main() {
  post({ kind: "state", state: "loading" });
  const base = `/api/dashboards/${encodeURIComponent(name)}`;
  // The bundles are answered "no-cache" with a tag of their content, so the browser asks
  // every time and an edited dashboard shows, while an unchanged one costs a 304.
  await loadStyle(`${base}/bundle.css`);
  delete window.__qov_dashboard;
  try {
    await loadScript(`${base}/bundle.js`);
  } catch (e) {
    return post({ kind: "state", state: "network", message: errorText(e) });
  }
  const g = window.__qov_dashboard;
  delete window.__qov_dashboard;
  if (!g) return post({ kind: "state", state: "network", message: "the dashboard script did not load" });
  if (g.error === true) return post({ kind: "state", state: "build", diagnostics: g.diagnostics ?? [] });
  if (typeof g.default !== "function" && typeof g.default !== "object")
    return post({ kind: "state", state: "runtime", message: "the dashboard has no default export" });
  const mount = document.createElement("div");
  mount.className = "qov-dashboard-root bg-background text-foreground";
  (document.getElementById("root") ?? document.body).appendChild(mount);
  let failed = false;
  createRoot(mount).render(
    createElement(Boundary, {
      onError: (e: unknown) => {
        failed = true;
        post({ kind: "state", state: "runtime", message: errorText(e) });
      },
      children: createElement(g.default as never),
    }),
  );
  post({ kind: "state", state: "rendered" });
  reportHeight(mount);
  setTimeout(() => {
    if (failed) return;
    // A missing thumbnail only leaves the gallery's placeholder.
    capture(mount).catch((e) => console.warn("capturing the dashboard thumbnail failed:", errorText(e)));
  }, captureDelayMs);
}

main();
