/**
 * @description A small rounded label for a status or a count.
 * @props variant: "default" | "secondary" | "destructive" | "outline" | "success" | "warning"; plus every <span> attribute.
 */
import * as React from "react";
import { cva, type VariantProps } from "class-variance-authority";
import { cn } from "../../lib/utils";

export const badgeVariants = cva(
  "inline-flex items-center gap-1 rounded-md border px-2 py-0.5 text-xs font-semibold transition-colors",
  {
    variants: {
      variant: {
        default: "border-transparent bg-primary text-primary-foreground",
        secondary: "border-transparent bg-secondary text-secondary-foreground",
        destructive: "border-transparent bg-destructive text-destructive-foreground",
        outline: "text-foreground",
        success: "border-transparent bg-success text-success-foreground",
        warning: "border-transparent bg-warning text-warning-foreground",
        filled: "border-transparent bg-[var(--badge)] text-[var(--badge-fg)]",
        tint: "border-[color-mix(in_oklab,var(--badge)_35%,transparent)] bg-[color-mix(in_oklab,var(--badge)_12%,transparent)] text-[var(--badge)]",
        subtle: "border-transparent bg-muted text-[var(--badge)]",
      },
      color: {
        brand: "[--badge:var(--primary)] [--badge-fg:var(--primary-foreground)]",
        danger: "[--badge:var(--destructive)] [--badge-fg:var(--destructive-foreground)]",
        success: "[--badge:var(--success)] [--badge-fg:var(--success-foreground)]",
        warning: "[--badge:var(--warning)] [--badge-fg:var(--warning-foreground)]",
        dark: "[--badge:var(--foreground)] [--badge-fg:var(--background)]",
        blue: "[--badge:var(--chart-2)] [--badge-fg:white]",
        gray: "[--badge:var(--muted-foreground)] [--badge-fg:var(--background)]",
      },
      size: { md: "", lg: "px-2.5 py-1 text-sm", xl: "px-3 py-1.5 text-base", sm: "px-1.5 py-0 text-[10px]" },
      shape: { circular: "rounded-full", rounded: "rounded-md", square: "rounded-none" },
    },
    defaultVariants: { variant: "default", color: "brand" },
  },
);

/**
 * @description A small label for a status, a count or a tag.
 * @props variant: 'filled' | 'tint' | 'secondary' | 'outline' | 'subtle'
 * @props size: 'md' | 'lg' | 'xl' | 'sm'
 * @props shape: 'circular' | 'rounded' | 'square'
 */
export function Badge({ className, variant, color, size, shape, ...props }: Omit<React.HTMLAttributes<HTMLSpanElement>, "color"> & VariantProps<typeof badgeVariants>) {
  return <span data-slot="badge" className={cn(badgeVariants({ variant, color, size, shape }), className)} {...props} />;
}
