// A server's state as a badge, coloured by what it means for the user.
import { Badge } from "/qov/components.js";

const variants: Record<string, string> = {
  running: "success",
  starting: "warning",
  restarting: "warning",
  stopped: "destructive",
  disabled: "secondary",
};

export function StateBadge({ state }: { state: string | undefined }) {
  const s = state || "unknown";
  return (
    <Badge variant={variants[s] ?? "outline"} data-testid="server-state" data-state={s}>
      {s}
    </Badge>
  );
}
