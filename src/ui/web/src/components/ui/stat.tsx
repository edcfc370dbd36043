/**
 * @description A headline figure for dashboards: a label, a large value, and an optional change marked up (green) or down (red) and a hint line.
 * @props label: string; value: ReactNode; delta?: number (percent; sign decides the colour); hint?: ReactNode; icon?: ReactNode.
 */
import * as React from "react";
import { TrendingDownIcon, TrendingUpIcon } from "lucide-react";
import { cn } from "../../lib/utils";

export function Stat({ label, value, delta, hint, icon, className }: { label: string; value: React.ReactNode; delta?: number; hint?: React.ReactNode; icon?: React.ReactNode; className?: string }) {
  return (
    <div data-slot="stat" className={cn("flex flex-col gap-1 rounded-xl border bg-card p-4 text-card-foreground shadow-sm", className)}>
      <div className="flex items-center justify-between text-sm text-muted-foreground">
        <span>{label}</span>
        {icon}
      </div>
      <div className="text-2xl font-semibold tabular-nums">{value}</div>
      {(delta !== undefined || hint) && (
        <div className="flex items-center gap-2 text-xs text-muted-foreground">
          {delta !== undefined && (
            <span className={cn("inline-flex items-center gap-1 font-medium", delta >= 0 ? "text-success" : "text-destructive")}>
              {delta >= 0 ? <TrendingUpIcon className="size-3" /> : <TrendingDownIcon className="size-3" />}
              {delta >= 0 ? "+" : ""}
              {delta}%
            </span>
          )}
          {hint}
        </div>
      )}
    </div>
  );
}
