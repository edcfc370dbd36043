/**
 * @description A floating panel anchored to its trigger: Popover, PopoverTrigger, PopoverContent, PopoverAnchor.
 * @props PopoverContent: align?: "start" | "center" | "end", sideOffset?: number.
 */
import * as React from "react";
import * as P from "@radix-ui/react-popover";
import { cn } from "../../lib/utils";

export const Popover = (p: React.ComponentProps<typeof P.Root>) => <P.Root data-slot="popover" {...p} />;
export const PopoverTrigger = (p: React.ComponentProps<typeof P.Trigger>) => <P.Trigger data-slot="popover-trigger" {...p} />;
export const PopoverAnchor = (p: React.ComponentProps<typeof P.Anchor>) => <P.Anchor data-slot="popover-anchor" {...p} />;
export function PopoverContent({ className, align = "center", sideOffset = 4, ...p }: React.ComponentProps<typeof P.Content>) {
  return (
    <P.Portal>
      <P.Content data-slot="popover-content" align={align} sideOffset={sideOffset} className={cn("z-50 w-72 rounded-md border bg-popover p-4 text-popover-foreground shadow-md outline-none", className)} {...p} />
    </P.Portal>
  );
}
