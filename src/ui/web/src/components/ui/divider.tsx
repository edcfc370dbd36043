import * as React from "react";
import { cn } from "../../lib/utils";

/**
 * @description A dividing line that may hold a label, aligned at the start, centre or end.
 * @props orientation: 'horizontal' | 'vertical'
 */
export function Divider({ className, orientation = "horizontal", alignment = "center", children, ...p }: React.HTMLAttributes<HTMLDivElement> & { orientation?: "horizontal" | "vertical"; alignment?: "start" | "center" | "end" }) {
  const vertical = orientation === "vertical";
  const line = cn("bg-border", vertical ? "w-px flex-1" : "h-px flex-1");
  return (
    <div role="separator" aria-orientation={orientation} data-slot="divider" className={cn("flex items-center gap-2 text-xs text-muted-foreground", vertical ? "h-full flex-col" : "w-full", className)} {...p}>
      {alignment !== "start" || !children ? <span className={line} /> : null}
      {children}
      {children && alignment !== "end" ? <span className={line} /> : null}
    </div>
  );
}
