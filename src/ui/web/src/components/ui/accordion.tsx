/**
 * @description Stacked sections that expand and collapse: Accordion with AccordionItem, AccordionTrigger and AccordionContent.
 * @props Accordion: type: "single" | "multiple", collapsible?: boolean, value?, defaultValue?, onValueChange?; AccordionItem: value: string.
 */
import * as React from "react";
import * as AccordionPrimitive from "@radix-ui/react-accordion";
import { ChevronDownIcon } from "lucide-react";
import { cn } from "../../lib/utils";

/** @description Stacked sections that expand and collapse, one or several at a time. */
export const Accordion = (p: React.ComponentProps<typeof AccordionPrimitive.Root>) => <AccordionPrimitive.Root data-slot="accordion" {...p} />;
/** @description One section of an accordion: its trigger and its content. */
export const AccordionItem = ({ className, ...p }: React.ComponentProps<typeof AccordionPrimitive.Item>) => <AccordionPrimitive.Item data-slot="accordion-item" className={cn("border-b last:border-b-0", className)} {...p} />;
const triggerSize = { md: "py-4 text-sm", lg: "py-4 text-base", xl: "py-5 text-lg" };
/**
 * @description The heading button that opens and closes an accordion section.
 * @props size: 'md' | 'lg' | 'xl'
 * @props iconPlacement: 'left' | 'right'
 */
export function AccordionTrigger({ className, children, size = "md", iconPlacement = "right", ...p }: React.ComponentProps<typeof AccordionPrimitive.Trigger> & { size?: "md" | "lg" | "xl"; iconPlacement?: "left" | "right" }) {
  const icon = <ChevronDownIcon className="pointer-events-none size-4 shrink-0 translate-y-0.5 text-muted-foreground transition-transform duration-200" />;
  return (
    <AccordionPrimitive.Header className="flex">
      <AccordionPrimitive.Trigger data-slot="accordion-trigger" className={cn("flex flex-1 items-start gap-4 rounded-md text-left font-medium outline-none transition-all hover:underline focus-visible:ring-2 focus-visible:ring-ring [&[data-state=open]>svg]:rotate-180", triggerSize[size], iconPlacement === "right" && "justify-between", className)} {...p}>
        {iconPlacement === "left" && icon}
        {children}
        {iconPlacement === "right" && icon}
      </AccordionPrimitive.Trigger>
    </AccordionPrimitive.Header>
  );
}
/** @description The body of an accordion section, shown while it is open. */
export function AccordionContent({ className, children, ...p }: React.ComponentProps<typeof AccordionPrimitive.Content>) {
  return (
    <AccordionPrimitive.Content data-slot="accordion-content" className="overflow-hidden text-sm" {...p}>
      <div className={cn("pb-4 pt-0", className)}>{children}</div>
    </AccordionPrimitive.Content>
  );
}
