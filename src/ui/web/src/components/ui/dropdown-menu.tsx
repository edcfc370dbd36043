/**
 * @description A menu of actions opened from a button: DropdownMenu, DropdownMenuTrigger, DropdownMenuContent, DropdownMenuItem, DropdownMenuCheckboxItem, DropdownMenuLabel, DropdownMenuSeparator, DropdownMenuGroup, DropdownMenuSub with DropdownMenuSubTrigger and DropdownMenuSubContent.
 * @props DropdownMenuContent: align?, sideOffset?; DropdownMenuItem: onSelect?, variant?: "default" | "destructive", disabled?; DropdownMenuCheckboxItem: checked?, onCheckedChange?.
 */
import * as React from "react";
import * as P from "@radix-ui/react-dropdown-menu";
import { CheckIcon, ChevronRightIcon, CircleIcon } from "lucide-react";
import { cn } from "../../lib/utils";

const itemClass =
  "relative flex cursor-default select-none items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none focus:bg-accent focus:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[variant=destructive]:text-destructive [&_svg]:size-4 [&_svg]:shrink-0";
const contentClass = "z-50 min-w-[8rem] overflow-hidden rounded-md border bg-popover p-1 text-popover-foreground shadow-md";

/** @description A menu of actions opened from a button. */
export const DropdownMenu = (p: React.ComponentProps<typeof P.Root>) => <P.Root data-slot="dropdown-menu" {...p} />;
/** @description The button that opens a dropdown menu. */
export const DropdownMenuTrigger = (p: React.ComponentProps<typeof P.Trigger>) => <P.Trigger data-slot="dropdown-menu-trigger" {...p} />;
/** @description The panel of a dropdown menu's items. */
export function DropdownMenuContent({ className, ...p }: React.ComponentProps<typeof P.Content>) {
  return (
    <P.Portal>
      <P.Content data-slot="dropdown-menu-content" className={cn(contentClass, className)} {...p} />
    </P.Portal>
  );
}
/** @description A group of related dropdown menu items. */
export const DropdownMenuGroup = (p: React.ComponentProps<typeof P.Group>) => <P.Group data-slot="dropdown-menu-group" {...p} />;
/** @description One action of a dropdown menu. */
export function DropdownMenuItem({ className, inset, variant = "default", ...p }: React.ComponentProps<typeof P.Item> & { inset?: boolean; variant?: "default" | "destructive" }) {
  return <P.Item data-slot="dropdown-menu-item" data-inset={inset} data-variant={variant} className={cn(itemClass, inset && "pl-8", className)} {...p} />;
}
/** @description A dropdown menu item that is checked or not. */
export function DropdownMenuCheckboxItem({ className, children, ...p }: React.ComponentProps<typeof P.CheckboxItem>) {
  return (
    <P.CheckboxItem data-slot="dropdown-menu-checkbox-item" className={cn(itemClass, "pl-8", className)} {...p}>
      <span className="absolute left-2 flex size-3.5 items-center justify-center">
        <P.ItemIndicator>
          <CheckIcon className="size-4" />
        </P.ItemIndicator>
      </span>
      {children}
    </P.CheckboxItem>
  );
}
/** @description A heading inside a dropdown menu. */
export const DropdownMenuLabel = ({ className, ...p }: React.ComponentProps<typeof P.Label>) => <P.Label data-slot="dropdown-menu-label" className={cn("px-2 py-1.5 text-sm font-medium", className)} {...p} />;
/** @description A line between dropdown menu items. */
export const DropdownMenuSeparator = ({ className, ...p }: React.ComponentProps<typeof P.Separator>) => <P.Separator data-slot="dropdown-menu-separator" className={cn("-mx-1 my-1 h-px bg-border", className)} {...p} />;
/** @description The keyboard shortcut shown beside a dropdown menu item. */
export const DropdownMenuShortcut = ({ className, ...p }: React.HTMLAttributes<HTMLSpanElement>) => <span data-slot="dropdown-menu-shortcut" className={cn("ml-auto text-xs tracking-widest text-muted-foreground", className)} {...p} />;
/** @description A submenu of a dropdown menu. */
export const DropdownMenuSub = (p: React.ComponentProps<typeof P.Sub>) => <P.Sub data-slot="dropdown-menu-sub" {...p} />;
/** @description The item that opens a dropdown menu's submenu. */
export function DropdownMenuSubTrigger({ className, children, ...p }: React.ComponentProps<typeof P.SubTrigger>) {
  return (
    <P.SubTrigger data-slot="dropdown-menu-sub-trigger" className={cn(itemClass, "data-[state=open]:bg-accent", className)} {...p}>
      {children}
      <ChevronRightIcon className="ml-auto size-4" />
    </P.SubTrigger>
  );
}
/** @description The panel of a dropdown menu's submenu. */
export const DropdownMenuSubContent = ({ className, ...p }: React.ComponentProps<typeof P.SubContent>) => <P.SubContent data-slot="dropdown-menu-sub-content" className={cn(contentClass, "shadow-lg", className)} {...p} />;
/** @description Renders a dropdown menu's panel outside the page flow. */
export const DropdownMenuPortal = (p: React.ComponentProps<typeof P.Portal>) => <P.Portal data-slot="dropdown-menu-portal" {...p} />;
/** @description A set of dropdown menu items of which one is chosen. */
export const DropdownMenuRadioGroup = (p: React.ComponentProps<typeof P.RadioGroup>) => <P.RadioGroup data-slot="dropdown-menu-radio-group" {...p} />;
/** @description One choice of a dropdown menu radio group. */
export function DropdownMenuRadioItem({ className, children, ...p }: React.ComponentProps<typeof P.RadioItem>) {
  return (
    <P.RadioItem data-slot="dropdown-menu-radio-item" className={cn(itemClass, "pl-8", className)} {...p}>
      <span className="absolute left-2 flex size-3.5 items-center justify-center">
        <P.ItemIndicator>
          <CircleIcon className="size-2 fill-current" />
        </P.ItemIndicator>
      </span>
      {children}
    </P.RadioItem>
  );
}
