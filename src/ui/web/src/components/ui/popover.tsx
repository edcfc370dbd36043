/**
 * @description A floating panel anchored to its trigger: Popover, PopoverTrigger, PopoverContent, PopoverAnchor.
 * @props PopoverContent: align?: "start" | "center" | "end", sideOffset?: number.
 */
import * as React from "react";
import * as P from "@radix-ui/react-popover";
import { cn } from "../../lib/utils";

/** @description A floating panel opened from a trigger. */
export const Popover = (p: React.ComponentProps<typeof P.Root>) => <P.Root data-slot="popover" {...p} />;
/** @description The element that opens a popover. */
export const PopoverTrigger = (p: React.ComponentProps<typeof P.Trigger>) => <P.Trigger data-slot="popover-trigger" {...p} />;
/** @description Positions a popover against an element other than its trigger. */
export const PopoverAnchor = (p: React.ComponentProps<typeof P.Anchor>) => <P.Anchor data-slot="popover-anchor" {...p} />;
/** @description The panel of a popover. */
export function PopoverContent({ className, align = "center", sideOffset = 4, ...p }: React.ComponentProps<typeof P.Content>) {
  return (
    <P.Portal>
      <P.Content data-slot="popover-content" align={align} sideOffset={sideOffset} className={cn("z-50 w-72 rounded-md border bg-popover p-4 text-popover-foreground shadow-md outline-none", className)} {...p} />
    </P.Portal>
  );
}
