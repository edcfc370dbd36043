/**
 * @description An application menu bar of several menus: Menubar, MenubarMenu, MenubarTrigger, MenubarContent, MenubarItem, MenubarCheckboxItem, MenubarLabel, MenubarSeparator, MenubarGroup, MenubarSub with MenubarSubTrigger and MenubarSubContent.
 * @props MenubarItem: onSelect?, variant?: "default" | "destructive", disabled?; MenubarCheckboxItem: checked?, onCheckedChange?.
 */
import * as React from "react";
import * as P from "@radix-ui/react-menubar";
import { CheckIcon, ChevronRightIcon } from "lucide-react";
import { cn } from "../../lib/utils";

const itemClass =
  "relative flex cursor-default select-none items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none focus:bg-accent focus:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[variant=destructive]:text-destructive [&_svg]:size-4 [&_svg]:shrink-0";
const contentClass = "z-50 min-w-[8rem] overflow-hidden rounded-md border bg-popover p-1 text-popover-foreground shadow-md";

export const Menubar = ({ className, ...p }: React.ComponentProps<typeof P.Root>) => <P.Root data-slot="menubar" className={cn("flex h-9 items-center gap-1 rounded-md border bg-background p-1 shadow-xs", className)} {...p} />;
export const MenubarMenu = (p: React.ComponentProps<typeof P.Menu>) => <P.Menu data-slot="menubar-menu" {...p} />;
export const MenubarTrigger = ({ className, ...p }: React.ComponentProps<typeof P.Trigger>) => <P.Trigger data-slot="menubar-trigger" className={cn("flex select-none items-center rounded-sm px-2 py-1 text-sm font-medium outline-none focus:bg-accent data-[state=open]:bg-accent", className)} {...p} />;
export function MenubarContent({ className, ...p }: React.ComponentProps<typeof P.Content>) {
  return (
    <P.Portal>
      <P.Content data-slot="menubar-content" className={cn(contentClass, className)} {...p} />
    </P.Portal>
  );
}
export const MenubarGroup = (p: React.ComponentProps<typeof P.Group>) => <P.Group data-slot="menubar-group" {...p} />;
export function MenubarItem({ className, inset, variant = "default", ...p }: React.ComponentProps<typeof P.Item> & { inset?: boolean; variant?: "default" | "destructive" }) {
  return <P.Item data-slot="menubar-item" data-inset={inset} data-variant={variant} className={cn(itemClass, inset && "pl-8", className)} {...p} />;
}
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
export const MenubarLabel = ({ className, ...p }: React.ComponentProps<typeof P.Label>) => <P.Label data-slot="menubar-label" className={cn("px-2 py-1.5 text-sm font-medium", className)} {...p} />;
export const MenubarSeparator = ({ className, ...p }: React.ComponentProps<typeof P.Separator>) => <P.Separator data-slot="menubar-separator" className={cn("-mx-1 my-1 h-px bg-border", className)} {...p} />;
export const MenubarShortcut = ({ className, ...p }: React.HTMLAttributes<HTMLSpanElement>) => <span data-slot="menubar-shortcut" className={cn("ml-auto text-xs tracking-widest text-muted-foreground", className)} {...p} />;
export const MenubarSub = (p: React.ComponentProps<typeof P.Sub>) => <P.Sub data-slot="menubar-sub" {...p} />;
export function MenubarSubTrigger({ className, children, ...p }: React.ComponentProps<typeof P.SubTrigger>) {
  return (
    <P.SubTrigger data-slot="menubar-sub-trigger" className={cn(itemClass, "data-[state=open]:bg-accent", className)} {...p}>
      {children}
      <ChevronRightIcon className="ml-auto size-4" />
    </P.SubTrigger>
  );
}
export const MenubarSubContent = ({ className, ...p }: React.ComponentProps<typeof P.SubContent>) => <P.SubContent data-slot="menubar-sub-content" className={cn(contentClass, "shadow-lg", className)} {...p} />;
