/**
 * @description An application menu bar of several menus: Menubar, MenubarMenu, MenubarTrigger, MenubarContent, MenubarItem, MenubarCheckboxItem, MenubarLabel, MenubarSeparator, MenubarGroup, MenubarSub with MenubarSubTrigger and MenubarSubContent.
 * @props MenubarItem: onSelect?, variant?: "default" | "destructive", disabled?; MenubarCheckboxItem: checked?, onCheckedChange?.
 */
import * as React from "react";
import * as P from "@radix-ui/react-menubar";
import { CheckIcon, ChevronRightIcon, CircleIcon } from "lucide-react";
import { cn } from "../../lib/utils";

const itemClass =
  "relative flex cursor-default select-none items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none focus:bg-accent focus:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[variant=destructive]:text-destructive [&_svg]:size-4 [&_svg]:shrink-0";
const contentClass = "z-50 min-w-[8rem] overflow-hidden rounded-md border bg-popover p-1 text-popover-foreground shadow-md";

/** @description An application menu bar of several menus. */
export const Menubar = ({ className, ...p }: React.ComponentProps<typeof P.Root>) => <P.Root data-slot="menubar" className={cn("flex h-9 items-center gap-1 rounded-md border bg-background p-1 shadow-xs", className)} {...p} />;
/** @description One menu of a menu bar. */
export const MenubarMenu = (p: React.ComponentProps<typeof P.Menu>) => <P.Menu data-slot="menubar-menu" {...p} />;
/** @description The menu bar entry that opens its menu. */
export const MenubarTrigger = ({ className, ...p }: React.ComponentProps<typeof P.Trigger>) => <P.Trigger data-slot="menubar-trigger" className={cn("flex select-none items-center rounded-sm px-2 py-1 text-sm font-medium outline-none focus:bg-accent data-[state=open]:bg-accent", className)} {...p} />;
/** @description The panel of a menu bar menu's items. */
export function MenubarContent({ className, ...p }: React.ComponentProps<typeof P.Content>) {
  return (
    <P.Portal>
      <P.Content data-slot="menubar-content" className={cn(contentClass, className)} {...p} />
    </P.Portal>
  );
}
/** @description A group of related menu bar menu items. */
export const MenubarGroup = (p: React.ComponentProps<typeof P.Group>) => <P.Group data-slot="menubar-group" {...p} />;
/** @description One action of a menu bar menu. */
export function MenubarItem({ className, inset, variant = "default", ...p }: React.ComponentProps<typeof P.Item> & { inset?: boolean; variant?: "default" | "destructive" }) {
  return <P.Item data-slot="menubar-item" data-inset={inset} data-variant={variant} className={cn(itemClass, inset && "pl-8", className)} {...p} />;
}
/** @description A menu bar menu item that is checked or not. */
export function MenubarCheckboxItem({ className, children, ...p }: React.ComponentProps<typeof P.CheckboxItem>) {
  return (
    <P.CheckboxItem data-slot="menubar-checkbox-item" className={cn(itemClass, "pl-8", className)} {...p}>
      <span className="absolute left-2 flex size-3.5 items-center justify-center">
        <P.ItemIndicator>
          <CheckIcon className="size-4" />
        </P.ItemIndicator>
      </span>
      {children}
    </P.CheckboxItem>
  );
}
/** @description A heading inside a menu bar menu. */
export const MenubarLabel = ({ className, ...p }: React.ComponentProps<typeof P.Label>) => <P.Label data-slot="menubar-label" className={cn("px-2 py-1.5 text-sm font-medium", className)} {...p} />;
/** @description A line between menu bar menu items. */
export const MenubarSeparator = ({ className, ...p }: React.ComponentProps<typeof P.Separator>) => <P.Separator data-slot="menubar-separator" className={cn("-mx-1 my-1 h-px bg-border", className)} {...p} />;
/** @description The keyboard shortcut shown beside a menu bar menu item. */
export const MenubarShortcut = ({ className, ...p }: React.HTMLAttributes<HTMLSpanElement>) => <span data-slot="menubar-shortcut" className={cn("ml-auto text-xs tracking-widest text-muted-foreground", className)} {...p} />;
/** @description A submenu of a menu bar menu. */
export const MenubarSub = (p: React.ComponentProps<typeof P.Sub>) => <P.Sub data-slot="menubar-sub" {...p} />;
/** @description The item that opens a menu bar menu's submenu. */
export function MenubarSubTrigger({ className, children, ...p }: React.ComponentProps<typeof P.SubTrigger>) {
  return (
    <P.SubTrigger data-slot="menubar-sub-trigger" className={cn(itemClass, "data-[state=open]:bg-accent", className)} {...p}>
      {children}
      <ChevronRightIcon className="ml-auto size-4" />
    </P.SubTrigger>
  );
}
/** @description The panel of a menu bar menu's submenu. */
export const MenubarSubContent = ({ className, ...p }: React.ComponentProps<typeof P.SubContent>) => <P.SubContent data-slot="menubar-sub-content" className={cn(contentClass, "shadow-lg", className)} {...p} />;
/** @description Renders a menu bar menu's panel outside the page flow. */
export const MenubarPortal = (p: React.ComponentProps<typeof P.Portal>) => <P.Portal data-slot="menubar-portal" {...p} />;
/** @description A set of menu bar menu items of which one is chosen. */
export const MenubarRadioGroup = (p: React.ComponentProps<typeof P.RadioGroup>) => <P.RadioGroup data-slot="menubar-radio-group" {...p} />;
/** @description One choice of a menu bar menu radio group. */
export function MenubarRadioItem({ className, children, ...p }: React.ComponentProps<typeof P.RadioItem>) {
  return (
    <P.RadioItem data-slot="menubar-radio-item" className={cn(itemClass, "pl-8", className)} {...p}>
      <span className="absolute left-2 flex size-3.5 items-center justify-center">
        <P.ItemIndicator>
          <CircleIcon className="size-2 fill-current" />
        </P.ItemIndicator>
      </span>
      {children}
    </P.RadioItem>
  );
}
