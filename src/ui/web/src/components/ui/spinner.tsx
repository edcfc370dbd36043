/**
 * @description A spinning indicator for work in progress.
 * @props size?: number (pixels, default 16); plus every <svg> attribute.
 */
import * as React from "react";
import { Loader2Icon } from "lucide-react";
import { cn } from "../../lib/utils";

export function Spinner({ className, size = 16, ...p }: React.SVGProps<SVGSVGElement> & { size?: number }) {
  return <Loader2Icon role="status" aria-label="Loading" data-slot="spinner" width={size} height={size} className={cn("animate-spin", className)} {...(p as object)} />;
}
