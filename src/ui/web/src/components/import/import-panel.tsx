// Importing an export file from the gallery: the file is uploaded and staged, the review
// shows what it declares and what it collides with, the user picks the collision path and
// a server for every requirement, and completing publishes it. Cancel drops the staged
// import. Every problem that stops the import is listed at once, and Import waits until
// none is left; replacing an existing dashboard is never chosen for the user.
import { useRef, useState } from "react";
import {
  Alert,
  AlertDescription,
  AlertTitle,
  Button,
  Card,
  CardContent,
  CardHeader,
  CardTitle,
  Input,
  Label,
  RadioGroup,
  RadioGroupItem,
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
} from "/qov/components.js";
import { Upload } from "lucide-react";
import { RequirementFacts, type Requirement } from "../export/requirement.tsx";

interface Local {
  name: string;
  id: string;
}
interface ImportState {
  id: string;
  manifest: { id: string; name: string; title: string; requirements: Record<string, Requirement>; files: string[] };
  collision: { open: boolean; target: Local | null; matching: Local[]; name_taken: boolean; notice?: string; remedy?: string };
  mapping: {
    rows: { local_name: string; requirement: Requirement; binding: string; origin: string }[];
    candidates: { alias: string }[];
  };
}

type Resolution = "replace" | "import_as_new";

const headers = { "X-QOV-Request": "1" };

async function refusal(r: Response): Promise<string> {
  const body = await r.json().catch(() => null);
  return body?.error ?? `HTTP ${r.status} ${r.statusText}`.trim();
}

// What still stops the import, in the order the review shows the choices.
export function importProblems(
  state: ImportState,
  resolution: Resolution | null,
  name: string,
  bindings: Record<string, string>,
  existing: string[],
): string[] {
  const out: string[] = [];
  if (resolution === null && state.collision.target)
    out.push(`Choose whether to replace ${state.collision.target.name} or to import this as a new dashboard.`);
  if (resolution === "import_as_new") {
    if (name === "") out.push("Give the new dashboard a name.");
    else if (!/^[a-z0-9-]+$/.test(name)) out.push(`The name "${name}" may hold only the letters a to z, digits and "-".`);
    else if (existing.includes(name)) out.push(`A dashboard named "${name}" already exists; choose another name.`);
  }
  for (const row of state.mapping.rows)
    if (!bindings[row.local_name]) out.push(`Choose a server for "${row.local_name}".`);
  return out;
}

export function ImportPanel({ onImported, existing = [] }: { onImported: () => void; existing?: string[] }) {
  const [state, setState] = useState<ImportState | null>(null);
  const [resolution, setResolution] = useState<Resolution | null>(null);
  const [newName, setNewName] = useState("");
  const [bindings, setBindings] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState<string | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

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
      // With an existing dashboard of the same ID the user decides; replacing deletes its
      // files, so it is never the default.
      setResolution(s.collision.target ? null : "import_as_new");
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

  const problems = state ? importProblems(state, resolution, newName, bindings, existing) : [];

  const complete = () =>
    run(async () => {
      if (!state || resolution === null || problems.length > 0) return;
      const name = resolution === "replace" ? undefined : newName;
      await step(state.id, { collision: { resolution, ...(name !== undefined ? { name } : {}) } });
      await step(state.id, { mapping: { bindings } });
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
        <div>
          {/* A real button opens the file picker, so the import is reachable by keyboard. */}
          <Button variant="outline" onClick={() => fileInput.current?.click()} disabled={busy} data-testid="import-open">
            <Upload /> Import an export file
          </Button>
          <input
            ref={fileInput}
            type="file"
            accept=".zip,application/zip"
            className="hidden"
            tabIndex={-1}
            aria-hidden="true"
            data-testid="import-file"
            disabled={busy}
            onChange={(e) => {
              const f = e.target.files?.[0];
              e.target.value = "";
              if (f) upload(f);
            }}
          />
        </div>
      )}
      {done && (
        <p className="text-sm" data-testid="import-done">
          Imported as <a className="font-medium text-primary underline" href={`/dashboards/${encodeURIComponent(done)}/`}>{done}</a>.
        </p>
      )}
      {state && (
        <Card data-testid="import-review">
          <CardHeader>
            <CardTitle className="break-words text-base"><h2>Import {state.manifest.title || state.manifest.name}</h2></CardTitle>
          </CardHeader>
          <CardContent className="flex flex-col gap-5 text-sm">
            <p className="text-muted-foreground">
              Dashboard ID {state.manifest.id}. This dashboard executes arbitrary code in a browser origin of its own,
              with unrestricted access to the tools, prompts and resources of your QOV MCP servers through the dashboard
              endpoint. It cannot reach QOV's management API, your secrets or your configuration.
            </p>
            <div>
              <h3 className="font-medium">Files in the export file ({state.manifest.files.length})</h3>
              <ul className="list-disc pl-5 font-mono text-xs">
                {state.manifest.files.map((f) => (
                  <li key={f} className="break-all">{f}</li>
                ))}
              </ul>
            </div>
            <div className="flex flex-col gap-2" data-testid="import-collision">
              <h3 className="font-medium" id="import-collision-title">Conflict with dashboards you already have</h3>
              {!state.collision.open && <p>No dashboard in your project has this dashboard's ID or its name.</p>}
              {state.collision.notice && <p>{state.collision.notice}</p>}
              {state.collision.remedy && <p>{state.collision.remedy}</p>}
              <RadioGroup value={resolution ?? ""} onValueChange={(v: string) => setResolution(v as Resolution)}
                aria-labelledby="import-collision-title" className="gap-3">
                <div className="flex flex-wrap items-center gap-2">
                  <RadioGroupItem value="import_as_new" id="import-as-new" data-testid="import-as-new" />
                  <Label htmlFor="import-as-new" className="font-normal">Import as a new dashboard named</Label>
                  <Input
                    className="h-8 w-56 font-mono"
                    aria-label="Name of the new dashboard"
                    value={newName}
                    data-testid="import-name"
                    onChange={(e: React.ChangeEvent<HTMLInputElement>) => {
                      setResolution("import_as_new");
                      setNewName(e.target.value);
                    }}
                  />
                </div>
                {state.collision.target && (
                  <div className="flex items-center gap-2">
                    <RadioGroupItem value="replace" id="import-replace" data-testid="import-replace" />
                    <Label htmlFor="import-replace" className="font-normal">
                      Replace {state.collision.target.name} (its files are deleted)
                    </Label>
                  </div>
                )}
              </RadioGroup>
            </div>
            <div className="flex flex-col gap-3" data-testid="import-mapping">
              <h3 className="font-medium">Servers this dashboard needs</h3>
              {state.mapping.rows.length === 0 && <p>This dashboard needs no servers.</p>}
              {state.mapping.rows.map((row) => (
                <div key={row.local_name} className="flex flex-col gap-2 rounded-md border p-3">
                  <div className="flex flex-wrap items-center justify-between gap-2">
                    <span className="font-mono font-medium" id={`import-row-${row.local_name}`}>{row.local_name}</span>
                    <Select value={bindings[row.local_name] || undefined}
                      onValueChange={(v: string) => setBindings({ ...bindings, [row.local_name]: v })}>
                      <SelectTrigger className="min-w-48" aria-labelledby={`import-row-${row.local_name}`}
                        data-testid={`import-binding-${row.local_name}`}>
                        <SelectValue placeholder="Choose a server" />
                      </SelectTrigger>
                      <SelectContent>
                        {state.mapping.candidates.map((c) => (
                          <SelectItem key={c.alias} value={c.alias}>{c.alias}</SelectItem>
                        ))}
                      </SelectContent>
                    </Select>
                  </div>
                  <RequirementFacts requirement={row.requirement} />
                  {state.mapping.candidates.length === 0 && (
                    <p className="text-muted-foreground">No server of this project can stand in for it; add one first.</p>
                  )}
                </div>
              ))}
            </div>
            {problems.length > 0 && (
              <Alert data-testid="import-problems" role="status">
                <AlertTitle>Before you can import</AlertTitle>
                <AlertDescription>
                  <ul className="list-disc pl-5">
                    {problems.map((p) => <li key={p}>{p}</li>)}
                  </ul>
                </AlertDescription>
              </Alert>
            )}
            <div className="flex gap-2">
              <Button size="sm" onClick={complete} disabled={busy || problems.length > 0} data-testid="import-complete">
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
          <AlertDescription className="whitespace-pre-wrap break-words">{error}</AlertDescription>
        </Alert>
      )}
    </div>
  );
}
