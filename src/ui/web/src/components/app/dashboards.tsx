// The dashboards gallery. The dashboard list comes from the dashboard routes; a gateway
// without them (or without dashboards) shows how to make one.
import { Card, CardDescription, CardHeader, CardTitle, Empty, EmptyDescription, EmptyHeader, EmptyTitle } from "/qov/components.js";
import { useApi } from "../../lib/app-data.tsx";
import { ImportPanel } from "../import/import-panel.tsx";
import { PageHeader } from "./page-header.tsx";

interface DashboardInfo {
  name: string;
  title?: string;
  description?: string;
  has_thumbnail?: boolean;
}

export function DashboardsPage() {
  const list = useApi<DashboardInfo[] | { dashboards?: DashboardInfo[] }>("/api/dashboards");
  const items = Array.isArray(list.data) ? list.data : (list.data?.dashboards ?? []);
  return (
    <div className="flex flex-col">
      <PageHeader title="Dashboards" description="Views over this project's servers, built with the UI builder." />
      <div className="mb-4">
        <ImportPanel onImported={list.reload} />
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
            <a key={d.name} href={`/dashboards/${encodeURIComponent(d.name)}/`}>
              <Card className="h-full overflow-hidden pt-0 transition-colors hover:border-primary/60">
                <div className="aspect-[16/10] w-full border-b bg-muted">
                  {d.has_thumbnail && (
                    <img
                      src={`/dashboards/${encodeURIComponent(d.name)}/thumbnail`}
                      alt=""
                      className="size-full object-cover object-top"
                      data-testid="dashboard-thumbnail"
                    />
                  )}
                </div>
                <CardHeader>
                  <CardTitle className="text-base">{d.title || d.name}</CardTitle>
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
