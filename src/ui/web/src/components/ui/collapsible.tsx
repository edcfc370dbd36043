/**
 * @description A region shown or hidden by a trigger: Collapsible, CollapsibleTrigger, CollapsibleContent.
 * @props Collapsible: open?, defaultOpen?, onOpenChange?: (open: boolean) => void.
 */
import * as React from "react";
import * as CollapsiblePrimitive from "@radix-ui/react-collapsible";

/** @description A region that shows or hides its content. */
export const Collapsible = (p: React.ComponentProps<typeof CollapsiblePrimitive.Root>) => <CollapsiblePrimitive.Root data-slot="collapsible" {...p} />;
/** @description The element that opens and closes a collapsible. */
export const CollapsibleTrigger = (p: React.ComponentProps<typeof CollapsiblePrimitive.Trigger>) => <CollapsiblePrimitive.Trigger data-slot="collapsible-trigger" {...p} />;
/** @description The content a collapsible shows and hides. */
export const CollapsibleContent = (p: React.ComponentProps<typeof CollapsiblePrimitive.Content>) => <CollapsiblePrimitive.Content data-slot="collapsible-content" {...p} />;
