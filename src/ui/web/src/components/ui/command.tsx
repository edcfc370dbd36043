/**
 * @description A searchable list of commands (a command palette), alone or in a dialog: Command, CommandInput, CommandList, CommandEmpty, CommandGroup, CommandItem, CommandSeparator, CommandShortcut, CommandDialog.
 * @props CommandInput: placeholder?, value?, onValueChange?; CommandItem: value?, onSelect?: (value: string) => void; CommandDialog: open?, onOpenChange?, title?, description?.
 */
import * as React from "react";
import { Command as P } from "cmdk";
import { SearchIcon } from "lucide-react";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "./dialog";
import { cn } from "../../lib/utils";

/** @description A searchable list of commands, filtered as the user types. */
export const Command = ({ className, ...p }: React.ComponentProps<typeof P>) => <P data-slot="command" className={cn("flex h-full w-full flex-col overflow-hidden rounded-md bg-popover text-popover-foreground", className)} {...p} />;
/** @description A command list in a modal dialog. */
export function CommandDialog({ title = "Command Palette", description = "Search for a command to run...", children, ...p }: React.ComponentProps<typeof Dialog> & { title?: string; description?: string }) {
  return (
    <Dialog {...p}>
      <DialogHeader className="sr-only">
        <DialogTitle>{title}</DialogTitle>
        <DialogDescription>{description}</DialogDescription>
      </DialogHeader>
      <DialogContent className="overflow-hidden p-0">
        <Command>{children}</Command>
      </DialogContent>
    </Dialog>
  );
}
/** @description The search field of a command list. */
export function CommandInput({ className, ...p }: React.ComponentProps<typeof P.Input>) {
  return (
    <div data-slot="command-input-wrapper" className="flex h-9 items-center gap-2 border-b px-3">
      <SearchIcon className="size-4 shrink-0 opacity-50" />
      <P.Input data-slot="command-input" className={cn("flex h-10 w-full rounded-md bg-transparent py-3 text-sm outline-none placeholder:text-muted-foreground disabled:opacity-50", className)} {...p} />
    </div>
  );
}
/** @description The scrolling list of a command menu's groups and items. */
export const CommandList = ({ className, ...p }: React.ComponentProps<typeof P.List>) => <P.List data-slot="command-list" className={cn("max-h-[300px] overflow-y-auto overflow-x-hidden", className)} {...p} />;
/** @description What a command list shows when nothing matches. */
export const CommandEmpty = (p: React.ComponentProps<typeof P.Empty>) => <P.Empty data-slot="command-empty" className="py-6 text-center text-sm" {...p} />;
/** @description A titled group of commands. */
export const CommandGroup = ({ className, ...p }: React.ComponentProps<typeof P.Group>) => <P.Group data-slot="command-group" className={cn("overflow-hidden p-1 text-foreground [&_[cmdk-group-heading]]:px-2 [&_[cmdk-group-heading]]:py-1.5 [&_[cmdk-group-heading]]:text-xs [&_[cmdk-group-heading]]:font-medium [&_[cmdk-group-heading]]:text-muted-foreground", className)} {...p} />;
/** @description A line between command groups. */
export const CommandSeparator = ({ className, ...p }: React.ComponentProps<typeof P.Separator>) => <P.Separator data-slot="command-separator" className={cn("-mx-1 h-px bg-border", className)} {...p} />;
/** @description One selectable command. */
export const CommandItem = ({ className, ...p }: React.ComponentProps<typeof P.Item>) => <P.Item data-slot="command-item" className={cn("relative flex cursor-default select-none items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none data-[disabled=true]:pointer-events-none data-[selected=true]:bg-accent data-[selected=true]:text-accent-foreground data-[disabled=true]:opacity-50 [&_svg]:size-4", className)} {...p} />;
/** @description The keyboard shortcut shown beside a command. */
export const CommandShortcut = ({ className, ...p }: React.HTMLAttributes<HTMLSpanElement>) => <span data-slot="command-shortcut" className={cn("ml-auto text-xs tracking-widest text-muted-foreground", className)} {...p} />;
