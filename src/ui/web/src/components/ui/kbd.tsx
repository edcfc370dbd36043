/**
 * @description A keyboard key or shortcut, such as ⌘K; KbdGroup lays several side by side.
 * @props every <kbd> attribute.
 */
import * as React from "react";
import { cn } from "../../lib/utils";

export const Kbd = ({ className, ...p }: React.HTMLAttributes<HTMLElement>) => <kbd data-slot="kbd" className={cn("pointer-events-none inline-flex h-5 min-w-5 select-none items-center justify-center gap-1 rounded-sm bg-muted px-1 font-sans text-xs font-medium text-muted-foreground", className)} {...p} />;
export const KbdGroup = ({ className, ...p }: React.HTMLAttributes<HTMLElement>) => <kbd data-slot="kbd-group" className={cn("inline-flex items-center gap-1", className)} {...p} />;
