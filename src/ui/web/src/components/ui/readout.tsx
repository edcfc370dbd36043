import * as React from "react";
import { cn } from "../../lib/utils";

/** @description One figure with its label and an optional unit, for a metric in a card or a row. */
export function Readout({ label, value, unit, className, ...p }: React.HTMLAttributes<HTMLDivElement> & { label: React.ReactNode; value: React.ReactNode; unit?: React.ReactNode }) {
  return (
    <div data-slot="readout" className={cn("flex flex-col gap-0.5", className)} {...p}>
      <span className="text-xs text-muted-foreground">{label}</span>
      <span className="text-2xl font-semibold tabular-nums">
        {value}
        {unit && <span className="ml-1 text-sm font-normal text-muted-foreground">{unit}</span>}
      </span>
    </div>
  );
}
