/**
 * @description A preview card shown while the pointer rests on its trigger: HoverCard, HoverCardTrigger, HoverCardContent.
 * @props HoverCard: openDelay?, closeDelay?: number (ms); HoverCardContent: align?, sideOffset?.
 */
import * as React from "react";
import * as P from "@radix-ui/react-hover-card";
import { cn } from "../../lib/utils";

/** @description A card of details shown while the pointer rests on its trigger. */
export const HoverCard = (p: React.ComponentProps<typeof P.Root>) => <P.Root data-slot="hover-card" {...p} />;
/** @description The element whose hover shows a hover card. */
export const HoverCardTrigger = (p: React.ComponentProps<typeof P.Trigger>) => <P.Trigger data-slot="hover-card-trigger" {...p} />;
/** @description The card a hover card shows. */
export function HoverCardContent({ className, align = "center", sideOffset = 4, ...p }: React.ComponentProps<typeof P.Content>) {
  return (
    <P.Portal>
      <P.Content data-slot="hover-card-content" align={align} sideOffset={sideOffset} className={cn("z-50 w-64 rounded-md border bg-popover p-4 text-popover-foreground shadow-md outline-none", className)} {...p} />
    </P.Portal>
  );
}
