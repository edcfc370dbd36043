import * as React from "react";
import { cva, type VariantProps } from "class-variance-authority";
import { cn } from "../../lib/utils";

const calloutVariants = cva("flex gap-3 rounded-xl border border-primary/30 bg-primary/5 text-card-foreground", {
  variants: { size: { md: "p-4 text-sm", lg: "p-6 text-base", sm: "p-3 text-xs" } },
  defaultVariants: { size: "md" },
});

/**
 * @description A highlighted card that calls attention to one message, with an optional icon and actions.
 * @props size: 'md' | 'lg' | 'sm'
 */
export function CalloutCard({ className, size, icon, children, ...p }: React.HTMLAttributes<HTMLDivElement> & VariantProps<typeof calloutVariants> & { icon?: React.ReactNode }) {
  return (
    <div data-slot="callout-card" className={cn(calloutVariants({ size }), className)} {...p}>
      {icon && <div className="shrink-0 text-primary [&_svg]:size-5">{icon}</div>}
      <div className="flex min-w-0 flex-1 flex-col gap-2">{children}</div>
    </div>
  );
}
