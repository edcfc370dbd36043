/**
 * @description A short hint shown on hover or focus: Tooltip, TooltipTrigger, TooltipContent; TooltipProvider sets the delay for a subtree.
 * @props TooltipProvider: delayDuration?: number (ms); TooltipContent: side?, sideOffset?.
 */
import * as React from "react";
import * as P from "@radix-ui/react-tooltip";
import { cn } from "../../lib/utils";

/** @description Sets the tooltip delay for the components below it. */
export const TooltipProvider = ({ delayDuration = 0, ...p }: React.ComponentProps<typeof P.Provider>) => <P.Provider data-slot="tooltip-provider" delayDuration={delayDuration} {...p} />;
type TooltipVariant = "default" | "brand" | "inverted";
const TooltipVariantContext = React.createContext<TooltipVariant>("default");
const tooltipLook: Record<TooltipVariant, [string, string]> = {
  default: ["bg-primary text-primary-foreground", "fill-primary"],
  brand: ["bg-primary text-primary-foreground", "fill-primary"],
  inverted: ["bg-foreground text-background", "fill-foreground"],
};
/**
 * @description A short hint shown on hover or focus.
 * @props variant: 'default' | 'brand' | 'inverted'
 */
export const Tooltip = ({ variant = "default", ...p }: React.ComponentProps<typeof P.Root> & { variant?: TooltipVariant }) => (
  <TooltipProvider>
    <TooltipVariantContext.Provider value={variant}>
      <P.Root data-slot="tooltip" {...p} />
    </TooltipVariantContext.Provider>
  </TooltipProvider>
);
/** @description The element whose hover or focus shows a tooltip. */
export const TooltipTrigger = (p: React.ComponentProps<typeof P.Trigger>) => <P.Trigger data-slot="tooltip-trigger" {...p} />;
/** @description The hint a tooltip shows. */
export function TooltipContent({ className, sideOffset = 4, variant, children, ...p }: React.ComponentProps<typeof P.Content> & { variant?: TooltipVariant }) {
  const inherited = React.useContext(TooltipVariantContext);
  const [look, arrow] = tooltipLook[variant ?? inherited];
  return (
    <P.Portal>
      <P.Content data-slot="tooltip-content" sideOffset={sideOffset} className={cn("z-50 w-fit rounded-md px-3 py-1.5 text-xs", look, className)} {...p}>
        {children}
        <P.Arrow className={cn("z-50 size-2.5", arrow)} />
      </P.Content>
    </P.Portal>
  );
}
