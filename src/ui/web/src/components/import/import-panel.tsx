// Importing an export file from the gallery: the file is uploaded and staged, the review
// shows what it declares and what it collides with, the user picks the collision path and
// a server for every requirement, and completing publishes it. Cancel drops the staged
// import.
import { useState } from "react";
import { Alert, AlertDescription, AlertTitle, Button, Card, CardContent, CardHeader, CardTitle } from "/qov/components.js";

interface Local {
  name: string;
  id: string;
}
interface ImportState {
  id: string;
  manifest: { id: string; name: string; title: string; requirements: Record<string, unknown>; files: string[] };
  collision: { open: boolean; target: Local | null; matching: Local[]; name_taken: boolean; notice?: string; remedy?: string };
  mapping: {
    rows: { local_name: string; requirement: { provenance?: string; source?: string; version?: string }; binding: string; origin: string }[];
    candidates: { alias: string }[];
  };
}

const headers = { "X-QOV-Request": "1" };

async function refusal(r: Response): Promise<string> {
  const body = await r.json().catch(() => null);
  return body?.error ?? `${r.status} ${r.statusText}`;
}

export function ImportPanel({ onImported }: { onImported: () => void }) {
  const [state, setState] = useState<ImportState | null>(null);
  const [resolution, setResolution] = useState<"replace" | "import_as_new">("import_as_new");
  const [newName, setNewName] = useState("");
  const [bindings, setBindings] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState<string | null>(null);

  const run = async (step: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await step();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  const upload = (file: File) =>
    run(async () => {
      setDone(null);
      const form = new FormData();
      form.append("file", file, file.name);
      const up = await fetch("/api/dashboards/import", { method: "POST", headers, body: form });
      if (!up.ok) throw new Error(await refusal(up));
      const { id } = await up.json();
      const r = await fetch(`/api/dashboards/import/${id}`);
      if (!r.ok) throw new Error(await refusal(r));
      const s: ImportState = await r.json();
      setState(s);
      setResolution(s.collision.target ? "replace" : "import_as_new");
      setNewName(s.collision.open ? "" : s.manifest.name);
      const b: Record<string, string> = {};
      for (const row of s.mapping.rows) b[row.local_name] = row.binding || "";
      setBindings(b);
    });

  const step = async (id: string, body: unknown) => {
    const r = await fetch(`/api/dashboards/import/${id}`, {
      method: "PATCH",
      headers: { ...headers, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!r.ok) throw new Error(await refusal(r));
  };

  const complete = () =>
    run(async () => {
      if (!state) return;
      const name = resolution === "replace" ? undefined : newName;
      await step(state.id, { collision: { resolution, ...(name !== undefined ? { name } : {}) } });
      const chosen = Object.fromEntries(Object.entries(bindings).filter(([, alias]) => alias !== ""));
      await step(state.id, { mapping: { bindings: chosen } });
      const r = await fetch(`/api/dashboards/import/${state.id}`, { method: "POST", headers });
      if (!r.ok) throw new Error(await refusal(r));
      setDone(resolution === "replace" ? (state.collision.target?.name ?? "") : newName);
      setState(null);
      onImported();
    });

  const cancel = () =>
    run(async () => {
      if (!state) return;
      const r = await fetch(`/api/dashboards/import/${state.id}`, { method: "DELETE", headers });
      if (!r.ok) throw new Error(await refusal(r));
      setState(null);
    });

  return (
    <div className="flex flex-col gap-3" data-testid="import-panel">
      {!state && (
        <label className="inline-flex w-fit cursor-pointer items-center gap-2 rounded-md border px-3 py-1.5 text-sm hover:bg-muted">
          Import an export file
          <input
            type="file"
            accept=".zip,application/zip"
            className="hidden"
            data-testid="import-file"
            disabled={busy}
            onChange={(e) => {
              const f = e.target.files?.[0];
              e.target.value = "";
              if (f) upload(f);
            }}
          />
        </label>
      )}
      {done && (
        <p className="text-sm" data-testid="import-done">
          Imported as <a className="underline" href={`/dashboards/${encodeURIComponent(done)}/`}>{done}</a>.
        </p>
      )}
      {state && (
        <Card data-testid="import-review">
          <CardHeader>
            <CardTitle className="text-base">Import {state.manifest.title || state.manifest.name}</CardTitle>
          </CardHeader>
          <CardContent className="flex flex-col gap-4 text-sm">
            <p className="text-muted-foreground">
              Dashboard ID {state.manifest.id}. This dashboard executes arbitrary code in a browser origin of its own,
              with unrestricted access to the tools, prompts and resources of your QOV MCP servers through the dashboard
              endpoint. It cannot reach QOV's management API, your secrets or your configuration.
            </p>
            <div>
              <p className="font-medium">Files in the export file ({state.manifest.files.length})</p>
              <ul className="list-disc pl-5">
                {state.manifest.files.map((f) => (
                  <li key={f}>{f}</li>
                ))}
              </ul>
            </div>
            <div className="flex flex-col gap-2" data-testid="import-collision">
              <p className="font-medium">Conflict with dashboards you already have</p>
              {!state.collision.open && <p>No dashboard in your project has this dashboard's ID or its name.</p>}
              {state.collision.notice && <p>{state.collision.notice}</p>}
              {state.collision.remedy && <p>{state.collision.remedy}</p>}
              {state.collision.target && (
                <label className="flex items-center gap-2">
                  <input type="radio" checked={resolution === "replace"} onChange={() => setResolution("replace")} />
                  Replace {state.collision.target.name} (its files are deleted)
                </label>
              )}
              <label className="flex items-center gap-2">
                <input type="radio" checked={resolution === "import_as_new"} onChange={() => setResolution("import_as_new")} />
                Import as a new dashboard named
                <input
                  className="rounded border px-2 py-1"
                  value={newName}
                  data-testid="import-name"
                  onChange={(e) => {
                    setResolution("import_as_new");
                    setNewName(e.target.value);
                  }}
                />
              </label>
            </div>
            <div className="flex flex-col gap-2" data-testid="import-mapping">
              <p className="font-medium">Servers this dashboard needs</p>
              {state.mapping.rows.length === 0 && <p>This dashboard needs no servers.</p>}
              {state.mapping.rows.map((row) => (
                <label key={row.local_name} className="flex items-center gap-2">
                  <span className="min-w-32">
                    {row.local_name}
                    {row.requirement.provenance ? ` (${row.requirement.provenance})` : ""}
                  </span>
                  <select
                    className="rounded border px-2 py-1"
                    value={bindings[row.local_name] ?? ""}
                    data-testid={`import-binding-${row.local_name}`}
                    onChange={(e) => setBindings({ ...bindings, [row.local_name]: e.target.value })}
                  >
                    <option value="">Not bound</option>
                    {state.mapping.candidates.map((c) => (
                      <option key={c.alias} value={c.alias}>
                        {c.alias}
                      </option>
                    ))}
                  </select>
                </label>
              ))}
            </div>
            <div className="flex gap-2">
              <Button size="sm" onClick={complete} disabled={busy} data-testid="import-complete">
                Import
              </Button>
              <Button variant="outline" size="sm" onClick={cancel} disabled={busy} data-testid="import-cancel">
                Cancel
              </Button>
            </div>
          </CardContent>
        </Card>
      )}
      {error && (
        <Alert variant="destructive" data-testid="import-error">
          <AlertTitle>Import refused</AlertTitle>
          <AlertDescription>{error}</AlertDescription>
        </Alert>
      )}
    </div>
  );
}
