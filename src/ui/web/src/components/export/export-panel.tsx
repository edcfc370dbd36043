// Exporting the dashboard on view: the gateway derives the list of servers it needs,
// which is shown with the advisories before anything is written; the download sends
// that list back and saves the archive the gateway packs.
import { useState } from "react";
import { Alert, AlertDescription, AlertTitle, Button, Card, CardContent, CardHeader, CardTitle } from "/qov/components.js";
import { RequirementFacts, type Requirement } from "./requirement.tsx";

interface Advisory {
  code: string;
  message: string;
  entry?: string;
}
interface Derivation {
  requirements: Record<string, Requirement>;
  advisories: Advisory[];
}

async function refusal(r: Response): Promise<string> {
  const body = await r.json().catch(() => null);
  return body?.error ?? `HTTP ${r.status} ${r.statusText}`.trim();
}

export function ExportPanel({ name }: { name: string }) {
  const [derived, setDerived] = useState<Derivation | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const base = `/api/dashboards/${encodeURIComponent(name)}/export`;

  const derive = async () => {
    setBusy(true);
    setError(null);
    try {
      const r = await fetch(base);
      if (!r.ok) throw new Error(await refusal(r));
      setDerived(await r.json());
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  const download = async () => {
    if (!derived) return;
    setBusy(true);
    setError(null);
    try {
      const r = await fetch(base, {
        method: "POST",
        headers: { "X-QOV-Request": "1", "Content-Type": "application/json" },
        body: JSON.stringify(derived.requirements),
      });
      if (!r.ok) throw new Error(await refusal(r));
      const url = URL.createObjectURL(await r.blob());
      const a = document.createElement("a");
      a.href = url;
      a.download = `${name}.zip`;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
      setDerived(null);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  const entries = derived ? Object.entries(derived.requirements) : [];
  return (
    <div className="flex flex-col gap-3" data-testid="export-panel">
      {!derived && (
        <div>
          <Button variant="outline" size="sm" onClick={derive} disabled={busy} data-testid="export-start">
            Export
          </Button>
        </div>
      )}
      {derived && (
        <Card data-testid="export-review">
          <CardHeader>
            <CardTitle className="text-base"><h2>Servers this dashboard needs</h2></CardTitle>
          </CardHeader>
          <CardContent className="flex flex-col gap-3">
            <p className="text-sm text-muted-foreground">
              The export file records these, so that whoever imports it can bind each to a server of their own.
              Download saves the file through your browser.
            </p>
            {entries.length === 0 && <p className="text-sm text-muted-foreground">This dashboard needs no servers.</p>}
            {entries.map(([local, req]) => (
              <div key={local} className="flex flex-col gap-2 rounded-md border p-3 text-sm" data-testid="export-requirement" data-local={local}>
                <h3 className="font-mono font-medium">{local}</h3>
                <RequirementFacts requirement={req} />
              </div>
            ))}
            {derived.advisories.length === 0 ? (
              <p className="text-sm text-muted-foreground">Nothing to report before you download.</p>
            ) : (
              <ul className="list-disc pl-5 text-sm" data-testid="export-advisories">
                {derived.advisories.map((a, i) => (
                  <li key={i}>{a.entry ? `${a.entry}: ${a.message}` : a.message}</li>
                ))}
              </ul>
            )}
            <div className="flex gap-2">
              <Button size="sm" onClick={download} disabled={busy} data-testid="export-download">
                Download
              </Button>
              <Button variant="outline" size="sm" onClick={() => setDerived(null)} disabled={busy}>
                Close
              </Button>
            </div>
          </CardContent>
        </Card>
      )}
      {error && (
        <Alert variant="destructive" data-testid="export-error">
          <AlertTitle>Export refused</AlertTitle>
          <AlertDescription className="whitespace-pre-wrap break-words">{error}</AlertDescription>
        </Alert>
      )}
    </div>
  );
}
