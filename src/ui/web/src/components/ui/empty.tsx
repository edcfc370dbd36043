/**
 * @description The placeholder for a list or view with nothing in it yet: Empty with EmptyHeader, EmptyMedia (an icon), EmptyTitle, EmptyDescription and EmptyContent (actions).
 * @props EmptyMedia: variant?: "default" | "icon"; the others: every <div> attribute.
 */
import * as React from "react";
import { cn } from "../../lib/utils";

type Div = React.HTMLAttributes<HTMLDivElement>;
export const Empty = ({ className, ...p }: Div) => <div data-slot="empty" className={cn("flex min-w-0 flex-1 flex-col items-center justify-center gap-6 rounded-lg border-dashed p-6 text-center md:p-12", className)} {...p} />;
export const EmptyHeader = ({ className, ...p }: Div) => <div data-slot="empty-header" className={cn("flex max-w-sm flex-col items-center gap-2 text-center", className)} {...p} />;
export const EmptyMedia = ({ className, variant = "default", ...p }: Div & { variant?: "default" | "icon" }) => <div data-slot="empty-icon" data-variant={variant} className={cn("mb-2 flex shrink-0 items-center justify-center", variant === "icon" && "size-10 rounded-lg bg-muted text-foreground [&_svg]:size-6", className)} {...p} />;
export const EmptyTitle = ({ className, ...p }: Div) => <div data-slot="empty-title" className={cn("text-lg font-medium tracking-tight", className)} {...p} />;
export const EmptyDescription = ({ className, ...p }: Div) => <div data-slot="empty-description" className={cn("text-sm/relaxed text-muted-foreground", className)} {...p} />;
export const EmptyContent = ({ className, ...p }: Div) => <div data-slot="empty-content" className={cn("flex w-full min-w-0 max-w-sm flex-col items-center gap-4 text-sm", className)} {...p} />;
