/**
 * @description A thin horizontal or vertical rule between groups of content.
 * @props orientation?: "horizontal" | "vertical"; decorative?: boolean (default true).
 */
import * as React from "react";
import * as SeparatorPrimitive from "@radix-ui/react-separator";
import { cn } from "../../lib/utils";

/** @description A thin line between pieces of content. */
export function Separator({ className, orientation = "horizontal", decorative = true, ...p }: React.ComponentProps<typeof SeparatorPrimitive.Root>) {
  return <SeparatorPrimitive.Root data-slot="separator" decorative={decorative} orientation={orientation} className={cn("shrink-0 bg-border data-[orientation=horizontal]:h-px data-[orientation=horizontal]:w-full data-[orientation=vertical]:h-full data-[orientation=vertical]:w-px", className)} {...p} />;
}
