// One dashboard, built by the gateway on every visit. Its code runs in a frame from the
// dashboards' own origin, so that it reaches the dashboard endpoint and nothing of the
// web app: the frame's page loads the bundle, renders it and reports back through
// postMessage how the build went (shown here), how tall it is and, once rendered, a
// capture of itself, which is stored here as the gallery's thumbnail. A message is taken
// only from this view's frame at the dashboards' origin.
import { useEffect, useRef, useState } from "react";
import { Alert, AlertDescription, AlertTitle, Button } from "/qov/components.js";
import { ArrowLeft } from "lucide-react";
import { Link, useRouter } from "../../lib/app-router.tsx";
import { errorText } from "../../lib/app-data.tsx";
import { inBrowser, qovContext } from "../../lib/app-context.ts";
import { loadedEarly, takeEarlyMessages } from "../../lib/early-events.ts";
import {
  isDashboardName,
  maxFrameHeight,
  maxThumbnailBytes,
  type AppMessage,
  type Diagnostic,
  type FrameMessage,
} from "../../lib/dashboard-frame.ts";
import { ExportPanel } from "../export/export-panel.tsx";

type Loaded =
  | { kind: "loading" }
  | { kind: "network"; message: string }
  | { kind: "build"; diagnostics: Diagnostic[] }
  | { kind: "runtime"; message: string }
  | { kind: "rendered" };

// How long a frame that has loaded gets to say anything before it counts as not loaded.
const silenceMs = 3000;

// The dashboards' origin under the loopback name this page was opened with (a browser
// keeps localhost and 127.0.0.1 apart), or localhost; null when the gateway named none.
// Rendered ahead of time, the origin is the mark the gateway puts its own in place of.
function frameOrigin(): string | null {
  const given = qovContext()?.dashboard_origin;
  if (!given) return null;
  if (!inBrowser()) return given;
  let port: string;
  try {
    port = new URL(given).port;
  } catch {
    return null;
  }
  const host = window.location.hostname === "127.0.0.1" ? "127.0.0.1" : "localhost";
  return `http://${host}:${port}`;
}

async function storeThumbnail(name: string, png: Blob) {
  await fetch(`/dashboards/${encodeURIComponent(name)}/thumbnail`, {
    method: "PUT",
    headers: { "X-QOV-Request": "1", "Content-Type": "image/png" },
    body: png,
  });
}

function currentTheme(): "dark" | "light" {
  return document.documentElement.classList.contains("dark") ? "dark" : "light";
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
  const frame = useRef<HTMLIFrameElement>(null);
  const [loaded, setLoaded] = useState<Loaded>({ kind: "loading" });
  const [attempt, setAttempt] = useState(0);
  const [height, setHeight] = useState(0);
  const { navigate } = useRouter();
  const origin = frameOrigin();
  const heard = useRef(false);

  useEffect(() => {
    setLoaded({ kind: "loading" });
    setHeight(0);
    heard.current = false;
    if (!origin) {
      setLoaded({ kind: "network", message: "the gateway named no origin for dashboards" });
      return;
    }
    let rendered = false;
    let stored = false;
    const sendTheme = () => {
      const message: AppMessage = { qov: "dashboard-app", kind: "theme", theme: currentTheme() };
      frame.current?.contentWindow?.postMessage(message, origin);
    };
    const onMessage = (e: MessageEvent) => {
      const win = frame.current?.contentWindow;
      if (!win || e.source !== win || e.origin !== origin) return;
      const m = e.data as FrameMessage | undefined;
      if (!m || typeof m !== "object" || m.qov !== "dashboard-frame") return;
      heard.current = true;
      if (m.name !== name) {
        // The dashboard opened another one: its page, with its own header, is the app's.
        if (isDashboardName(m.name)) navigate(`/dashboards/${encodeURIComponent(m.name)}/`);
        return;
      }
      switch (m.kind) {
        case "state":
          if (m.state === "loading") {
            sendTheme();
            setLoaded({ kind: "loading" });
          } else if (m.state === "network") {
            setLoaded({ kind: "network", message: String(m.message) });
          } else if (m.state === "build") {
            setLoaded({ kind: "build", diagnostics: Array.isArray(m.diagnostics) ? m.diagnostics : [] });
          } else if (m.state === "runtime") {
            rendered = false;
            setLoaded({ kind: "runtime", message: String(m.message) });
          } else if (m.state === "rendered") {
            rendered = true;
            setLoaded({ kind: "rendered" });
          }
          break;
        case "height":
          if (typeof m.height === "number" && Number.isFinite(m.height))
            setHeight(Math.min(Math.max(0, Math.ceil(m.height)), maxFrameHeight));
          break;
        case "thumbnail":
          if (!rendered || stored || !(m.png instanceof Blob) || m.png.type !== "image/png") break;
          if (m.png.size === 0 || m.png.size > maxThumbnailBytes) break;
          stored = true;
          // A missing thumbnail only leaves the gallery's placeholder.
          storeThumbnail(name, m.png).catch((err) =>
            console.warn("storing the dashboard thumbnail failed:", errorText(err)),
          );
          break;
      }
    };
    window.addEventListener("message", onMessage);
    // A frame that came with the page's HTML may have loaded and spoken already.
    const win = frame.current?.contentWindow;
    if (win) for (const e of takeEarlyMessages(win)) onMessage(e);
    if (frame.current && loadedEarly(frame.current)) onFrameLoad();
    const themes = new MutationObserver(sendTheme);
    themes.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
    return () => {
      window.removeEventListener("message", onMessage);
      themes.disconnect();
    };
  }, [name, attempt, origin, navigate]);

  const onFrameLoad = () => {
    setTimeout(() => {
      if (!heard.current)
        setLoaded((l) => (l.kind === "loading" ? { kind: "network", message: "the dashboard page did not load" } : l));
    }, silenceMs);
  };

  const framed = loaded.kind === "loading" || loaded.kind === "rendered";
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
      <div data-testid="dashboard-host" hidden={!framed}>
        {origin && (
          <iframe
            key={`${name}/${attempt}`}
            ref={frame}
            src={`${origin}/dashboards/${encodeURIComponent(name)}/`}
            title={`Dashboard ${name}`}
            // Scripts and forms, in the frame's own origin (its fetches go to the dashboard
            // endpoint there); no popups, no navigation of this page.
            sandbox="allow-scripts allow-forms allow-same-origin"
            data-testid="dashboard-frame"
            className="block w-full border-0"
            style={{ height: Math.max(height, 120) }}
            onLoad={onFrameLoad}
          />
        )}
      </div>
    </div>
  );
}
