/**
 * @description A bordered surface that groups related content: Card with CardHeader (CardTitle, CardDescription, CardAction), CardContent and CardFooter.
 * @props every <div> attribute on each part.
 */
import * as React from "react";
import { cn } from "../../lib/utils";

type Div = React.HTMLAttributes<HTMLDivElement>;
/** @description A bordered surface that groups related content; the primary layout container. */
export const Card = ({ className, ...p }: Div) => <div data-slot="card" className={cn("flex flex-col gap-6 rounded-xl border bg-card py-6 text-card-foreground shadow-sm", className)} {...p} />;
/** @description The top block of a card: title, description and action. */
export const CardHeader = ({ className, ...p }: Div) => <div data-slot="card-header" className={cn("grid auto-rows-min grid-rows-[auto_auto] items-start gap-1.5 px-6 has-[[data-slot=card-action]]:grid-cols-[1fr_auto]", className)} {...p} />;
/** @description The title of a card. */
export const CardTitle = ({ className, ...p }: Div) => <div data-slot="card-title" className={cn("font-semibold leading-none", className)} {...p} />;
/** @description The muted line under a card's title. */
export const CardDescription = ({ className, ...p }: Div) => <div data-slot="card-description" className={cn("text-sm text-muted-foreground", className)} {...p} />;
/** @description An action placed in the corner of a card's header. */
export const CardAction = ({ className, ...p }: Div) => <div data-slot="card-action" className={cn("col-start-2 row-span-2 row-start-1 self-start justify-self-end", className)} {...p} />;
/** @description The main content of a card. */
export const CardContent = ({ className, ...p }: Div) => <div data-slot="card-content" className={cn("px-6", className)} {...p} />;
/** @description The bottom row of a card, for actions or notes. */
export const CardFooter = ({ className, ...p }: Div) => <div data-slot="card-footer" className={cn("flex items-center px-6", className)} {...p} />;
