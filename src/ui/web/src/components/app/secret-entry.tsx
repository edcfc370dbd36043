// The stand-alone secret entry page (/servers/{alias}/secrets): the page the management
// tools send users to, so that secret values are typed here and never pass through the AI
// client. Values are read from the inputs only when sent, sent only to the secret route,
// and the inputs are emptied at once: they are never kept in state, the URL or the page.
// A server that declares no secret yet can be given one here: its name is added to the
// server's entry through the configure route, and the value is then typed as for any other.
import { useRef, useState } from "react";
import {
  Badge,
  Button,
  Card,
  CardContent,
  CardDescription,
  CardHeader,
  CardTitle,
  Input,
  Label,
  toast,
  useBackend,
} from "/qov/components.js";
import { ArrowLeft, KeyRound } from "lucide-react";
import { Link } from "../../lib/app-router.tsx";
import { errorText, useApi } from "../../lib/app-data.tsx";
import { ErrorNote } from "./page-header.tsx";

interface SecretStatus {
  key: string;
  path?: Record<string, string>;
  stored: boolean;
  source: string | null;
}

// Declares one more secret of the server: only its name, never a value.
function DeclareSecret({ alias, onDeclared, first }: { alias: string; onDeclared: () => void; first: boolean }) {
  const backend = useBackend();
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const errorBox = useRef<HTMLDivElement>(null);

  const declare = async (e: React.FormEvent) => {
    e.preventDefault();
    const n = name.trim();
    setError(null);
    if (n === "") {
      setError("Type the secret's name first, such as API_TOKEN.");
      return;
    }
    setBusy(true);
    try {
      await backend.request(`/api/servers/${encodeURIComponent(alias)}`, { method: "PATCH", body: JSON.stringify({ secrets: [n] }) });
      setName("");
      toast.success(`${alias} now declares ${n}; type its value below`);
      onDeclared();
    } catch (err) {
      setError(errorText(err));
      setTimeout(() => errorBox.current?.focus(), 0);
    } finally {
      setBusy(false);
    }
  };

  return (
    <form onSubmit={declare} className="flex flex-col gap-2 border-t pt-4" data-testid="declare-secret">
      <h2 className="text-sm font-medium">{first ? "Declare a secret" : "Declare another secret"}</h2>
      <p className="text-xs text-muted-foreground">
        The name goes into the server's configuration and the server receives the value as an environment variable of that name.
      </p>
      <div className="flex flex-wrap gap-2">
        <Label htmlFor="declare-secret-name" className="sr-only">Secret name</Label>
        <Input id="declare-secret-name" value={name} placeholder="API_TOKEN" autoComplete="off" spellCheck={false}
          className="w-56 font-mono" onChange={(e: React.ChangeEvent<HTMLInputElement>) => setName(e.target.value)} />
        <Button type="submit" variant="outline" disabled={busy}>{busy ? "Declaring…" : "Declare"}</Button>
      </div>
      {error && <ErrorNote ref={errorBox}>{error}</ErrorNote>}
    </form>
  );
}

function SecretRow({ alias, slot, onSaved }: { alias: string; slot: SecretStatus; onSaved: () => void }) {
  const backend = useBackend();
  const input = useRef<HTMLInputElement>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const id = `secret-${slot.key.replace(/[^A-Za-z0-9_-]/g, "-")}`;

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    const value = input.current?.value ?? "";
    if (value === "") return setError("Type a value first.");
    setError(null);
    setBusy(true);
    try {
      const body: Record<string, unknown> = { server: alias, key: slot.key, value };
      if (slot.path) body.path = slot.path;
      await backend.request("/api/secrets", { method: "POST", body: JSON.stringify(body) });
      if (input.current) input.current.value = "";
      toast.success(`Saved ${slot.key}`);
      onSaved();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form onSubmit={save} className="flex flex-col gap-2 border-b py-4 last:border-b-0" data-testid="secret-row" data-key={slot.key}>
      <div className="flex items-center justify-between gap-2">
        <Label htmlFor={id} className="font-mono">{slot.key}</Label>
        {slot.stored ? (
          <Badge variant="success" data-testid="secret-stored">stored in {slot.source}</Badge>
        ) : (
          <Badge variant="warning">not set</Badge>
        )}
      </div>
      <div className="flex gap-2">
        <Input id={id} ref={input} type="password" autoComplete="new-password" spellCheck={false}
          placeholder={slot.stored ? "Type a new value to replace it" : "Value"} />
        <Button type="submit" disabled={busy}>{busy ? "Saving…" : "Save"}</Button>
      </div>
      {error && <ErrorNote>{error}</ErrorNote>}
    </form>
  );
}

export function SecretEntryPage({ alias }: { alias: string }) {
  const list = useApi<{ secrets: SecretStatus[] }>(`/api/servers/${encodeURIComponent(alias)}/secrets`);
  const backendInfo = useApi<{ backend: string; path: string | null }>("/api/secrets/backend");
  const where =
    backendInfo.data?.backend === "keychain"
      ? "the system keyring"
      : backendInfo.data?.backend === "file"
        ? "the protected secrets file"
        : "the secret store";

  return (
    <main className="flex min-h-screen items-start justify-center bg-muted/40 px-4 py-8 sm:py-16">
      <div className="flex w-full max-w-xl flex-col gap-4">
        <div className="flex flex-wrap items-center justify-between gap-2">
          <img src="/qov/files/logo-qov-reg.svg" alt="QOV" className="h-7 dark:hidden" />
          <img src="/qov/files/logo-qov-rev.svg" alt="QOV" className="hidden h-7 dark:block" />
          <Link to={`/servers/${encodeURIComponent(alias)}/config`} className="inline-flex items-center gap-1 text-sm text-muted-foreground hover:text-foreground">
            <ArrowLeft className="size-4" /> Back to {alias}
          </Link>
        </div>
        <Card>
          <CardHeader>
            <CardTitle className="text-xl">
              <h1 className="flex min-w-0 items-center gap-2 break-all">
                <KeyRound className="size-5 shrink-0" aria-hidden="true" /> Secrets for {alias}
              </h1>
            </CardTitle>
            <CardDescription>
              Values go to {where} and are never written to the configuration or shown again.
            </CardDescription>
          </CardHeader>
          <CardContent>
            {list.error && <ErrorNote>{list.error}</ErrorNote>}
            {!list.data && !list.error && <p className="text-sm text-muted-foreground">Loading…</p>}
            {list.data && list.data.secrets.length === 0 && (
              <p className="pb-4 text-sm text-muted-foreground" data-testid="no-secrets">
                This server declares no secrets yet.
              </p>
            )}
            {list.data && list.data.secrets.map((s) => <SecretRow key={s.key} alias={alias} slot={s} onSaved={list.reload} />)}
            {list.data && <DeclareSecret alias={alias} first={list.data.secrets.length === 0} onDeclared={list.reload} />}
          </CardContent>
        </Card>
      </div>
    </main>
  );
}
