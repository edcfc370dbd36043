/**
 * @description A text field with attached add-ons (an icon, a unit, a button) inside one border: InputGroup, InputGroupInput, InputGroupAddon, InputGroupText, InputGroupButton.
 * @props InputGroupAddon: align?: "inline-start" | "inline-end"; InputGroupInput: every <input> attribute.
 */
import * as React from "react";
import { Button } from "./button";
import { cn } from "../../lib/utils";

export const InputGroup = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div role="group" data-slot="input-group" className={cn("relative flex h-9 w-full min-w-0 items-center rounded-md border border-input shadow-xs outline-none has-[[data-slot=input-group-control]:focus-visible]:ring-2 has-[[data-slot=input-group-control]:focus-visible]:ring-ring", className)} {...p} />;
export const InputGroupAddon = ({ className, align = "inline-start", ...p }: React.HTMLAttributes<HTMLDivElement> & { align?: "inline-start" | "inline-end" }) => <div role="group" data-slot="input-group-addon" data-align={align} className={cn("flex h-auto cursor-text select-none items-center justify-center gap-2 py-1.5 text-sm font-medium text-muted-foreground [&>svg]:size-4", align === "inline-start" ? "order-first pl-3" : "order-last pr-3", className)} {...p} />;
export const InputGroupText = ({ className, ...p }: React.HTMLAttributes<HTMLSpanElement>) => <span className={cn("flex items-center gap-2 text-sm text-muted-foreground", className)} {...p} />;
export const InputGroupInput = ({ className, ...p }: React.InputHTMLAttributes<HTMLInputElement>) => <input data-slot="input-group-control" className={cn("h-full flex-1 rounded-none border-0 bg-transparent px-3 text-sm shadow-none outline-none placeholder:text-muted-foreground", className)} {...p} />;
export const InputGroupButton = ({ className, size = "sm", variant = "ghost", ...p }: React.ComponentProps<typeof Button>) => <Button size={size} variant={variant} className={cn("h-6 gap-1 px-2 shadow-none", className)} {...p} />;
