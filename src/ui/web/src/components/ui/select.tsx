/**
 * @description A drop-down list to pick one value: Select, SelectTrigger, SelectValue, SelectContent, SelectGroup, SelectLabel, SelectItem, SelectSeparator.
 * @props Select: value?, defaultValue?, onValueChange?: (value: string) => void; SelectValue: placeholder?; SelectItem: value: string.
 */
import * as React from "react";
import * as P from "@radix-ui/react-select";
import { CheckIcon, ChevronDownIcon, ChevronUpIcon } from "lucide-react";
import { cn } from "../../lib/utils";

/** @description A field that opens a list to pick one value. */
export const Select = (p: React.ComponentProps<typeof P.Root>) => <P.Root data-slot="select" {...p} />;
/** @description A titled group of select options. */
export const SelectGroup = (p: React.ComponentProps<typeof P.Group>) => <P.Group data-slot="select-group" {...p} />;
/** @description The chosen value shown in a select's field. */
export const SelectValue = (p: React.ComponentProps<typeof P.Value>) => <P.Value data-slot="select-value" {...p} />;
/** @description The field that shows a select's value and opens its list. */
export function SelectTrigger({ className, children, ...p }: React.ComponentProps<typeof P.Trigger>) {
  return (
    <P.Trigger data-slot="select-trigger" className={cn("flex h-9 w-fit items-center justify-between gap-2 whitespace-nowrap rounded-md border border-input bg-transparent px-3 py-2 text-sm shadow-xs outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:cursor-not-allowed disabled:opacity-50 data-[placeholder]:text-muted-foreground", className)} {...p}>
      {children}
      <P.Icon asChild>
        <ChevronDownIcon className="size-4 opacity-50" />
      </P.Icon>
    </P.Trigger>
  );
}
/** @description The list a select opens. */
export function SelectContent({ className, children, position = "popper", ...p }: React.ComponentProps<typeof P.Content>) {
  return (
    <P.Portal>
      <P.Content data-slot="select-content" position={position} className={cn("relative z-50 max-h-96 min-w-[8rem] overflow-y-auto rounded-md border bg-popover text-popover-foreground shadow-md", position === "popper" && "translate-y-1", className)} {...p}>
        <P.Viewport className="p-1">{children}</P.Viewport>
      </P.Content>
    </P.Portal>
  );
}
/** @description The title of a group of select options. */
export const SelectLabel = ({ className, ...p }: React.ComponentProps<typeof P.Label>) => <P.Label data-slot="select-label" className={cn("px-2 py-1.5 text-xs text-muted-foreground", className)} {...p} />;
/** @description One option of a select. */
export function SelectItem({ className, children, ...p }: React.ComponentProps<typeof P.Item>) {
  return (
    <P.Item data-slot="select-item" className={cn("relative flex w-full cursor-default select-none items-center gap-2 rounded-sm py-1.5 pl-2 pr-8 text-sm outline-none focus:bg-accent focus:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50", className)} {...p}>
      <span className="absolute right-2 flex size-3.5 items-center justify-center">
        <P.ItemIndicator>
          <CheckIcon className="size-4" />
        </P.ItemIndicator>
      </span>
      <P.ItemText>{children}</P.ItemText>
    </P.Item>
  );
}
/** @description A line between select options. */
export const SelectSeparator = ({ className, ...p }: React.ComponentProps<typeof P.Separator>) => <P.Separator data-slot="select-separator" className={cn("pointer-events-none -mx-1 my-1 h-px bg-border", className)} {...p} />;
/** @description Scrolls a long select list up. */
export const SelectScrollUpButton = ({ className, ...p }: React.ComponentProps<typeof P.ScrollUpButton>) => (
  <P.ScrollUpButton data-slot="select-scroll-up-button" className={cn("flex cursor-default items-center justify-center py-1", className)} {...p}>
    <ChevronUpIcon className="size-4" />
  </P.ScrollUpButton>
);
/** @description Scrolls a long select list down. */
export const SelectScrollDownButton = ({ className, ...p }: React.ComponentProps<typeof P.ScrollDownButton>) => (
  <P.ScrollDownButton data-slot="select-scroll-down-button" className={cn("flex cursor-default items-center justify-center py-1", className)} {...p}>
    <ChevronDownIcon className="size-4" />
  </P.ScrollDownButton>
);
