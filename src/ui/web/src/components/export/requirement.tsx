// One server a dashboard needs, as a person reads it: where it comes from, which version
// and how it is started, rather than the manifest's JSON.
export interface Requirement {
  provenance?: string;
  source?: string;
  registry?: string;
  version?: string;
  config?: { command?: string; args?: string[]; url?: string; image?: string; transport?: string };
  note?: string;
}

// The labels the import review of the tools uses too.
const provenanceText: Record<string, string> = {
  custom: "Custom",
  external: "User-added",
  brimvale: "Brimvale",
};

export function RequirementFacts({ requirement: r }: { requirement: Requirement }) {
  const rows: Array<[string, string]> = [];
  if (r.provenance) rows.push(["Where this server comes from", provenanceText[r.provenance] ?? r.provenance]);
  if (r.source) rows.push(["Source", r.source]);
  if (r.registry) rows.push(["Registry URL", r.registry]);
  if (r.version) rows.push(["Version range needed", r.version]);
  if (r.config?.command) rows.push(["Command", r.config.command]);
  if (r.config?.args && r.config.args.length > 0) rows.push(["Arguments", r.config.args.join(" ")]);
  if (r.config?.image) rows.push(["Container image", r.config.image]);
  if (r.config?.url) rows.push(["Server URL", r.config.url]);
  if (r.config?.transport) rows.push(["Transport", r.config.transport]);
  if (r.note) rows.push(["Note", r.note]);
  if (rows.length === 0) return null;
  return (
    <dl className="grid grid-cols-1 gap-x-4 gap-y-1 text-sm sm:grid-cols-[13rem_minmax(0,1fr)]" data-testid="requirement-facts">
      {rows.map(([k, v]) => (
        <div key={k} className="contents">
          <dt className="text-muted-foreground">{k}</dt>
          <dd className="min-w-0 break-all font-mono text-xs leading-5">{v}</dd>
        </div>
      ))}
    </dl>
  );
}
