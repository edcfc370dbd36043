/**
 * @description A horizontal bar showing how far a task has come.
 * @props value: number from 0 to 100; max?: number.
 */
import * as React from "react";
import * as ProgressPrimitive from "@radix-ui/react-progress";
import { cva, type VariantProps } from "class-variance-authority";
import { cn } from "../../lib/utils";

const indicatorVariants = cva("h-full w-full flex-1 transition-all", {
  variants: {
    status: { default: "bg-primary", danger: "bg-destructive", success: "bg-success", warning: "bg-warning" },
    animationStyle: { static: "", animated: "animate-pulse", indeterminate: "w-1/3 animate-pulse" },
  },
  defaultVariants: { status: "default", animationStyle: "static" },
});
const progressVariants = cva("relative w-full overflow-hidden rounded-full bg-primary/20", {
  variants: { variant: { default: "" }, size: { md: "h-2", lg: "h-3" } },
  defaultVariants: { variant: "default", size: "md" },
});

// The bar's fill. Given as Progress's child to set its own status; a Progress with a value
// and no children draws a default one.
/**
 * @description The fill of a progress bar, with its value and status.
 * @props status: 'default' | 'danger' | 'success' | 'warning'
 * @props animationStyle: 'static' | 'animated' | 'indeterminate'
 */
export function ProgressIndicator({ className, value, status, animationStyle, style, ...p }: React.ComponentProps<typeof ProgressPrimitive.Indicator> & VariantProps<typeof indicatorVariants> & { value?: number | null }) {
  const shift = animationStyle === "indeterminate" ? 0 : 100 - (value || 0);
  return <ProgressPrimitive.Indicator data-slot="progress-indicator" className={cn(indicatorVariants({ status, animationStyle }), className)} style={{ transform: `translateX(-${shift}%)`, ...style }} {...p} />;
}

/**
 * @description A horizontal bar showing how far a task has come.
 * @props variant: 'default'
 * @props size: 'md' | 'lg'
 */
export function Progress({ className, value, variant, size, children, ...p }: React.ComponentProps<typeof ProgressPrimitive.Root> & VariantProps<typeof progressVariants>) {
  return (
    <ProgressPrimitive.Root data-slot="progress" value={value} className={cn(progressVariants({ variant, size }), className)} {...p}>
      {children ?? <ProgressIndicator value={value} />}
    </ProgressPrimitive.Root>
  );
}
Progress.Indicator = ProgressIndicator;
