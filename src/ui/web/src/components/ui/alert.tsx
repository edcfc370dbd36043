/**
 * @description A callout box for a message that needs attention: Alert with AlertTitle and AlertDescription, an optional icon as first child.
 * @props variant: "default" | "destructive"; plus every <div> attribute.
 */
import * as React from "react";
import { cva, type VariantProps } from "class-variance-authority";
import { cn } from "../../lib/utils";

const alertVariants = cva(
  "relative grid w-full grid-cols-[0_1fr] items-start gap-y-0.5 rounded-lg border px-4 py-3 text-sm has-[>svg]:grid-cols-[1rem_1fr] has-[>svg]:gap-x-3 [&>svg]:size-4 [&>svg]:translate-y-0.5",
  {
    variants: {
      variant: {
        default: "bg-card text-card-foreground",
        destructive: "bg-card text-destructive [&>svg]:text-current",
      },
    },
    defaultVariants: { variant: "default" },
  },
);

/** @description A callout box for a message that needs attention, with an optional icon. */
export function Alert({ className, variant, ...p }: React.HTMLAttributes<HTMLDivElement> & VariantProps<typeof alertVariants>) {
  return <div data-slot="alert" role="alert" className={cn(alertVariants({ variant }), className)} {...p} />;
}
/** @description The title line of an alert. */
export const AlertTitle = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="alert-title" className={cn("col-start-2 min-h-4 font-medium tracking-tight", className)} {...p} />;
/** @description The message text of an alert. */
export const AlertDescription = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="alert-description" className={cn("col-start-2 grid gap-1 text-sm text-muted-foreground", className)} {...p} />;
