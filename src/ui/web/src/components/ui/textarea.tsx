/**
 * @description A multi-line text field that grows with its content.
 * @props every <textarea> attribute.
 */
import * as React from "react";
import { cn } from "../../lib/utils";

/** @description A multi-line text field. */
export const Textarea = React.forwardRef<HTMLTextAreaElement, React.TextareaHTMLAttributes<HTMLTextAreaElement>>(({ className, ...p }, ref) => (
  <textarea ref={ref} data-slot="textarea" className={cn("flex field-sizing-content min-h-16 w-full rounded-md border border-input bg-transparent px-3 py-2 text-base shadow-xs outline-none placeholder:text-muted-foreground focus-visible:ring-2 focus-visible:ring-ring disabled:cursor-not-allowed disabled:opacity-50 aria-invalid:border-destructive md:text-sm", className)} {...p} />
));
Textarea.displayName = "Textarea";
