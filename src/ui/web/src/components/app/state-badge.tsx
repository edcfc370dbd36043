// A server's state as a badge, coloured by what it means for the user; a stopped server
// whose restart is scheduled carries a second badge that says so.
import { Badge } from "/qov/components.js";

const variants: Record<string, string> = {
  running: "success",
  starting: "warning",
  restarting: "warning",
  stopped: "destructive",
  disabled: "secondary",
};

export function StateBadge({ state, retrying }: { state: string | undefined; retrying?: boolean }) {
  const s = state || "unknown";
  return (
    <span className="inline-flex shrink-0 flex-wrap items-center gap-1">
      <Badge variant={variants[s] ?? "outline"} className="whitespace-nowrap" data-testid="server-state" data-state={s}>
        {s}
      </Badge>
      {retrying && (
        <Badge variant="warning" className="whitespace-nowrap" data-testid="retrying">
          retrying
        </Badge>
      )}
    </span>
  );
}
