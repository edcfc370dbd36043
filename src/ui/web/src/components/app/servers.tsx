// The servers surface: every server with its health, one server's detail panel with the
// tabs config, tools and activity, and the add drawer on /add.
import { useEffect, useState } from "react";
import {
  Badge,
  Button,
  Card,
  CardContent,
  CardDescription,
  CardHeader,
  CardTitle,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  Empty,
  EmptyDescription,
  EmptyHeader,
  EmptyTitle,
  Label,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableHeader,
  TableRow,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  Textarea,
  toast,
  useBackend,
} from "/qov/components.js";
import { ArrowLeft, KeyRound, Plus, RotateCw, Power, Trash2 } from "lucide-react";
import { getResourceUrl } from "../../lib/mcp-client.ts";
import { Link, useRouter } from "../../lib/app-router.tsx";
import { useHealth, type ServerHealth, type Transition } from "../../lib/app-health.tsx";
import { cx, errorText, formatTime, useApi } from "../../lib/app-data.tsx";
import { StateBadge } from "./state-badge.tsx";
import { ErrorNote, PageHeader } from "./page-header.tsx";
import { AddServerSheet } from "./add-server.tsx";
import { LongText } from "./long-text.tsx";

const kTabs = ["config", "tools", "activity"];

export function ServersPage({ path }: { path: string }) {
  const { navigate } = useRouter();
  const parts = path.split("/").filter(Boolean);
  const adding = path === "/add";
  const alias = parts[0] === "servers" && parts.length >= 2 ? decodeURIComponent(parts[1]) : null;
  const tab = parts.length >= 3 && kTabs.includes(parts[2]) ? parts[2] : "activity";

  // /servers/{alias} shows the activity tab under its own address.
  useEffect(() => {
    if (alias !== null && parts.length === 2) navigate(`/servers/${encodeURIComponent(alias)}/activity`, { replace: true });
  }, [alias, parts.length, navigate]);

  return (
    <div className="flex flex-col">
      <PageHeader
        title="Servers"
        description="The MCP servers this project's gateway runs, with their health."
        actions={
          <Button onClick={() => navigate("/add")} data-testid="open-add-server">
            <Plus /> Add server
          </Button>
        }
      />
      {/* Below the large breakpoint the detail takes the whole width; the list is one
          link away. */}
      <div className={cx("grid gap-6", alias ? "grid-cols-1 lg:grid-cols-[16rem_minmax(0,1fr)]" : "grid-cols-1")}>
        <div className={cx("min-w-0", alias && "hidden lg:block")}>
          <ServerList selected={alias} compact={alias !== null} />
        </div>
        {alias && <ServerDetail key={alias} alias={alias} tab={tab} />}
      </div>
      <AddServerSheet open={adding} />
    </div>
  );
}

function ServerList({ selected, compact }: { selected: string | null; compact: boolean }) {
  const { overview, error, stale, loading } = useHealth();
  const { navigate } = useRouter();
  const servers = Object.entries(overview?.servers ?? {}).sort(([a], [b]) => a.localeCompare(b));

  if (loading && !overview) return <p className="text-sm text-muted-foreground">Loading servers…</p>;
  if (!overview && error) return <ErrorNote>Could not read the servers' health: {error}</ErrorNote>;
  if (servers.length === 0)
    return (
      <Empty className="border">
        <EmptyHeader>
          <EmptyTitle>No servers yet</EmptyTitle>
          <EmptyDescription>Add a server, or pick one from the catalog.</EmptyDescription>
        </EmptyHeader>
        <div className="flex gap-2">
          <Button onClick={() => navigate("/add")}>Add server</Button>
          <Button variant="outline" onClick={() => navigate("/catalog")}>Browse the catalog</Button>
        </div>
      </Empty>
    );

  if (compact)
    return (
      <div className="flex flex-col gap-2" data-testid="server-list">
        {stale && <StaleNote />}
        {servers.map(([alias, h]) => (
          <Link key={alias} to={`/servers/${encodeURIComponent(alias)}/activity`} data-testid="server-row" data-alias={alias}
            className={cx("flex items-center justify-between gap-2 rounded-lg border px-3 py-2 text-sm transition-colors hover:bg-accent",
              alias === selected && "border-primary bg-accent")}>
            <span className="min-w-0 truncate font-medium" title={alias}>{alias}</span>
            <StateBadge state={h.state} retrying={retrying(h)} />
          </Link>
        ))}
      </div>
    );

  return (
    <div className="flex flex-col gap-3">
      {stale && <StaleNote />}
      {overview?.admission_held_since && (
        <p className="text-sm text-muted-foreground">A code-mode script holds every server since {formatTime(overview.admission_held_since)}.</p>
      )}
      <div className="rounded-lg border" data-testid="server-list">
        <Table>
          <TableHeader>
            <TableRow>
              <TableHead className="lg:w-48">Server</TableHead>
              <TableHead className="lg:w-32">State</TableHead>
              <TableHead>Source</TableHead>
              <TableHead>Details</TableHead>
            </TableRow>
          </TableHeader>
          <TableBody>
            {servers.map(([alias, h]) => (
              <TableRow key={alias} data-testid="server-row" data-alias={alias} className="cursor-pointer"
                onClick={() => navigate(`/servers/${encodeURIComponent(alias)}/activity`)}>
                <TableCell className="max-w-48 font-medium">
                  <Link to={`/servers/${encodeURIComponent(alias)}/activity`} className="block truncate" title={alias}>{alias}</Link>
                </TableCell>
                <TableCell><StateBadge state={h.state} retrying={retrying(h)} /></TableCell>
                <TableCell className="text-muted-foreground">
                  {h.source ? (
                    <span className="font-mono text-xs">{h.source}{h.current_version ? `@${h.current_version}` : ""}</span>
                  ) : alias === "ui_builder" ? (
                    "built-in"
                  ) : (
                    "custom"
                  )}
                  {h.update_available && <Badge variant="outline" className="ml-2">update {h.update_available}</Badge>}
                </TableCell>
                <TableCell className="max-w-3xs truncate text-muted-foreground lg:max-w-md" title={healthLine(h)}>
                  {healthLine(h)}
                  {h.next_restart_at && <span className="block text-xs"><RestartNote h={h} /></span>}
                </TableCell>
              </TableRow>
            ))}
          </TableBody>
        </Table>
      </div>
    </div>
  );
}

// Whether the reconciler has a restart of this stopped server scheduled.
function retrying(h: ServerHealth | undefined): boolean {
  return !!h && h.state === "stopped" && !!h.next_restart_at;
}

// The current time, again every second while mounted.
function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

// How the back-off of a failing server stands: the next attempt and when it comes, or how
// many restarts in a row it has had.
export function RestartNote({ h }: { h: ServerHealth }) {
  const now = useNow();
  const attempts = h.restart_attempts ?? 0;
  if (h.next_restart_at) {
    const due = new Date(h.next_restart_at).getTime();
    const left = Math.max(0, Math.ceil((due - now) / 1000));
    return (
      <span data-testid="restart-plan" data-attempt={attempts + 1}>
        Retrying: attempt {attempts + 1} {left > 0 ? `in ${left} s` : "now"} (at {formatTime(h.next_restart_at)})
      </span>
    );
  }
  if (attempts > 0 && h.state === "stopped")
    return (
      <span data-testid="restart-plan" data-attempt={attempts}>
        Restarted {attempts} {attempts === 1 ? "time" : "times"} in a row; started again when a client next needs it.
      </span>
    );
  return null;
}

function healthLine(h: ServerHealth): string {
  const parts = [h.message || h.reason];
  if (h.discovery === "discovering") parts.push("discovering tools");
  if (h.discovery === "discovery_failed") parts.push("tool discovery failed");
  return parts.filter(Boolean).join(" · ");
}

function StaleNote() {
  return (
    <div className="rounded-md border border-warning/50 bg-warning/15 px-3 py-2 text-sm" data-testid="health-stale">
      The gateway is not answering; the states shown may be out of date.
    </div>
  );
}

function ServerDetail({ alias, tab }: { alias: string; tab: string }) {
  const { navigate } = useRouter();
  const { overview, reload } = useHealth();
  const backend = useBackend();
  const h = overview?.servers?.[alias];
  const logs = useApi<{ lines: string[] }>(`/api/servers/${encodeURIComponent(alias)}/logs?lines=5`, 5000);
  const detail = useApi<ServerJSON>(`/api/servers/${encodeURIComponent(alias)}`);
  const [confirmRemove, setConfirmRemove] = useState(false);

  const act = async (what: "enable" | "disable" | "restart") => {
    try {
      await backend.request(`/api/servers/${encodeURIComponent(alias)}/${what}`, { method: "POST" });
      toast.success(what === "restart" ? `Restarting ${alias}` : what === "enable" ? `Enabling ${alias}` : `Disabled ${alias}`);
      reload();
    } catch (e) {
      toast.error(errorText(e));
    }
  };
  const remove = async () => {
    setConfirmRemove(false);
    try {
      await backend.request(`/api/servers/${encodeURIComponent(alias)}`, { method: "DELETE" });
      toast.success(`Removed ${alias}`);
      reload();
      navigate("/servers/");
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  const back = (
    <Link to="/servers/" className="inline-flex w-fit items-center gap-1 text-sm text-muted-foreground hover:text-foreground lg:hidden">
      <ArrowLeft className="size-4" /> All servers
    </Link>
  );
  // Neither health nor configuration knows the alias: nothing to act on.
  if (!h && detail.error && !detail.loading)
    return (
      <div className="flex min-w-0 flex-col gap-3">
        {back}
        <Card className="min-w-0" data-testid="server-not-found">
          <CardHeader>
            <CardTitle className="text-xl"><h2 className="break-all">No server named {alias}</h2></CardTitle>
            <CardDescription>This project's configuration has no server under that alias. It may have been removed.</CardDescription>
          </CardHeader>
          <CardContent className="flex flex-wrap gap-2">
            <Button onClick={() => navigate("/servers/")}>All servers</Button>
            <Button variant="outline" onClick={() => navigate("/add")}>Add a server</Button>
          </CardContent>
        </Card>
      </div>
    );

  return (
    <div className="flex min-w-0 flex-col gap-3">
    {back}
    <Card className="min-w-0" data-testid="server-detail">
      <CardHeader className="gap-3">
        <div className="flex flex-wrap items-center justify-between gap-3">
          <div className="flex min-w-0 max-w-full items-center gap-3">
            <CardTitle className="min-w-0 text-xl"><h2 className="break-all" data-testid="server-title">{alias}</h2></CardTitle>
            <StateBadge state={h?.state} retrying={retrying(h)} />
          </div>
          <div className="flex flex-wrap gap-2">
            <Button variant="outline" size="sm" onClick={() => navigate(`/servers/${encodeURIComponent(alias)}/secrets`)}>
              <KeyRound /> Secrets
            </Button>
            {h?.state === "disabled" ? (
              <Button variant="outline" size="sm" onClick={() => act("enable")}><Power /> Enable</Button>
            ) : (
              <Button variant="outline" size="sm" onClick={() => act("disable")}><Power /> Disable</Button>
            )}
            <Button variant="outline" size="sm" onClick={() => act("restart")}><RotateCw /> Restart</Button>
            <Button variant="outline" size="sm" className="text-destructive" onClick={() => setConfirmRemove(true)}>
              <Trash2 /> Remove
            </Button>
          </div>
        </div>
        {h && healthLine(h) && <CardDescription className="break-words" data-testid="health-line">{healthLine(h)}</CardDescription>}
        {h && (h.next_restart_at || (h.restart_attempts ?? 0) > 0) && (
          <p className="text-sm text-warning-foreground dark:text-warning"><RestartNote h={h} /></p>
        )}
        {logs.data && logs.data.lines.length > 0 && (
          <pre tabIndex={0} aria-label="Last lines of standard error" className="max-h-28 overflow-auto whitespace-pre-wrap break-all rounded-md bg-muted px-3 py-2 font-mono text-xs text-muted-foreground" data-testid="stderr-tail">
            {logs.data.lines.join("\n")}
          </pre>
        )}
      </CardHeader>
      <CardContent>
        <Tabs value={tab} onValueChange={(v: string) => navigate(`/servers/${encodeURIComponent(alias)}/${v}`)}>
          <TabsList className="h-auto max-w-full flex-wrap">
            <TabsTrigger value="config">Configuration</TabsTrigger>
            <TabsTrigger value="tools">Tools</TabsTrigger>
            <TabsTrigger value="activity">Activity</TabsTrigger>
          </TabsList>
          <TabsContent value="config" className="pt-4">{tab === "config" && <ConfigTab alias={alias} />}</TabsContent>
          <TabsContent value="tools" className="pt-4">{tab === "tools" && <ToolsTab alias={alias} />}</TabsContent>
          <TabsContent value="activity" className="pt-4">{tab === "activity" && <ActivityTab alias={alias} />}</TabsContent>
        </Tabs>
      </CardContent>
      <Dialog open={confirmRemove} onOpenChange={setConfirmRemove}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Remove {alias}?</DialogTitle>
            <DialogDescription>The server is stopped, its entry leaves the project configuration and its stored secrets are deleted.</DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button variant="outline" onClick={() => setConfirmRemove(false)}>Keep it</Button>
            <Button variant="destructive" onClick={remove}>Remove</Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </Card>
    </div>
  );
}

interface ServerJSON {
  alias: string;
  enabled: boolean;
  source?: string;
  version?: string;
  command?: string;
  image?: string;
  url?: string;
  env: Record<string, string>;
  args: string[];
  secrets?: string[];
  settings_schema?: Array<{ name: string; kind: string; description?: string; required?: boolean; secret?: boolean; stored?: boolean; value?: string }>;
}

function Field({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="grid grid-cols-[9rem_minmax(0,1fr)] items-baseline gap-3 py-1.5 text-sm">
      <dt className="text-muted-foreground">{label}</dt>
      <dd className="min-w-0 break-words font-mono text-xs">{children}</dd>
    </div>
  );
}

function envText(env: Record<string, string>): string {
  return Object.entries(env).map(([k, v]) => `${k}=${v}`).join("\n");
}

function ConfigTab({ alias }: { alias: string }) {
  const server = useApi<ServerJSON>(`/api/servers/${encodeURIComponent(alias)}`);
  const secrets = useApi<{ secrets: Array<{ key: string; stored: boolean; source: string | null }> }>(
    `/api/servers/${encodeURIComponent(alias)}/secrets`,
  );
  const backend = useBackend();
  const { setDirty } = useRouter();
  const [args, setArgs] = useState<string | null>(null);
  const [env, setEnv] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => () => setDirty("config", false), [setDirty]);

  if (server.error) return <ErrorNote>{server.error}</ErrorNote>;
  const s = server.data;
  if (!s) return <p className="text-sm text-muted-foreground">Loading…</p>;
  const custom = !s.source;
  const argsValue = args ?? s.args.join("\n");
  const envValue = env ?? envText(s.env);
  const dirty = args !== null || env !== null;

  const save = async () => {
    setError(null);
    const patch: Record<string, unknown> = {};
    if (args !== null) patch.args = args.split("\n").map((l) => l.trim()).filter(Boolean);
    if (env !== null) {
      const next: Record<string, string | null> = {};
      for (const raw of env.split("\n")) {
        const line = raw.trim();
        if (!line) continue;
        const eq = line.indexOf("=");
        if (eq <= 0) return setError(`Environment lines are NAME=value; "${line}" is not.`);
        next[line.slice(0, eq).trim()] = line.slice(eq + 1);
      }
      for (const k of Object.keys(s.env)) if (!(k in next)) next[k] = null;
      patch.env = next;
    }
    setSaving(true);
    try {
      await backend.request(`/api/servers/${encodeURIComponent(alias)}`, { method: "PATCH", body: JSON.stringify(patch) });
      toast.success(`Saved ${alias}; it restarts with the change`);
      setArgs(null);
      setEnv(null);
      setDirty("config", false);
      server.reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="flex flex-col gap-6">
      <dl className="divide-y">
        {s.source && <Field label="Catalog source">{s.source}</Field>}
        {s.version && <Field label="Version">{s.version}</Field>}
        {s.command && <Field label="Command">{s.command}</Field>}
        {s.image && <Field label="Image">{s.image}</Field>}
        {s.url && <Field label="URL">{s.url}</Field>}
        <Field label="Enabled">{s.enabled ? "yes" : "no"}</Field>
      </dl>
      {s.settings_schema && s.settings_schema.length > 0 && (
        <div>
          <h3 className="mb-2 text-sm font-medium">Settings</h3>
          <dl className="divide-y">
            {s.settings_schema.map((f) => (
              <Field key={f.kind + f.name} label={f.name}>
                {f.secret ? (f.stored ? "stored secret" : "secret, not set") : f.value ?? "—"}
              </Field>
            ))}
          </dl>
        </div>
      )}
      {custom && (
        <div className="flex flex-col gap-4">
          <div className="flex flex-col gap-2">
            <Label htmlFor="cfg-args">Arguments, one per line</Label>
            <Textarea id="cfg-args" rows={3} className="font-mono" value={argsValue}
              onChange={(e: any) => { setArgs(e.target.value); setDirty("config", true); }} />
          </div>
          <div className="flex flex-col gap-2">
            <Label htmlFor="cfg-env">Environment, NAME=value per line</Label>
            <Textarea id="cfg-env" rows={3} className="font-mono" value={envValue}
              onChange={(e: any) => { setEnv(e.target.value); setDirty("config", true); }} />
          </div>
          {error && <ErrorNote>{error}</ErrorNote>}
          <div className="flex gap-2">
            <Button onClick={save} disabled={!dirty || saving}>{saving ? "Saving…" : "Save changes"}</Button>
            {dirty && (
              <Button variant="outline" onClick={() => { setArgs(null); setEnv(null); setDirty("config", false); }}>
                Discard
              </Button>
            )}
          </div>
        </div>
      )}
      <div>
        <div className="mb-2 flex items-center justify-between">
          <h3 className="text-sm font-medium">Secrets</h3>
          <Link to={`/servers/${encodeURIComponent(alias)}/secrets`} className="text-sm font-medium text-primary hover:underline">
            Enter secrets
          </Link>
        </div>
        {secrets.data && secrets.data.secrets.length > 0 ? (
          <ul className="flex flex-col gap-1 text-sm">
            {secrets.data.secrets.map((x) => (
              <li key={x.key} className="flex items-center gap-2">
                <span className="font-mono text-xs">{x.key}</span>
                {x.stored ? <Badge variant="success">stored ({x.source})</Badge> : <Badge variant="warning">missing</Badge>}
              </li>
            ))}
          </ul>
        ) : (
          <p className="text-sm text-muted-foreground">{secrets.error ? secrets.error : "This server uses no secrets."}</p>
        )}
      </div>
    </div>
  );
}

function ToolsTab({ alias }: { alias: string }) {
  // Asked again every few seconds: a server that is starting or restarting lists nothing
  // until it runs, and the tab is often opened just then.
  const caps = useApi<{ tools: string[]; prompts: string[]; resources: string[]; resource_templates: string[] }>(
    `/api/servers/${encodeURIComponent(alias)}/capabilities`,
    5000,
  );
  if (caps.error) return <ErrorNote>{caps.error}</ErrorNote>;
  if (!caps.data) return <p className="text-sm text-muted-foreground">Loading…</p>;
  const groups: Array<[string, string[]]> = [
    ["Tools", caps.data.tools],
    ["Prompts", caps.data.prompts],
    ["Resources", caps.data.resources],
    ["Resource templates", caps.data.resource_templates],
  ];
  if (groups.every(([, l]) => l.length === 0))
    return <p className="text-sm text-muted-foreground">Nothing yet: the server lists its tools once it runs.</p>;
  return (
    <div className="flex flex-col gap-5" data-testid="capabilities">
      {groups.filter(([, l]) => l.length > 0).map(([title, list]) => (
        <div key={title}>
          <h3 className="mb-2 text-sm font-medium">{title} <span className="text-muted-foreground">({list.length})</span></h3>
          <div className="flex flex-wrap gap-1.5">
            {list.map((n) =>
              title === "Resources" ? (
                // A resource opens straight from the resource route, in the browser's own viewer.
                <a key={n} href={getResourceUrl(alias, n)} target="_blank" rel="noreferrer">
                  <Badge variant="secondary" className="font-mono hover:bg-accent">{n}</Badge>
                </a>
              ) : (
                <Badge key={n} variant="secondary" className="font-mono">{n}</Badge>
              ),
            )}
          </div>
        </div>
      ))}
    </div>
  );
}

// Runs of repeated state changes (a server that keeps crashing: starting → stopped,
// stopped → starting, again and again) shown once with a count. A group is a cycle of one
// or two changes (newest first) repeated back to back; times and nothing else may differ.
interface TransitionGroup {
  rows: Transition[];
  count: number;
  newest: string;
  oldest: string;
}

function sameChange(a: Transition, b: Transition): boolean {
  return a.from_state === b.from_state && a.to_state === b.to_state && a.from_reason === b.from_reason &&
    a.to_reason === b.to_reason && a.message === b.message;
}

export function collapseRepeats(list: Transition[]): TransitionGroup[] {
  const out: TransitionGroup[] = [];
  let i = 0;
  while (i < list.length) {
    let best = { period: 1, count: 1 };
    for (const period of [1, 2]) {
      let count = 1;
      while (i + (count + 1) * period <= list.length &&
        list.slice(i, i + period).every((t, k) => sameChange(t, list[i + count * period + k]))) count++;
      if (count > 1 && count * period > best.count * best.period) best = { period, count };
    }
    const span = best.period * best.count;
    out.push({ rows: list.slice(i, i + best.period), count: best.count, newest: list[i].at, oldest: list[i + span - 1].at });
    i += span;
  }
  return out;
}

function ActivityTab({ alias }: { alias: string }) {
  const backend = useBackend();
  const first = useApi<ServerHealth>(`/api/health/${encodeURIComponent(alias)}?limit=20`, 5000);
  const logs = useApi<{ lines: string[] }>(`/api/servers/${encodeURIComponent(alias)}/logs?lines=50`, 5000);
  const [older, setOlder] = useState<{ list: Transition[]; cursor?: number } | null>(null);
  const [error, setError] = useState<string | null>(null);

  const loadOlder = async () => {
    const cursor = older ? older.cursor : first.data?.next_cursor;
    if (cursor === undefined) return;
    try {
      const page = await backend.request<ServerHealth>(`/api/health/${encodeURIComponent(alias)}?limit=20&cursor=${cursor}`);
      setOlder((o) => ({ list: [...(o?.list ?? []), ...page.transitions], cursor: page.has_more ? page.next_cursor : undefined }));
    } catch (e) {
      setError(errorText(e));
    }
  };

  if (first.error && !first.data) return <ErrorNote>{first.error}</ErrorNote>;
  if (!first.data) return <p className="text-sm text-muted-foreground">Loading…</p>;
  const transitions = [...first.data.transitions, ...(older?.list ?? [])];
  const more = older ? older.cursor !== undefined : first.data.has_more === true;

  return (
    <div className="flex flex-col gap-6">
      <div>
        <h3 className="mb-2 text-sm font-medium">State changes</h3>
        {transitions.length === 0 ? (
          <p className="text-sm text-muted-foreground">No state changes yet.</p>
        ) : (
          <div className="rounded-lg border">
            <Table data-testid="transitions">
              <TableHeader>
                <TableRow>
                  <TableHead className="w-48">When</TableHead>
                  <TableHead className="w-56">Change</TableHead>
                  <TableHead>Message</TableHead>
                </TableRow>
              </TableHeader>
              <TableBody>
                {collapseRepeats(transitions).map((g, gi) =>
                  g.rows.map((t, i) => (
                    <TableRow key={`${gi}-${i}`} data-testid="transition-row" data-repeat={g.count > 1 ? g.count : undefined}>
                      <TableCell className="whitespace-normal align-top text-muted-foreground">
                        {g.count > 1 && i === 0 ? (
                          <>
                            <span className="whitespace-nowrap">{formatTime(g.newest)}</span>
                            <span className="block whitespace-nowrap text-xs">back to {formatTime(g.oldest)}</span>
                          </>
                        ) : (
                          g.count === 1 && <span className="whitespace-nowrap">{formatTime(t.at)}</span>
                        )}
                      </TableCell>
                      <TableCell className="whitespace-normal align-top">
                        <span className="whitespace-nowrap">{t.from_state} → <span className="font-medium">{t.to_state}</span></span>
                        {t.to_reason && <span className="text-muted-foreground"> ({t.to_reason})</span>}
                        {g.count > 1 && i === 0 && (
                          <Badge variant="outline" className="ml-2" data-testid="repeat-count" title={`This ${g.rows.length > 1 ? "cycle" : "change"} happened ${g.count} times in a row`}>
                            ×{g.count}
                          </Badge>
                        )}
                      </TableCell>
                      <TableCell className="min-w-40 max-w-sm whitespace-normal align-top text-muted-foreground" data-testid="transition-message">
                        <LongText text={t.message} />
                      </TableCell>
                    </TableRow>
                  )),
                )}
              </TableBody>
            </Table>
          </div>
        )}
        {more && <Button variant="outline" size="sm" className="mt-2" onClick={loadOlder}>Show older changes</Button>}
        {error && <ErrorNote>{error}</ErrorNote>}
      </div>
      <div>
        <h3 className="mb-2 text-sm font-medium">Standard error</h3>
        {logs.data && logs.data.lines.length > 0 ? (
          <pre tabIndex={0} aria-label="Standard error" className="max-h-64 overflow-auto whitespace-pre-wrap break-all rounded-md bg-muted px-3 py-2 font-mono text-xs">{logs.data.lines.join("\n")}</pre>
        ) : (
          <p className="text-sm text-muted-foreground">{logs.error ?? "The server has written nothing to standard error."}</p>
        )}
      </div>
    </div>
  );
}

