// The add-server drawer (/add): a custom server started from a command or reached at a
// URL. Secret values go in their own fields and travel only as secret_values, so the
// route stores them in the secret store and the configuration gets their names.
import { useEffect, useRef, useState } from "react";
import {
  Button,
  Input,
  Label,
  Sheet,
  SheetContent,
  SheetDescription,
  SheetFooter,
  SheetHeader,
  SheetTitle,
  Textarea,
  toast,
  useBackend,
} from "/qov/components.js";
import { useRouter } from "../../lib/app-router.tsx";
import { useHealth } from "../../lib/app-health.tsx";
import { cx, errorText } from "../../lib/app-data.tsx";
import { ErrorNote } from "./page-header.tsx";

function parseEnv(text: string): { env: Record<string, string>; bad: string | null } {
  const env: Record<string, string> = {};
  for (const raw of text.split("\n")) {
    const line = raw.trim();
    if (!line) continue;
    const eq = line.indexOf("=");
    if (eq <= 0) return { env, bad: line };
    env[line.slice(0, eq).trim()] = line.slice(eq + 1);
  }
  return { env, bad: null };
}

function lines(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

interface SecretRow {
  id: number;
  name: string;
}

export function AddServerSheet({ open }: { open: boolean }) {
  const { navigate, setDirty } = useRouter();
  const backend = useBackend();
  const health = useHealth();
  const [kind, setKind] = useState<"command" | "url">("command");
  const [alias, setAlias] = useState("");
  const [command, setCommand] = useState("");
  const [args, setArgs] = useState("");
  const [envText, setEnvText] = useState("");
  const [url, setUrl] = useState("");
  const [secrets, setSecrets] = useState<SecretRow[]>([]);
  const secretValues = useRef(new Map<number, HTMLInputElement | null>());
  const nextId = useRef(1);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // Each failed attempt moves focus to the error, which sits above the buttons and so is
  // in sight however long the form is.
  const errorBox = useRef<HTMLDivElement>(null);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (error && errorBox.current) errorBox.current.focus();
  }, [error, attempt]);
  const fail = (text: string) => {
    setError(text);
    setAttempt((n) => n + 1);
  };

  const touch = () => setDirty("add-server", true);
  const reset = () => {
    setAlias("");
    setCommand("");
    setArgs("");
    setEnvText("");
    setUrl("");
    setSecrets([]);
    setError(null);
    setDirty("add-server", false);
  };

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setError(null);
    if (!alias.trim()) return fail("Give the server an alias.");
    if (kind === "command" && !command.trim()) return fail("Give the command that starts the server.");
    if (kind === "url" && !url.trim()) return fail("Give the server's URL.");
    const { env, bad } = parseEnv(envText);
    if (bad !== null) return fail(`Environment lines are NAME=value; "${bad}" is not.`);
    const body: Record<string, unknown> = { alias: alias.trim() };
    if (kind === "command") {
      body.command = command.trim();
      body.args = lines(args);
    } else {
      body.url = url.trim();
    }
    if (Object.keys(env).length > 0) body.env = env;
    const named = secrets.filter((s) => s.name.trim() !== "");
    if (named.length > 0) {
      body.secrets = named.map((s) => s.name.trim());
      body.secret_values = named
        .map((s) => ({ path: { kind: "secret", name: s.name.trim() }, value: secretValues.current.get(s.id)?.value ?? "" }))
        .filter((s) => s.value !== "");
    }
    setBusy(true);
    try {
      await backend.request("/api/servers", { method: "POST", body: JSON.stringify(body) });
      const added = alias.trim();
      toast.success(`Added ${added}; it is starting`);
      reset();
      health.reload();
      navigate(`/servers/${encodeURIComponent(added)}/activity`, { replace: true });
    } catch (err) {
      fail(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Sheet open={open} onOpenChange={(o: boolean) => !o && navigate("/servers/")}>
      <SheetContent side="right" className="w-[28rem] max-w-full sm:max-w-md" data-testid="add-server"
        onCloseAutoFocus={(e: Event) => {
          // The drawer opens from the page's button, not from a trigger of its own: focus
          // goes back there rather than to the document's body.
          const opener = document.querySelector<HTMLElement>('[data-testid="open-add-server"]');
          if (opener) {
            e.preventDefault();
            opener.focus();
          }
        }}>
        <form onSubmit={submit} className="flex h-full flex-col">
          <SheetHeader className="border-b p-6">
            <SheetTitle>Add a server</SheetTitle>
            <SheetDescription>A custom MCP server, started from a command or reached at a URL.</SheetDescription>
          </SheetHeader>
          <div className="flex flex-1 flex-col gap-5 overflow-y-auto p-6">
            <div className="flex flex-col gap-2">
              <Label htmlFor="add-alias">Alias</Label>
              <Input id="add-alias" name="alias" placeholder="notes" value={alias} autoComplete="off"
                onChange={(e: any) => { setAlias(e.target.value); touch(); }} />
              <p className="text-xs text-muted-foreground">Its tools are named after it, as alias__tool.</p>
            </div>
            <div className="flex flex-col gap-2">
              <Label>Runs as</Label>
              <div className="inline-flex w-fit rounded-md border p-0.5" role="radiogroup">
                {(["command", "url"] as const).map((k) => (
                  <button key={k} type="button" role="radio" aria-checked={kind === k}
                    className={cx("rounded px-3 py-1 text-sm", kind === k ? "bg-primary text-primary-foreground" : "text-muted-foreground hover:text-foreground")}
                    onClick={() => { setKind(k); touch(); }}>
                    {k === "command" ? "Local command" : "Remote URL"}
                  </button>
                ))}
              </div>
            </div>
            {kind === "command" ? (
              <>
                <div className="flex flex-col gap-2">
                  <Label htmlFor="add-command">Command</Label>
                  <Input id="add-command" name="command" placeholder="npx" value={command} className="font-mono"
                    onChange={(e: any) => { setCommand(e.target.value); touch(); }} />
                </div>
                <div className="flex flex-col gap-2">
                  <Label htmlFor="add-args">Arguments, one per line</Label>
                  <Textarea id="add-args" name="args" rows={3} value={args} className="font-mono"
                    onChange={(e: any) => { setArgs(e.target.value); touch(); }} />
                </div>
              </>
            ) : (
              <div className="flex flex-col gap-2">
                <Label htmlFor="add-url">URL</Label>
                <Input id="add-url" name="url" placeholder="https://example.com/mcp" value={url} className="font-mono"
                  onChange={(e: any) => { setUrl(e.target.value); touch(); }} />
              </div>
            )}
            <div className="flex flex-col gap-2">
              <Label htmlFor="add-env">Environment, NAME=value per line</Label>
              <Textarea id="add-env" name="env" rows={3} value={envText} className="font-mono"
                onChange={(e: any) => { setEnvText(e.target.value); touch(); }} />
            </div>
            <div className="flex flex-col gap-2">
              <div className="flex items-center justify-between">
                <Label>Secrets</Label>
                <Button type="button" variant="ghost" size="sm"
                  onClick={() => { setSecrets((s) => [...s, { id: nextId.current++, name: "" }]); touch(); }}>
                  Add secret
                </Button>
              </div>
              <p className="text-xs text-muted-foreground">
                Stored in the secret store and passed to the server as environment variables; never written to the configuration.
              </p>
              {secrets.map((s) => (
                <div key={s.id} className="flex gap-2">
                  <Input aria-label="Secret name" placeholder="API_TOKEN" value={s.name} className="w-40 font-mono"
                    onChange={(e: any) => setSecrets((all) => all.map((x) => (x.id === s.id ? { ...x, name: e.target.value } : x)))} />
                  <Input aria-label="Secret value" type="password" autoComplete="new-password" placeholder="value"
                    ref={(el: HTMLInputElement | null) => { secretValues.current.set(s.id, el); }} />
                </div>
              ))}
            </div>
          </div>
          {error && (
            <div className="border-t px-6 pt-4" data-testid="add-server-error">
              <ErrorNote ref={errorBox}>{error}</ErrorNote>
            </div>
          )}
          <SheetFooter className={cx("flex-row justify-end gap-2 p-6", !error && "border-t")}>
            <Button type="button" variant="outline" onClick={() => { reset(); navigate("/servers/"); }}>
              Cancel
            </Button>
            <Button type="submit" disabled={busy}>
              {busy ? "Adding…" : "Add server"}
            </Button>
          </SheetFooter>
        </form>
      </SheetContent>
    </Sheet>
  );
}
