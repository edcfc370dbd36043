/**
 * @description A modal confirmation that must be answered (confirm or cancel): AlertDialog, AlertDialogTrigger, AlertDialogContent, AlertDialogHeader, AlertDialogTitle, AlertDialogDescription, AlertDialogFooter, AlertDialogAction, AlertDialogCancel.
 * @props AlertDialog: open?, onOpenChange?; AlertDialogAction: onClick.
 */
import * as React from "react";
import * as P from "@radix-ui/react-alert-dialog";
import { buttonVariants } from "./button";
import { cn } from "../../lib/utils";

export const AlertDialog = (p: React.ComponentProps<typeof P.Root>) => <P.Root data-slot="alert-dialog" {...p} />;
export const AlertDialogTrigger = (p: React.ComponentProps<typeof P.Trigger>) => <P.Trigger data-slot="alert-dialog-trigger" {...p} />;
export function AlertDialogContent({ className, ...p }: React.ComponentProps<typeof P.Content>) {
  return (
    <P.Portal>
      <P.Overlay className="fixed inset-0 z-50 bg-black/50" />
      <P.Content data-slot="alert-dialog-content" className={cn("fixed left-1/2 top-1/2 z-50 grid w-full max-w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border bg-background p-6 shadow-lg sm:max-w-lg", className)} {...p} />
    </P.Portal>
  );
}
export const AlertDialogHeader = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="alert-dialog-header" className={cn("flex flex-col gap-2 text-center sm:text-left", className)} {...p} />;
export const AlertDialogFooter = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="alert-dialog-footer" className={cn("flex flex-col-reverse gap-2 sm:flex-row sm:justify-end", className)} {...p} />;
export const AlertDialogTitle = ({ className, ...p }: React.ComponentProps<typeof P.Title>) => <P.Title data-slot="alert-dialog-title" className={cn("text-lg font-semibold", className)} {...p} />;
export const AlertDialogDescription = ({ className, ...p }: React.ComponentProps<typeof P.Description>) => <P.Description data-slot="alert-dialog-description" className={cn("text-sm text-muted-foreground", className)} {...p} />;
export const AlertDialogAction = ({ className, ...p }: React.ComponentProps<typeof P.Action>) => <P.Action className={cn(buttonVariants(), className)} {...p} />;
export const AlertDialogCancel = ({ className, ...p }: React.ComponentProps<typeof P.Cancel>) => <P.Cancel className={cn(buttonVariants({ variant: "outline" }), className)} {...p} />;
