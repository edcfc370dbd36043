/**
 * @description A spinning indicator for work in progress.
 * @props size?: number (pixels, default 16); plus every <svg> attribute.
 */
import * as React from "react";
import { Loader2Icon } from "lucide-react";
import { cn } from "../../lib/utils";

const spinnerSizes = { tiny: 12, xs: 16, sm: 20, md: 28, lg: 32, xl: 40, huge: 44 };
type SpinnerSize = keyof typeof spinnerSizes;

/**
 * @description A spinning indicator for work in progress.
 * @props variant: 'default' | 'subtle'
 * @props size: 'md' | 'lg' | 'xl' | 'sm' | 'xs' | 'huge' | 'tiny'
 * @props labelPos: 'before' | 'after' | 'top' | 'bottom'
 * @props label: string
 */
export function Spinner({ className, size = 16, variant = "default", label, labelPos = "after", ...p }: Omit<React.SVGProps<SVGSVGElement>, "size"> & { size?: number | SpinnerSize; variant?: "default" | "subtle"; label?: string; labelPos?: "before" | "after" | "top" | "bottom" }) {
  const px = typeof size === "number" ? size : spinnerSizes[size];
  const icon = <Loader2Icon role="status" aria-label={label ?? "Loading ..."} data-slot="spinner" width={px} height={px} className={cn("animate-spin", variant === "subtle" && "text-muted-foreground", !label && className)} {...(p as object)} />;
  if (!label) return icon;
  const column = labelPos === "top" || labelPos === "bottom";
  const first = labelPos === "before" || labelPos === "top";
  const text = <span className="text-sm text-muted-foreground">{label}</span>;
  return (
    <div data-slot="spinner-with-label" className={cn("inline-flex items-center gap-2", column && "flex-col", className)}>
      {first && text}
      {icon}
      {!first && text}
    </div>
  );
}
