import * as React from "react";
import { cva, type VariantProps } from "class-variance-authority";
import { XIcon } from "lucide-react";
import { cn } from "../../lib/utils";

const messageBarVariants = cva("flex w-full items-start gap-3 rounded-md border px-3 py-2 text-sm", {
  variants: {
    variant: {
      danger: "border-destructive/40 bg-destructive/10 text-destructive",
      success: "border-success/40 bg-success/10 text-success",
      warning: "border-warning/50 bg-warning/15 text-warning-foreground",
      info: "border-primary/30 bg-primary/5 text-foreground",
    },
  },
  defaultVariants: { variant: "info" },
});

/**
 * @props variant: 'danger' | 'success' | 'warning' | 'info'
 * @props isOpen: boolean
 */
export function MessageBar({ className, variant, isOpen = true, ...p }: React.HTMLAttributes<HTMLDivElement> & VariantProps<typeof messageBarVariants> & { isOpen?: boolean }) {
  if (!isOpen) return null;
  return <div role={variant === "danger" ? "alert" : "status"} data-slot="message-bar" className={cn(messageBarVariants({ variant }), className)} {...p} />;
}
/** @description The bold title at the start of a message bar. */
export const MessageBarTitle = ({ className, ...p }: React.HTMLAttributes<HTMLSpanElement>) => <span data-slot="message-bar-title" className={cn("font-semibold", className)} {...p} />;
/** @description The message text of a message bar. */
export const MessageBarDescription = ({ className, ...p }: React.HTMLAttributes<HTMLSpanElement>) => <span data-slot="message-bar-description" className={cn("min-w-0 flex-1", className)} {...p} />;
/** @description A link inside a message bar's text. */
export const MessageBarLink = ({ className, ...p }: React.AnchorHTMLAttributes<HTMLAnchorElement>) => <a data-slot="message-bar-link" className={cn("font-medium underline underline-offset-4", className)} {...p} />;
/** @description The group of actions at the end of a message bar. */
export const MessageBarActions = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="message-bar-actions" className={cn("ml-auto flex shrink-0 items-center gap-2", className)} {...p} />;
/** @description One action button of a message bar. */
export const MessageBarAction = ({ className, ...p }: React.ButtonHTMLAttributes<HTMLButtonElement>) => <button type="button" data-slot="message-bar-action" className={cn("rounded-sm px-2 py-0.5 text-sm font-medium hover:bg-foreground/10", className)} {...p} />;
/** @description The close button of a dismissible message bar. */
export const MessageBarDismiss = ({ className, ...p }: React.ButtonHTMLAttributes<HTMLButtonElement>) => (
  <button type="button" aria-label="Dismiss" data-slot="message-bar-dismiss" className={cn("shrink-0 rounded-sm opacity-70 hover:opacity-100 [&_svg]:size-4", className)} {...p}>
    <XIcon />
  </button>
);
