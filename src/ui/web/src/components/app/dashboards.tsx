// The dashboards gallery. The dashboard list comes from the dashboard routes; a gateway
// without them (or without dashboards) shows how to make one.
import { Button, Card, CardDescription, CardHeader, CardTitle, Empty, EmptyDescription, EmptyHeader, EmptyTitle } from "/qov/components.js";
import { ArrowLeft, LayoutDashboard } from "lucide-react";
import { useEffect } from "react";
import { useApi } from "../../lib/app-data.tsx";
import { qovContext } from "../../lib/app-context.ts";
import { Link, useRouter } from "../../lib/app-router.tsx";
import { ImportPanel } from "../import/import-panel.tsx";
import { DashboardView } from "./dashboard-view.tsx";
import { ErrorNote, PageHeader } from "./page-header.tsx";

interface DashboardInfo {
  name: string;
  title?: string;
  description?: string;
  has_thumbnail?: boolean;
}

type DashboardList = DashboardInfo[] | { dashboards?: DashboardInfo[] };

function itemsOf(data: DashboardList | undefined): DashboardInfo[] {
  return Array.isArray(data) ? data : (data?.dashboards ?? []);
}

// One dashboard's address: the dashboard under its title, or a not-found view when the
// project has no dashboard of that name (rather than a build failure of nothing). The
// frame starts loading while the list is read, since the dashboard's build and the kit
// its frame evaluates take far longer than the list; the title comes with the list.
export function DashboardRoute({ name }: { name: string }) {
  const list = useApi<DashboardList>("/api/dashboards");
  const { navigate } = useRouter();
  const info = itemsOf(list.data).find((d) => d.name === name);
  const title = info?.title || name;
  useEffect(() => {
    if (!info) return;
    const project = qovContext()?.project_dir.split("/").filter(Boolean).pop() ?? "";
    const before = document.title;
    document.title = `${title}${project ? ` · ${project}` : ""} — QOV`;
    return () => {
      document.title = before;
    };
  }, [info, title]);
  if (list.error) return <ErrorNote>Could not read the dashboards: {list.error}</ErrorNote>;
  if (!list.data) return <DashboardView name={name} title="" />;
  if (!info)
    return (
      <div className="flex flex-col gap-4" data-testid="dashboard-not-found">
        <Link to="/dashboards/" className="flex w-fit items-center gap-1 text-sm text-muted-foreground hover:text-foreground">
          <ArrowLeft className="size-4" /> Dashboards
        </Link>
        <Empty className="border">
          <EmptyHeader>
            <h1 className="break-all text-xl font-semibold">No dashboard named {name}</h1>
            <EmptyDescription>This project has no dashboard under that name. It may have been renamed or deleted.</EmptyDescription>
          </EmptyHeader>
          <Button onClick={() => navigate("/dashboards/")}>All dashboards</Button>
        </Empty>
      </div>
    );
  return <DashboardView name={name} title={title} />;
}

export function DashboardsPage() {
  const list = useApi<DashboardList>("/api/dashboards");
  const items = itemsOf(list.data);
  return (
    <div className="flex flex-col">
      <PageHeader title="Dashboards" description="Views over this project's servers, built with the UI builder." />
      <div className="mb-4">
        <ImportPanel onImported={list.reload} existing={items.map((d) => d.name)} />
      </div>
      {!list.data && !list.error && <p className="text-sm text-muted-foreground">Loading…</p>}
      {(list.error || (list.data && items.length === 0)) && (
        <Empty className="border" data-testid="dashboards-empty">
          <EmptyHeader>
            <EmptyTitle>No dashboards yet</EmptyTitle>
            <EmptyDescription>
              Ask the AI client to build one with the ui_builder server; it appears here once it is saved in this project.
            </EmptyDescription>
          </EmptyHeader>
        </Empty>
      )}
      {items.length > 0 && (
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3">
          {items.map((d) => (
            <a key={d.name} href={`/dashboards/${encodeURIComponent(d.name)}/`} data-testid="dashboard-card" data-name={d.name}
              className="rounded-xl focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring">
              <Card className="h-full overflow-hidden pt-0 transition-colors hover:border-primary/60">
                {/* The whole capture, scaled to fit: a thumbnail shows the dashboard, not a
                    corner of it. */}
                <div className="flex aspect-[16/10] w-full items-center justify-center border-b bg-muted">
                  {d.has_thumbnail ? (
                    <img
                      src={`/dashboards/${encodeURIComponent(d.name)}/thumbnail`}
                      alt=""
                      className="size-full object-contain"
                      data-testid="dashboard-thumbnail"
                    />
                  ) : (
                    <span className="flex flex-col items-center gap-1 text-xs text-muted-foreground" data-testid="dashboard-no-thumbnail">
                      <LayoutDashboard className="size-8" aria-hidden="true" />
                      No preview yet: open it once
                    </span>
                  )}
                </div>
                <CardHeader>
                  <CardTitle className="break-words text-base"><h2>{d.title || d.name}</h2></CardTitle>
                  {d.description && <CardDescription>{d.description}</CardDescription>}
                </CardHeader>
              </Card>
            </a>
          ))}
        </div>
      )}
    </div>
  );
}
