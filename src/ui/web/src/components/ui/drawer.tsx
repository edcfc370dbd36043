/**
 * @description A panel dragged up from the bottom (or in from a side) with a grab handle: Drawer, DrawerTrigger, DrawerContent, DrawerHeader, DrawerTitle, DrawerDescription, DrawerFooter, DrawerClose.
 * @props Drawer: open?, onOpenChange?, direction?: "top" | "bottom" | "left" | "right".
 */
import * as React from "react";
import { Drawer as P } from "vaul";
import { cn } from "../../lib/utils";

/** @description A panel dragged up from the bottom edge or in from a side. */
export const Drawer = (p: React.ComponentProps<typeof P.Root>) => <P.Root data-slot="drawer" {...p} />;
/** @description The element that opens a drawer. */
export const DrawerTrigger = (p: React.ComponentProps<typeof P.Trigger>) => <P.Trigger data-slot="drawer-trigger" {...p} />;
/** @description The element that closes a drawer. */
export const DrawerClose = (p: React.ComponentProps<typeof P.Close>) => <P.Close data-slot="drawer-close" {...p} />;
/** @description The panel of a drawer, with its grab handle. */
export function DrawerContent({ className, children, ...p }: React.ComponentProps<typeof P.Content>) {
  return (
    <P.Portal>
      <P.Overlay className="fixed inset-0 z-50 bg-black/50" />
      <P.Content data-slot="drawer-content" className={cn("fixed inset-x-0 bottom-0 z-50 mt-24 flex h-auto max-h-[80vh] flex-col rounded-t-lg border-t bg-background", className)} {...p}>
        <div className="mx-auto mt-4 h-2 w-24 shrink-0 rounded-full bg-muted" />
        {children}
      </P.Content>
    </P.Portal>
  );
}
/** @description The title block of a drawer. */
export const DrawerHeader = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="drawer-header" className={cn("flex flex-col gap-1.5 p-4", className)} {...p} />;
/** @description The bottom row of a drawer, for actions. */
export const DrawerFooter = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="drawer-footer" className={cn("mt-auto flex flex-col gap-2 p-4", className)} {...p} />;
/** @description The title of a drawer. */
export const DrawerTitle = ({ className, ...p }: React.ComponentProps<typeof P.Title>) => <P.Title data-slot="drawer-title" className={cn("font-semibold text-foreground", className)} {...p} />;
/** @description The explanation under a drawer's title. */
export const DrawerDescription = ({ className, ...p }: React.ComponentProps<typeof P.Description>) => <P.Description data-slot="drawer-description" className={cn("text-sm text-muted-foreground", className)} {...p} />;
/** @description Renders a drawer's parts outside the page flow. */
export const DrawerPortal = (p: React.ComponentProps<typeof P.Portal>) => <P.Portal data-slot="drawer-portal" {...p} />;
/** @description The dimmed layer behind a drawer. */
export const DrawerOverlay = ({ className, ...p }: React.ComponentProps<typeof P.Overlay>) => <P.Overlay data-slot="drawer-overlay" className={cn("fixed inset-0 z-50 bg-black/50", className)} {...p} />;
