/**
 * @description A panel that slides in from an edge of the window: Sheet, SheetTrigger, SheetContent, SheetHeader, SheetTitle, SheetDescription, SheetFooter, SheetClose.
 * @props SheetContent: side?: "top" | "right" | "bottom" | "left" (default "right").
 */
import * as React from "react";
import * as P from "@radix-ui/react-dialog";
import { XIcon } from "lucide-react";
import { cn } from "../../lib/utils";

/** @description A panel that slides in from an edge of the screen. */
export const Sheet = (p: React.ComponentProps<typeof P.Root>) => <P.Root data-slot="sheet" {...p} />;
/** @description The element that opens a sheet. */
export const SheetTrigger = (p: React.ComponentProps<typeof P.Trigger>) => <P.Trigger data-slot="sheet-trigger" {...p} />;
/** @description The element that closes a sheet. */
export const SheetClose = (p: React.ComponentProps<typeof P.Close>) => <P.Close data-slot="sheet-close" {...p} />;
const sides = {
  right: "inset-y-0 right-0 h-full w-3/4 border-l sm:max-w-sm",
  left: "inset-y-0 left-0 h-full w-3/4 border-r sm:max-w-sm",
  top: "inset-x-0 top-0 h-auto border-b",
  bottom: "inset-x-0 bottom-0 h-auto border-t",
};
/** @description The panel of a sheet, on the side it slides in from. */
export function SheetContent({ className, children, side = "right", ...p }: React.ComponentProps<typeof P.Content> & { side?: keyof typeof sides }) {
  return (
    <P.Portal>
      <P.Overlay className="fixed inset-0 z-50 bg-black/50" />
      <P.Content data-slot="sheet-content" className={cn("fixed z-50 flex flex-col gap-4 bg-background shadow-lg", sides[side], className)} {...p}>
        {children}
        <P.Close className="absolute right-4 top-4 rounded-xs opacity-70 hover:opacity-100 [&_svg]:size-4">
          <XIcon />
          <span className="sr-only">Close</span>
        </P.Close>
      </P.Content>
    </P.Portal>
  );
}
/** @description The title block of a sheet. */
export const SheetHeader = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="sheet-header" className={cn("flex flex-col gap-1.5 p-4", className)} {...p} />;
/** @description The bottom row of a sheet, for actions. */
export const SheetFooter = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="sheet-footer" className={cn("mt-auto flex flex-col gap-2 p-4", className)} {...p} />;
/** @description The title of a sheet. */
export const SheetTitle = ({ className, ...p }: React.ComponentProps<typeof P.Title>) => <P.Title data-slot="sheet-title" className={cn("font-semibold text-foreground", className)} {...p} />;
/** @description The explanation under a sheet's title. */
export const SheetDescription = ({ className, ...p }: React.ComponentProps<typeof P.Description>) => <P.Description data-slot="sheet-description" className={cn("text-sm text-muted-foreground", className)} {...p} />;
