// The catalog surface: a search grid over the registries, their status and a refresh,
// and the side panel of one entry (/catalog/{source}) from which a server is added.
import { useEffect, useRef, useState } from "react";
import {
  Badge,
  Button,
  Card,
  CardDescription,
  CardHeader,
  CardTitle,
  Empty,
  EmptyDescription,
  EmptyHeader,
  EmptyTitle,
  Input,
  Label,
  Sheet,
  SheetContent,
  SheetDescription,
  SheetHeader,
  SheetTitle,
  toast,
  useBackend,
} from "/qov/components.js";
import { RefreshCw, Search } from "lucide-react";
import { Link, useRouter } from "../../lib/app-router.tsx";
import { useHealth } from "../../lib/app-health.tsx";
import { errorText, formatTime, useApi } from "../../lib/app-data.tsx";
import { ErrorNote, PageHeader } from "./page-header.tsx";

interface SettingsField {
  name: string;
  kind: string;
  description?: string;
  required?: boolean;
  secret?: boolean;
  configurable?: boolean;
  default?: string;
  placeholder?: string;
}

interface SearchResult {
  source: string;
  title: string;
  description: string;
  registry_url: string;
  status: string;
  compatible: boolean;
  version?: string;
  min_version?: string;
}

interface SearchAnswer {
  results: SearchResult[];
  has_more: boolean;
  registries: string[];
  last_refreshed?: string;
}

interface RegistryStatus {
  url: string;
  builtin: boolean;
  reachable: boolean | null;
  serving_stale: boolean;
  last_error: string | null;
  last_successful_fetch?: string;
}

interface EntryAnswer {
  source: string;
  version: string;
  title: string;
  description: string;
  registry_url: string;
  status: string;
  resolved_package?: { type: string; identifier: string };
  instances?: Array<{ alias: string }>;
  warnings?: string[];
  settings_schema?: SettingsField[];
  min_version?: string;
}

const kPage = 24;

function sourcePath(source: string): string {
  return source.split("/").map(encodeURIComponent).join("/");
}

export function CatalogPage({ path }: { path: string }) {
  const source = path.startsWith("/catalog/") ? decodeURIComponent(path.slice("/catalog/".length)) : "";
  const [query, setQuery] = useState("");
  const [debounced, setDebounced] = useState("");
  const [limit, setLimit] = useState(kPage);
  useEffect(() => {
    const t = setTimeout(() => setDebounced(query.trim()), 250);
    return () => clearTimeout(t);
  }, [query]);
  useEffect(() => setLimit(kPage), [debounced]);

  const search = useApi<SearchAnswer>(`/api/catalog?q=${encodeURIComponent(debounced)}&limit=${limit}`);
  const status = useApi<{ registries: RegistryStatus[] }>("/api/catalog/status");

  return (
    <div className="flex flex-col">
      <PageHeader
        title="Catalog"
        description="MCP servers the configured registries list. Pick one to add it to this project."
        actions={<RefreshButton onDone={() => { status.reload(); search.reload(); }} />}
      />
      <RegistryStrip status={status.data?.registries} error={status.error} lastRefreshed={search.data?.last_refreshed} />
      <div className="relative mb-5 max-w-xl">
        <Search className="pointer-events-none absolute left-3 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" />
        <Input className="pl-9" placeholder="Search servers by name or description" value={query} aria-label="Search the catalog"
          data-testid="catalog-search" onChange={(e: any) => setQuery(e.target.value)} />
      </div>
      {search.error && <ErrorNote>{search.error}</ErrorNote>}
      {!search.data && !search.error && <p className="text-sm text-muted-foreground">Searching…</p>}
      {search.data && search.data.results.length === 0 && (
        <Empty className="border">
          <EmptyHeader>
            <EmptyTitle>{debounced ? "Nothing matches" : "The catalog is empty"}</EmptyTitle>
            <EmptyDescription>
              {debounced ? `No server matches "${debounced}".` : "No registry has listed a server yet. Refresh, or check the registries above."}
            </EmptyDescription>
          </EmptyHeader>
        </Empty>
      )}
      {search.data && search.data.results.length > 0 && (
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3" data-testid="catalog-results">
          {search.data.results.map((r) => (
            <Link key={r.registry_url + r.source} to={`/catalog/${sourcePath(r.source)}`} data-testid="catalog-card" data-source={r.source}
              className="rounded-xl focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring">
              <Card className="h-full transition-colors hover:border-primary/60 hover:bg-accent/40">
                <CardHeader className="gap-2">
                  <div className="flex items-start justify-between gap-2">
                    <CardTitle className="text-base">{r.title || r.source}</CardTitle>
                    {r.version && <Badge variant="outline" className="shrink-0 font-mono">{r.version}</Badge>}
                  </div>
                  <p className="truncate font-mono text-xs text-muted-foreground">{r.source}</p>
                  <CardDescription className="line-clamp-3">{r.description || "No description."}</CardDescription>
                  <div className="flex flex-wrap gap-1.5">
                    {!r.compatible && <Badge variant="warning">cannot run here</Badge>}
                    {r.min_version && <Badge variant="outline">needs QOV {r.min_version}</Badge>}
                    {r.status && r.status !== "active" && <Badge variant="secondary">{r.status}</Badge>}
                  </div>
                </CardHeader>
              </Card>
            </Link>
          ))}
        </div>
      )}
      {search.data?.has_more && (
        <Button variant="outline" className="mt-4 self-center" onClick={() => setLimit((l) => l + kPage)}>
          Show more
        </Button>
      )}
      <EntryPanel source={source} />
    </div>
  );
}

function RefreshButton({ onDone }: { onDone: () => void }) {
  const backend = useBackend();
  const [busy, setBusy] = useState(false);
  const refresh = async () => {
    setBusy(true);
    try {
      const answer = await backend.request<{ failed?: string[] } | undefined>("/api/catalog/refresh", { method: "POST" });
      if (answer?.failed?.length) toast.warning(`Refreshed; unreachable: ${answer.failed.join(", ")}`);
      else toast.success("Catalog refreshed");
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy(false);
      onDone();
    }
  };
  return (
    <Button variant="outline" onClick={refresh} disabled={busy} data-testid="catalog-refresh">
      <RefreshCw className={busy ? "animate-spin" : undefined} /> {busy ? "Refreshing…" : "Refresh"}
    </Button>
  );
}

function RegistryStrip({ status, error, lastRefreshed }: { status?: RegistryStatus[]; error: string | null; lastRefreshed?: string }) {
  if (error) return <div className="mb-5"><ErrorNote>Registry status: {error}</ErrorNote></div>;
  if (!status) return null;
  return (
    <div className="mb-5 flex flex-col gap-2 rounded-lg border bg-card px-4 py-3 text-sm" data-testid="registry-status">
      <div className="flex items-center justify-between text-muted-foreground">
        <span className="font-medium text-foreground">Registries</span>
        {lastRefreshed && <span className="text-xs">Last refreshed {formatTime(lastRefreshed)}</span>}
      </div>
      {status.length === 0 && <span className="text-muted-foreground">No registry is configured.</span>}
      {status.map((r) => (
        <div key={r.url} className="flex flex-wrap items-center gap-2">
          <span className="font-mono text-xs">{r.url}</span>
          {r.builtin && <Badge variant="outline">built-in</Badge>}
          {r.reachable === null ? (
            <Badge variant="secondary">not fetched yet</Badge>
          ) : r.reachable ? (
            <Badge variant="success">reachable</Badge>
          ) : (
            <Badge variant="destructive">unreachable</Badge>
          )}
          {r.serving_stale && <Badge variant="warning">serving an older copy</Badge>}
          {r.last_successful_fetch && <span className="text-xs text-muted-foreground">fetched {formatTime(r.last_successful_fetch)}</span>}
          {r.last_error && <span className="text-xs text-destructive">{r.last_error}</span>}
        </div>
      ))}
    </div>
  );
}

function defaultAlias(source: string): string {
  const last = source.split("/").pop() ?? source;
  return last.toLowerCase().replace(/[^a-z0-9_-]+/g, "-").replace(/^-+|-+$/g, "") || "server";
}

function EntryPanel({ source }: { source: string }) {
  const { navigate } = useRouter();
  const entry = useApi<EntryAnswer>(source ? `/api/catalog/${sourcePath(source)}` : null);
  const e = entry.data && entry.data.source === source ? entry.data : undefined;
  return (
    <Sheet open={source !== ""} onOpenChange={(o: boolean) => !o && navigate("/catalog")}>
      <SheetContent side="right" className="w-[32rem] max-w-full overflow-y-auto sm:max-w-lg" data-testid="catalog-entry">
        <SheetHeader className="border-b p-6">
          <SheetTitle>{e?.title || source}</SheetTitle>
          <SheetDescription className="font-mono text-xs">{source}</SheetDescription>
        </SheetHeader>
        <div className="flex flex-col gap-5 px-6 pb-6">
          {entry.error && <ErrorNote>{entry.error}</ErrorNote>}
          {!e && !entry.error && <p className="text-sm text-muted-foreground">Loading…</p>}
          {e && (
            <>
              <p className="text-sm">{e.description || "No description."}</p>
              <dl className="grid grid-cols-[8rem_minmax(0,1fr)] gap-x-3 gap-y-2 text-sm">
                <dt className="text-muted-foreground">Version</dt>
                <dd className="font-mono text-xs">{e.version}</dd>
                <dt className="text-muted-foreground">Registry</dt>
                <dd className="break-all font-mono text-xs">{e.registry_url}</dd>
                {e.resolved_package && (
                  <>
                    <dt className="text-muted-foreground">Runs</dt>
                    <dd className="break-all font-mono text-xs">{e.resolved_package.type}: {e.resolved_package.identifier}</dd>
                  </>
                )}
                {e.min_version && (
                  <>
                    <dt className="text-muted-foreground">Needs</dt>
                    <dd>QOV {e.min_version} or newer</dd>
                  </>
                )}
              </dl>
              {e.warnings && e.warnings.length > 0 && (
                <ul className="flex flex-col gap-1 rounded-md border border-warning/50 bg-warning/15 px-3 py-2 text-sm">
                  {e.warnings.map((w) => <li key={w}>{w}</li>)}
                </ul>
              )}
              {e.instances && e.instances.length > 0 && (
                <div className="text-sm">
                  <span className="text-muted-foreground">Already configured as </span>
                  {e.instances.map((i, n) => (
                    <span key={i.alias}>
                      {n > 0 && ", "}
                      <Link to={`/servers/${encodeURIComponent(i.alias)}/activity`} className="font-medium text-primary hover:underline">{i.alias}</Link>
                    </span>
                  ))}
                </div>
              )}
              <AddFromCatalog entry={e} />
            </>
          )}
        </div>
      </SheetContent>
    </Sheet>
  );
}

function AddFromCatalog({ entry }: { entry: EntryAnswer }) {
  const backend = useBackend();
  const health = useHealth();
  const { navigate, setDirty } = useRouter();
  const taken = new Set((entry.instances ?? []).map((i) => i.alias));
  const [alias, setAlias] = useState(() => {
    const base = defaultAlias(entry.source);
    let a = base;
    for (let n = 2; taken.has(a); n++) a = `${base}-${n}`;
    return a;
  });
  const fields = (entry.settings_schema ?? []).filter((f) => f.configurable !== false);
  const values = useRef(new Map<string, HTMLInputElement | null>());
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => () => setDirty("catalog-add", false), [setDirty]);

  const add = async (ev: React.FormEvent) => {
    ev.preventDefault();
    setError(null);
    if (!alias.trim()) return setError("Give the server an alias.");
    const inputs: Record<string, string> = {};
    const secretValues: Array<{ path: Record<string, string>; value: string }> = [];
    for (const f of fields) {
      const v = values.current.get(f.name)?.value ?? "";
      if (v === "") {
        if (f.required && !f.secret && !f.default) return setError(`${f.name} is required.`);
        continue;
      }
      if (f.secret) secretValues.push({ path: { kind: "input", name: f.name }, value: v });
      else inputs[f.name] = v;
    }
    const body: Record<string, unknown> = { alias: alias.trim(), source: entry.source };
    if (Object.keys(inputs).length > 0) body.inputs = inputs;
    if (secretValues.length > 0) body.secret_values = secretValues;
    setBusy(true);
    try {
      await backend.request("/api/servers", { method: "POST", body: JSON.stringify(body) });
      for (const el of values.current.values()) if (el) el.value = "";
      const added = alias.trim();
      toast.success(`Added ${added}; it is starting`);
      setDirty("catalog-add", false);
      health.reload();
      navigate(`/servers/${encodeURIComponent(added)}/activity`);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form onSubmit={add} className="flex flex-col gap-4 rounded-lg border p-4" data-testid="catalog-add">
      <h3 className="font-medium">Add to this project</h3>
      <div className="flex flex-col gap-2">
        <Label htmlFor="catalog-alias">Alias</Label>
        <Input id="catalog-alias" value={alias} autoComplete="off" className="font-mono"
          onChange={(e: any) => { setAlias(e.target.value); setDirty("catalog-add", true); }} />
      </div>
      {fields.map((f) => (
        <div key={f.kind + f.name} className="flex flex-col gap-2">
          <Label htmlFor={`field-${f.name}`}>
            <span className="font-mono">{f.name}</span>
            {f.required && <span className="text-destructive"> *</span>}
            {f.secret && <Badge variant="outline" className="ml-2">secret</Badge>}
          </Label>
          <Input id={`field-${f.name}`} type={f.secret ? "password" : "text"} autoComplete={f.secret ? "new-password" : "off"}
            placeholder={f.placeholder || f.default || ""} ref={(el: HTMLInputElement | null) => { values.current.set(f.name, el); }}
            onChange={() => setDirty("catalog-add", true)} />
          {f.description && <p className="text-xs text-muted-foreground">{f.description}</p>}
        </div>
      ))}
      {error && <ErrorNote>{error}</ErrorNote>}
      <Button type="submit" disabled={busy} className="self-start" data-testid="catalog-add-submit">
        {busy ? "Adding…" : "Add server"}
      </Button>
    </form>
  );
}
