/**
 * @description A menu opened by right-clicking its trigger area: ContextMenu, ContextMenuTrigger, ContextMenuContent, ContextMenuItem, ContextMenuCheckboxItem, ContextMenuLabel, ContextMenuSeparator, ContextMenuGroup, ContextMenuSub with ContextMenuSubTrigger and ContextMenuSubContent.
 * @props ContextMenuItem: onSelect?, variant?: "default" | "destructive", disabled?; ContextMenuCheckboxItem: checked?, onCheckedChange?.
 */
import * as React from "react";
import * as P from "@radix-ui/react-context-menu";
import { CheckIcon, ChevronRightIcon, CircleIcon } from "lucide-react";
import { cn } from "../../lib/utils";

const itemClass =
  "relative flex cursor-default select-none items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none focus:bg-accent focus:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[variant=destructive]:text-destructive [&_svg]:size-4 [&_svg]:shrink-0";
const contentClass = "z-50 min-w-[8rem] overflow-hidden rounded-md border bg-popover p-1 text-popover-foreground shadow-md";

/** @description A menu opened by right-clicking its trigger area. */
export const ContextMenu = (p: React.ComponentProps<typeof P.Root>) => <P.Root data-slot="context-menu" {...p} />;
/** @description The area whose right-click opens a context menu. */
export const ContextMenuTrigger = (p: React.ComponentProps<typeof P.Trigger>) => <P.Trigger data-slot="context-menu-trigger" {...p} />;
/** @description The panel of a context menu's items. */
export function ContextMenuContent({ className, ...p }: React.ComponentProps<typeof P.Content>) {
  return (
    <P.Portal>
      <P.Content data-slot="context-menu-content" className={cn(contentClass, className)} {...p} />
    </P.Portal>
  );
}
/** @description A group of related context menu items. */
export const ContextMenuGroup = (p: React.ComponentProps<typeof P.Group>) => <P.Group data-slot="context-menu-group" {...p} />;
/** @description One action of a context menu. */
export function ContextMenuItem({ className, inset, variant = "default", ...p }: React.ComponentProps<typeof P.Item> & { inset?: boolean; variant?: "default" | "destructive" }) {
  return <P.Item data-slot="context-menu-item" data-inset={inset} data-variant={variant} className={cn(itemClass, inset && "pl-8", className)} {...p} />;
}
/** @description A context menu item that is checked or not. */
export function ContextMenuCheckboxItem({ className, children, ...p }: React.ComponentProps<typeof P.CheckboxItem>) {
  return (
    <P.CheckboxItem data-slot="context-menu-checkbox-item" className={cn(itemClass, "pl-8", className)} {...p}>
      <span className="absolute left-2 flex size-3.5 items-center justify-center">
        <P.ItemIndicator>
          <CheckIcon className="size-4" />
        </P.ItemIndicator>
      </span>
      {children}
    </P.CheckboxItem>
  );
}
/** @description A heading inside a context menu. */
export const ContextMenuLabel = ({ className, ...p }: React.ComponentProps<typeof P.Label>) => <P.Label data-slot="context-menu-label" className={cn("px-2 py-1.5 text-sm font-medium", className)} {...p} />;
/** @description A line between context menu items. */
export const ContextMenuSeparator = ({ className, ...p }: React.ComponentProps<typeof P.Separator>) => <P.Separator data-slot="context-menu-separator" className={cn("-mx-1 my-1 h-px bg-border", className)} {...p} />;
/** @description The keyboard shortcut shown beside a context menu item. */
export const ContextMenuShortcut = ({ className, ...p }: React.HTMLAttributes<HTMLSpanElement>) => <span data-slot="context-menu-shortcut" className={cn("ml-auto text-xs tracking-widest text-muted-foreground", className)} {...p} />;
/** @description A submenu of a context menu. */
export const ContextMenuSub = (p: React.ComponentProps<typeof P.Sub>) => <P.Sub data-slot="context-menu-sub" {...p} />;
/** @description The item that opens a context menu's submenu. */
export function ContextMenuSubTrigger({ className, children, ...p }: React.ComponentProps<typeof P.SubTrigger>) {
  return (
    <P.SubTrigger data-slot="context-menu-sub-trigger" className={cn(itemClass, "data-[state=open]:bg-accent", className)} {...p}>
      {children}
      <ChevronRightIcon className="ml-auto size-4" />
    </P.SubTrigger>
  );
}
/** @description The panel of a context menu's submenu. */
export const ContextMenuSubContent = ({ className, ...p }: React.ComponentProps<typeof P.SubContent>) => <P.SubContent data-slot="context-menu-sub-content" className={cn(contentClass, "shadow-lg", className)} {...p} />;
/** @description Renders a context menu's panel outside the page flow. */
export const ContextMenuPortal = (p: React.ComponentProps<typeof P.Portal>) => <P.Portal data-slot="context-menu-portal" {...p} />;
/** @description A set of context menu items of which one is chosen. */
export const ContextMenuRadioGroup = (p: React.ComponentProps<typeof P.RadioGroup>) => <P.RadioGroup data-slot="context-menu-radio-group" {...p} />;
/** @description One choice of a context menu radio group. */
export function ContextMenuRadioItem({ className, children, ...p }: React.ComponentProps<typeof P.RadioItem>) {
  return (
    <P.RadioItem data-slot="context-menu-radio-item" className={cn(itemClass, "pl-8", className)} {...p}>
      <span className="absolute left-2 flex size-3.5 items-center justify-center">
        <P.ItemIndicator>
          <CircleIcon className="size-2 fill-current" />
        </P.ItemIndicator>
      </span>
      {children}
    </P.RadioItem>
  );
}
