/**
 * @description A scrolling region with thin styled scroll bars; give it a height.
 * @props every <div> attribute; ScrollBar: orientation?: "vertical" | "horizontal".
 */
import * as React from "react";
import * as P from "@radix-ui/react-scroll-area";
import { cn } from "../../lib/utils";

/** @description A scrolling region with styled scroll bars. */
export function ScrollArea({ className, children, ...p }: React.ComponentProps<typeof P.Root>) {
  return (
    <P.Root data-slot="scroll-area" className={cn("relative overflow-hidden", className)} {...p}>
      <P.Viewport data-slot="scroll-area-viewport" className="size-full rounded-[inherit]">{children}</P.Viewport>
      <ScrollBar />
      <P.Corner />
    </P.Root>
  );
}
/** @description The scroll bar of a scroll area. */
export function ScrollBar({ className, orientation = "vertical", ...p }: React.ComponentProps<typeof P.ScrollAreaScrollbar>) {
  return (
    <P.ScrollAreaScrollbar data-slot="scroll-area-scrollbar" orientation={orientation} className={cn("flex touch-none select-none p-px transition-colors", orientation === "vertical" ? "h-full w-2.5 border-l border-l-transparent" : "h-2.5 flex-col border-t border-t-transparent", className)} {...p}>
      <P.ScrollAreaThumb className="relative flex-1 rounded-full bg-border" />
    </P.ScrollAreaScrollbar>
  );
}
