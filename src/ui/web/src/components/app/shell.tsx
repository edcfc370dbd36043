// The web app's shell: one document for every page address. It keeps the current path,
// switches surfaces without reloading, and polls the gateway's health for every page.
// Its first view is also rendered to HTML when the web app is built, so that a page is on
// screen before its scripts have run: that first render reads nothing of the browser.
import { BackendProvider, Toaster } from "/qov/components.js";
import { Blocks, Gauge, LayoutDashboard, Moon, Server, Sun } from "lucide-react";
import { useEffect, useSyncExternalStore } from "react";
import { Link, RouterProvider, useRouter } from "../../lib/app-router.tsx";
import { HealthProvider, useHealth } from "../../lib/app-health.tsx";
import { cx } from "../../lib/app-data.tsx";
import { qovContext } from "../../lib/app-context.ts";
import { ServersPage } from "./servers.tsx";
import { SecretEntryPage } from "./secret-entry.tsx";
import { CatalogPage } from "./catalog.tsx";
import { EfficiencyPage } from "./efficiency.tsx";
import { DashboardsPage } from "./dashboards.tsx";
import { DashboardRoute } from "./dashboards.tsx";
import { NotFoundView } from "./not-found.tsx";

type Surface = "servers" | "secrets" | "catalog" | "dashboards" | "efficiency" | "none";

function surfaceOf(path: string): Surface {
  if (path === "/" || path === "/add" || path === "/servers" || path.startsWith("/servers/")) {
    const parts = path.split("/").filter(Boolean);
    if (parts[0] === "servers" && parts.length === 3 && parts[2] === "secrets") return "secrets";
    if (parts[0] === "servers" && parts.length > 3) return "none";
    return "servers";
  }
  if (path === "/catalog" || path.startsWith("/catalog/")) return "catalog";
  if (path === "/dashboards" || path.startsWith("/dashboards/")) return "dashboards";
  if (path === "/efficiency") return "efficiency";
  return "none";
}

// The dashboard a /dashboards/{name}/ address shows; null for the gallery itself.
function dashboardName(path: string): string | null {
  const parts = path.split("/").filter(Boolean);
  if (parts[0] !== "dashboards" || parts.length < 2) return null;
  return decodeURIComponent(parts[1]);
}

const nav: Array<{ to: string; label: string; surface: Surface; icon: typeof Server }> = [
  { to: "/servers/", label: "Servers", surface: "servers", icon: Server },
  { to: "/catalog", label: "Catalog", surface: "catalog", icon: Blocks },
  { to: "/dashboards/", label: "Dashboards", surface: "dashboards", icon: LayoutDashboard },
  { to: "/efficiency", label: "Efficiency", surface: "efficiency", icon: Gauge },
];

// The theme is the document's class, set before any script from what the user chose. A
// page rendered ahead of time cannot know it, so hydration starts from the light one and
// React renders the toggle again at once if the document is dark.
const themeStore = {
  subscribe(changed: () => void) {
    const watch = new MutationObserver(changed);
    watch.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
    return () => watch.disconnect();
  },
  dark: () => document.documentElement.classList.contains("dark"),
  beforeHydration: () => false,
};

function ThemeToggle() {
  const dark = useSyncExternalStore(themeStore.subscribe, themeStore.dark, themeStore.beforeHydration);
  const flip = () => {
    const next = !dark;
    document.documentElement.classList.toggle("dark", next);
    document.documentElement.classList.toggle("light", !next);
    // Kept for the next page where the browser keeps site data; the flip holds anyway.
    try {
      localStorage.setItem("qov-theme", next ? "dark" : "light");
    } catch {}
  };
  return (
    <button type="button" onClick={flip} aria-label={dark ? "Use the light theme" : "Use the dark theme"}
      className="flex h-8 w-full items-center justify-center gap-2 rounded-md px-2 text-sm text-sidebar-foreground hover:bg-sidebar-accent lg:justify-start">
      {/* What shows follows the document's class, so a page rendered ahead of time shows
          the right one before React has read the theme. */}
      <Sun className="hidden size-4 shrink-0 dark:block" />
      <Moon className="size-4 shrink-0 dark:hidden" />
      <span className="sr-only dark:hidden lg:not-sr-only">Dark theme</span>
      <span className="sr-only hidden dark:inline lg:not-sr-only">Light theme</span>
    </button>
  );
}

function HealthDot() {
  const { overview, stale } = useHealth();
  if (stale)
    return <span className="rounded bg-warning px-2 py-0.5 text-xs text-warning-foreground" data-testid="health-stale-dot">gateway not answering</span>;
  if (!overview) return null;
  const states = Object.values(overview.servers);
  const running = states.filter((s) => s.state === "running").length;
  return <span className="text-xs text-muted-foreground">{running} of {states.length} servers running</span>;
}

function Shell() {
  const { path } = useRouter();
  const surface = surfaceOf(path);
  const project = qovContext()?.project_dir ?? "";

  if (surface === "secrets") {
    const alias = decodeURIComponent(path.split("/").filter(Boolean)[1]);
    return <SecretEntryPage alias={alias} />;
  }

  return (
    <div className="flex min-h-screen bg-background text-foreground">
      {/* On a narrow window the sidebar keeps only its icons; the labels stay for
          screen readers. */}
      <aside className="sticky top-0 flex h-screen w-14 shrink-0 flex-col border-r border-sidebar-border bg-sidebar text-sidebar-foreground lg:w-60">
        <div className="hidden px-5 pb-4 pt-5 lg:block">
          <img src="/qov/files/logo-qov-reg.svg" alt="QOV" className="h-7 dark:hidden" />
          <img src="/qov/files/logo-qov-rev.svg" alt="QOV" className="hidden h-7 dark:block" />
        </div>
        <nav className="flex flex-1 flex-col gap-1 px-2 pt-4 lg:px-3 lg:pt-0" aria-label="Sections">
          {nav.map((n) => (
            <Link key={n.to} to={n.to} aria-current={surface === n.surface ? "page" : undefined} title={n.label}
              className={cx("flex h-9 items-center justify-center gap-2 rounded-md px-2 text-sm hover:bg-sidebar-accent lg:justify-start",
                surface === n.surface && "bg-sidebar-accent font-medium text-sidebar-accent-foreground")}>
              <n.icon className="size-4 shrink-0" /> <span className="sr-only lg:not-sr-only">{n.label}</span>
            </Link>
          ))}
        </nav>
        <div className="flex flex-col gap-2 border-t border-sidebar-border px-2 py-3 lg:px-3">
          <ThemeToggle />
          <p className="hidden truncate px-2 font-mono text-xs text-muted-foreground lg:block" title={project}>{project}</p>
        </div>
      </aside>
      <div className="flex min-w-0 flex-1 flex-col">
        <header className="flex h-12 items-center justify-end border-b px-4 lg:px-8">
          <HealthDot />
        </header>
        <main className="mx-auto w-full min-w-0 max-w-7xl flex-1 px-4 py-6 lg:px-8">
          {surface === "servers" && <ServersPage path={path} />}
          {surface === "catalog" && <CatalogPage path={path} />}
          {surface === "dashboards" && (dashboardName(path) === null ? <DashboardsPage /> : <DashboardRoute name={dashboardName(path)!} />)}
          {surface === "efficiency" && <EfficiencyPage />}
          {surface === "none" && <NotFoundView />}
        </main>
      </div>
    </div>
  );
}

// `at` is the address to render when there is no browser; `onMounted` runs once the
// whole first view is in the document, after every page's own effects.
export function App({ at, onMounted }: { at?: { path: string; search: string }; onMounted?: () => void }) {
  useEffect(() => onMounted?.(), [onMounted]);
  return (
    <BackendProvider>
      <RouterProvider at={at}>
        <HealthProvider>
          <Shell />
          {/* At the top, toasts never cover the add drawer's buttons or a form's actions. */}
          <Toaster position="top-center" richColors />
        </HealthProvider>
      </RouterProvider>
    </BackendProvider>
  );
}

