// The efficiency surface: what code mode and progressive tool disclosure saved, in
// tokens, overall and per server; refreshed every minute.
import {
  Empty,
  EmptyDescription,
  EmptyHeader,
  EmptyTitle,
  Stat,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableHeader,
  TableRow,
} from "/qov/components.js";
import { useApi, formatCount, formatTime } from "../../lib/app-data.tsx";
import { ErrorNote, PageHeader } from "./page-header.tsx";

interface Amounts {
  in?: number;
  out?: number;
}
interface Figure {
  gross?: Amounts;
  net?: Amounts;
  pct?: number;
  basis?: string;
}
interface Entry {
  tokenizer: string;
  execute?: Figure;
  disclosure?: Figure;
  total?: Figure;
}
interface Row {
  tokenizer: string;
  server?: string;
  execute: Figure;
}
interface Report {
  status: string;
  range: { requested: { start: string | null; end: string | null }; effective: { start: string | null; end: string | null } | null };
  aggregate?: Entry[];
  grouped?: Row[];
}

const sum = (a?: Amounts) => (a ? (a.in ?? 0) + (a.out ?? 0) : 0);
const pct = (p?: number) => (typeof p === "number" ? `${p.toFixed(1)}%` : "—");

export function EfficiencyPage() {
  const report = useApi<Report>("/api/metrics?group_by=server", 60000);
  const r = report.data;
  const entry = r?.aggregate?.[0];
  const rows = (r?.grouped ?? []).slice().sort((a, b) => sum(b.execute.gross) - sum(b.execute.net) - (sum(a.execute.gross) - sum(a.execute.net)));

  return (
    <div className="flex flex-col">
      <PageHeader
        title="Efficiency"
        description="Tokens that code mode and progressive tool disclosure kept out of the model's context, against what plain MCP would have cost."
      />
      {report.error && <ErrorNote>{report.error}</ErrorNote>}
      {!r && !report.error && <p className="text-sm text-muted-foreground">Loading…</p>}
      {r && r.status !== "ok" && (
        <Empty className="border" data-testid="efficiency-empty">
          <EmptyHeader>
            <EmptyTitle>No savings yet</EmptyTitle>
            <EmptyDescription>
              Figures appear here once the AI client has explored tools or run code-mode scripts through this gateway.
            </EmptyDescription>
          </EmptyHeader>
        </Empty>
      )}
      {r && r.status === "ok" && entry && (
        <div className="flex flex-col gap-6" data-testid="efficiency-figures">
          <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-4">
            <Stat label="Tokens saved" value={formatCount(sum(entry.total?.gross) - sum(entry.total?.net))} hint={`${pct(entry.total?.pct)} of plain MCP`} />
            <Stat label="Plain MCP would have used" value={formatCount(sum(entry.total?.gross))} hint="tokens" />
            <Stat label="Actually exchanged" value={formatCount(sum(entry.total?.net))} hint="tokens" />
            <Stat label="Code mode saved" value={pct(entry.execute?.pct)}
              hint={entry.execute ? `${formatCount(sum(entry.execute.gross) - sum(entry.execute.net))} tokens${entry.execute.basis === "apportioned" ? ", apportioned" : ""}` : "no scripts yet"} />
          </div>
          {entry.disclosure && (
            <p className="text-sm text-muted-foreground">
              Progressive disclosure: {formatCount(sum(entry.disclosure.gross))} tokens of tool schemas in plain MCP,{" "}
              {formatCount(sum(entry.disclosure.net))} exchanged ({pct(entry.disclosure.pct)} saved).
            </p>
          )}
          <div>
            <h2 className="mb-2 text-lg font-semibold">Code mode per server</h2>
            {rows.length === 0 ? (
              <p className="text-sm text-muted-foreground">No script has called a server's tools yet.</p>
            ) : (
              <div className="rounded-lg border">
                <Table data-testid="efficiency-servers">
                  <TableHeader>
                    <TableRow>
                      <TableHead>Server</TableHead>
                      <TableHead className="text-right">Plain MCP</TableHead>
                      <TableHead className="text-right">Exchanged</TableHead>
                      <TableHead className="text-right">Saved</TableHead>
                      <TableHead className="text-right">Share saved</TableHead>
                    </TableRow>
                  </TableHeader>
                  <TableBody>
                    {rows.map((row, i) => (
                      <TableRow key={(row.server ?? "") + i}>
                        <TableCell className="font-medium">{row.server || "—"}</TableCell>
                        <TableCell className="text-right tabular-nums">{formatCount(sum(row.execute.gross))}</TableCell>
                        <TableCell className="text-right tabular-nums">{formatCount(sum(row.execute.net))}</TableCell>
                        <TableCell className="text-right tabular-nums">{formatCount(sum(row.execute.gross) - sum(row.execute.net))}</TableCell>
                        <TableCell className="text-right tabular-nums">{pct(row.execute.pct)}</TableCell>
                      </TableRow>
                    ))}
                  </TableBody>
                </Table>
              </div>
            )}
          </div>
          {r.range.effective?.start && (
            <p className="text-xs text-muted-foreground">
              Counted from {formatTime(r.range.effective.start)} to {formatTime(r.range.effective.end)}.
            </p>
          )}
        </div>
      )}
    </div>
  );
}
