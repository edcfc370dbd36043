/**
 * @description A modal window over a dimmed page: Dialog, DialogTrigger, DialogContent (with a close button), DialogHeader, DialogTitle, DialogDescription, DialogFooter, DialogClose.
 * @props Dialog: open?, onOpenChange?; DialogContent: showCloseButton?: boolean (default true).
 */
import * as React from "react";
import * as DialogPrimitive from "@radix-ui/react-dialog";
import { XIcon } from "lucide-react";
import { cn } from "../../lib/utils";

/** @description A modal window over the page. */
export const Dialog = (p: React.ComponentProps<typeof DialogPrimitive.Root>) => <DialogPrimitive.Root data-slot="dialog" {...p} />;
/** @description The element that opens a dialog. */
export const DialogTrigger = (p: React.ComponentProps<typeof DialogPrimitive.Trigger>) => <DialogPrimitive.Trigger data-slot="dialog-trigger" {...p} />;
/** @description Renders a dialog's parts outside the page flow. */
export const DialogPortal = (p: React.ComponentProps<typeof DialogPrimitive.Portal>) => <DialogPrimitive.Portal data-slot="dialog-portal" {...p} />;
/** @description The element that closes a dialog. */
export const DialogClose = (p: React.ComponentProps<typeof DialogPrimitive.Close>) => <DialogPrimitive.Close data-slot="dialog-close" {...p} />;
/** @description The dimmed layer behind a dialog. */
export const DialogOverlay = ({ className, ...p }: React.ComponentProps<typeof DialogPrimitive.Overlay>) => <DialogPrimitive.Overlay data-slot="dialog-overlay" className={cn("fixed inset-0 z-50 bg-black/50", className)} {...p} />;
/** @description The panel of a dialog, with its close button. */
export function DialogContent({ className, children, showCloseButton = true, ...p }: React.ComponentProps<typeof DialogPrimitive.Content> & { showCloseButton?: boolean }) {
  return (
    <DialogPortal>
      <DialogOverlay />
      <DialogPrimitive.Content data-slot="dialog-content" className={cn("fixed left-1/2 top-1/2 z-50 grid w-full max-w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border bg-background p-6 shadow-lg sm:max-w-lg", className)} {...p}>
        {children}
        {showCloseButton && (
          <DialogPrimitive.Close className="absolute right-4 top-4 rounded-xs opacity-70 transition-opacity hover:opacity-100 focus:outline-none [&_svg]:size-4">
            <XIcon />
            <span className="sr-only">Close</span>
          </DialogPrimitive.Close>
        )}
      </DialogPrimitive.Content>
    </DialogPortal>
  );
}
/** @description The title block of a dialog. */
export const DialogHeader = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="dialog-header" className={cn("flex flex-col gap-2 text-center sm:text-left", className)} {...p} />;
/** @description The row of a dialog's buttons. */
export const DialogFooter = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="dialog-footer" className={cn("flex flex-col-reverse gap-2 sm:flex-row sm:justify-end", className)} {...p} />;
/** @description The title of a dialog. */
export const DialogTitle = ({ className, ...p }: React.ComponentProps<typeof DialogPrimitive.Title>) => <DialogPrimitive.Title data-slot="dialog-title" className={cn("text-lg font-semibold leading-none", className)} {...p} />;
/** @description The explanation under a dialog's title. */
export const DialogDescription = ({ className, ...p }: React.ComponentProps<typeof DialogPrimitive.Description>) => <DialogPrimitive.Description data-slot="dialog-description" className={cn("text-sm text-muted-foreground", className)} {...p} />;
