/**
 * @description A region shown or hidden by a trigger: Collapsible, CollapsibleTrigger, CollapsibleContent.
 * @props Collapsible: open?, defaultOpen?, onOpenChange?: (open: boolean) => void.
 */
import * as React from "react";
import * as CollapsiblePrimitive from "@radix-ui/react-collapsible";

export const Collapsible = (p: React.ComponentProps<typeof CollapsiblePrimitive.Root>) => <CollapsiblePrimitive.Root data-slot="collapsible" {...p} />;
export const CollapsibleTrigger = (p: React.ComponentProps<typeof CollapsiblePrimitive.Trigger>) => <CollapsiblePrimitive.Trigger data-slot="collapsible-trigger" {...p} />;
export const CollapsibleContent = (p: React.ComponentProps<typeof CollapsiblePrimitive.Content>) => <CollapsiblePrimitive.Content data-slot="collapsible-content" {...p} />;
