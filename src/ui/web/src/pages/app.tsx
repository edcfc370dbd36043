// The web app: one document for every page address. The shell keeps the current path,
// switches surfaces without reloading, and polls the gateway's health for every page.
import { createRoot } from "react-dom/client";
import { BackendProvider, Toaster } from "/qov/components.js";
import { Blocks, Gauge, LayoutDashboard, Moon, Server, Sun } from "lucide-react";
import { useState } from "react";
import { Link, RouterProvider, useRouter } from "../lib/app-router.tsx";
import { HealthProvider, useHealth } from "../lib/app-health.tsx";
import { cx } from "../lib/app-data.tsx";
import { ServersPage } from "../components/app/servers.tsx";
import { SecretEntryPage } from "../components/app/secret-entry.tsx";
import { CatalogPage } from "../components/app/catalog.tsx";
import { EfficiencyPage } from "../components/app/efficiency.tsx";
import { DashboardsPage } from "../components/app/dashboards.tsx";
import { DashboardRoute } from "../components/app/dashboards.tsx";
import { installFavicon } from "../components/app/favicon.tsx";
import { NotFoundView } from "../components/app/not-found.tsx";

declare global {
  interface Window {
    __qov_context?: { project_dir: string; dashboard_url: string; dashboard_origin?: string };
  }
}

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

function ThemeToggle() {
  const [dark, setDark] = useState(() => document.documentElement.classList.contains("dark"));
  const flip = () => {
    const next = !dark;
    document.documentElement.classList.toggle("dark", next);
    document.documentElement.classList.toggle("light", !next);
    localStorage.setItem("qov-theme", next ? "dark" : "light");
    setDark(next);
  };
  return (
    <button type="button" onClick={flip} aria-label={dark ? "Use the light theme" : "Use the dark theme"}
      className="flex h-8 w-full items-center justify-center gap-2 rounded-md px-2 text-sm text-sidebar-foreground hover:bg-sidebar-accent lg:justify-start">
      {dark ? <Sun className="size-4 shrink-0" /> : <Moon className="size-4 shrink-0" />}
      <span className="sr-only lg:not-sr-only">{dark ? "Light theme" : "Dark theme"}</span>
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
  const project = window.__qov_context?.project_dir ?? "";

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

function App() {
  return (
    <BackendProvider>
      <RouterProvider>
        <HealthProvider>
          <Shell />
          {/* At the top, toasts never cover the add drawer's buttons or a form's actions. */}
          <Toaster position="top-center" richColors />
        </HealthProvider>
      </RouterProvider>
    </BackendProvider>
  );
}

installFavicon();
createRoot(document.getElementById("root")!).render(<App />);
