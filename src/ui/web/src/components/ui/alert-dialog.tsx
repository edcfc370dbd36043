/**
 * @description A modal confirmation that must be answered (confirm or cancel): AlertDialog, AlertDialogTrigger, AlertDialogContent, AlertDialogHeader, AlertDialogTitle, AlertDialogDescription, AlertDialogFooter, AlertDialogAction, AlertDialogCancel.
 * @props AlertDialog: open?, onOpenChange?; AlertDialogAction: onClick.
 */
import * as React from "react";
import * as P from "@radix-ui/react-alert-dialog";
import { buttonVariants } from "./button";
import { cn } from "../../lib/utils";

/** @description A modal confirmation that must be answered before the page goes on. */
export const AlertDialog = (p: React.ComponentProps<typeof P.Root>) => <P.Root data-slot="alert-dialog" {...p} />;
/** @description The element that opens an alert dialog. */
export const AlertDialogTrigger = (p: React.ComponentProps<typeof P.Trigger>) => <P.Trigger data-slot="alert-dialog-trigger" {...p} />;
/** @description The centred panel of an alert dialog, over a dimmed page. */
export function AlertDialogContent({ className, ...p }: React.ComponentProps<typeof P.Content>) {
  return (
    <P.Portal>
      <P.Overlay className="fixed inset-0 z-50 bg-black/50" />
      <P.Content data-slot="alert-dialog-content" className={cn("fixed left-1/2 top-1/2 z-50 grid w-full max-w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border bg-background p-6 shadow-lg sm:max-w-lg", className)} {...p} />
    </P.Portal>
  );
}
/** @description The title block of an alert dialog. */
export const AlertDialogHeader = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="alert-dialog-header" className={cn("flex flex-col gap-2 text-center sm:text-left", className)} {...p} />;
/** @description The row of an alert dialog's buttons. */
export const AlertDialogFooter = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="alert-dialog-footer" className={cn("flex flex-col-reverse gap-2 sm:flex-row sm:justify-end", className)} {...p} />;
/** @description The title of an alert dialog. */
export const AlertDialogTitle = ({ className, ...p }: React.ComponentProps<typeof P.Title>) => <P.Title data-slot="alert-dialog-title" className={cn("text-lg font-semibold", className)} {...p} />;
/** @description The explanation under an alert dialog's title. */
export const AlertDialogDescription = ({ className, ...p }: React.ComponentProps<typeof P.Description>) => <P.Description data-slot="alert-dialog-description" className={cn("text-sm text-muted-foreground", className)} {...p} />;
/** @description The confirming button of an alert dialog. */
export const AlertDialogAction = ({ className, ...p }: React.ComponentProps<typeof P.Action>) => <P.Action className={cn(buttonVariants(), className)} {...p} />;
/** @description The cancelling button of an alert dialog. */
export const AlertDialogCancel = ({ className, ...p }: React.ComponentProps<typeof P.Cancel>) => <P.Cancel className={cn(buttonVariants({ variant: "outline" }), className)} {...p} />;
/** @description Renders an alert dialog's parts outside the page flow. */
export const AlertDialogPortal = (p: React.ComponentProps<typeof P.Portal>) => <P.Portal data-slot="alert-dialog-portal" {...p} />;
/** @description The dimmed layer behind an alert dialog. */
export const AlertDialogOverlay = ({ className, ...p }: React.ComponentProps<typeof P.Overlay>) => <P.Overlay data-slot="alert-dialog-overlay" className={cn("fixed inset-0 z-50 bg-black/50", className)} {...p} />;
