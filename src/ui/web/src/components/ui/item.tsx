/**
 * @description One row of a list (a server, a file, a setting) with media, text and actions: Item, ItemMedia, ItemContent, ItemTitle, ItemDescription, ItemActions, ItemGroup.
 * @props Item: variant?: "default" | "outline" | "muted", size?: "default" | "sm", asChild?: boolean.
 */
import * as React from "react";
import { Slot } from "@radix-ui/react-slot";
import { cva, type VariantProps } from "class-variance-authority";
import { cn } from "../../lib/utils";

const itemVariants = cva("group/item flex flex-wrap items-center rounded-md border border-transparent text-sm outline-none transition-colors [a]:hover:bg-accent/50", {
  variants: {
    variant: { default: "bg-transparent", outline: "border-border", muted: "bg-muted/50" },
    size: { default: "gap-4 p-4", sm: "gap-2.5 px-4 py-3" },
  },
  defaultVariants: { variant: "default", size: "default" },
});
type Div = React.HTMLAttributes<HTMLDivElement>;
export function Item({ className, variant, size, asChild, ...p }: Div & VariantProps<typeof itemVariants> & { asChild?: boolean }) {
  const Comp = asChild ? Slot : "div";
  return <Comp data-slot="item" className={cn(itemVariants({ variant, size, className }))} {...p} />;
}
export const ItemGroup = ({ className, ...p }: Div) => <div role="list" data-slot="item-group" className={cn("flex flex-col", className)} {...p} />;
export const ItemMedia = ({ className, ...p }: Div) => <div data-slot="item-media" className={cn("flex shrink-0 items-center justify-center gap-2 [&_svg]:size-4", className)} {...p} />;
export const ItemContent = ({ className, ...p }: Div) => <div data-slot="item-content" className={cn("flex flex-1 flex-col gap-1", className)} {...p} />;
export const ItemTitle = ({ className, ...p }: Div) => <div data-slot="item-title" className={cn("flex w-fit items-center gap-2 text-sm font-medium leading-snug", className)} {...p} />;
export const ItemDescription = ({ className, ...p }: React.HTMLAttributes<HTMLParagraphElement>) => <p data-slot="item-description" className={cn("line-clamp-2 text-sm font-normal leading-normal text-muted-foreground", className)} {...p} />;
export const ItemActions = ({ className, ...p }: Div) => <div data-slot="item-actions" className={cn("flex items-center gap-2", className)} {...p} />;
