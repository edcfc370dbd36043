/**
 * @description A short hint shown on hover or focus: Tooltip, TooltipTrigger, TooltipContent; TooltipProvider sets the delay for a subtree.
 * @props TooltipProvider: delayDuration?: number (ms); TooltipContent: side?, sideOffset?.
 */
import * as React from "react";
import * as P from "@radix-ui/react-tooltip";
import { cn } from "../../lib/utils";

export const TooltipProvider = ({ delayDuration = 0, ...p }: React.ComponentProps<typeof P.Provider>) => <P.Provider data-slot="tooltip-provider" delayDuration={delayDuration} {...p} />;
export const Tooltip = (p: React.ComponentProps<typeof P.Root>) => (
  <TooltipProvider>
    <P.Root data-slot="tooltip" {...p} />
  </TooltipProvider>
);
export const TooltipTrigger = (p: React.ComponentProps<typeof P.Trigger>) => <P.Trigger data-slot="tooltip-trigger" {...p} />;
export function TooltipContent({ className, sideOffset = 4, children, ...p }: React.ComponentProps<typeof P.Content>) {
  return (
    <P.Portal>
      <P.Content data-slot="tooltip-content" sideOffset={sideOffset} className={cn("z-50 w-fit rounded-md bg-primary px-3 py-1.5 text-xs text-primary-foreground", className)} {...p}>
        {children}
        <P.Arrow className="z-50 size-2.5 fill-primary" />
      </P.Content>
    </P.Portal>
  );
}
