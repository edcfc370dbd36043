/**
 * @description A clickable button in six variants and four sizes; `asChild` renders the child element (a link, say) with the button's look.
 * @props variant: "default" | "destructive" | "outline" | "secondary" | "ghost" | "link"; size: "default" | "sm" | "lg" | "icon"; asChild?: boolean; plus every <button> attribute.
 */
import * as React from "react";
import { Slot } from "@radix-ui/react-slot";
import { cva, type VariantProps } from "class-variance-authority";
import { cn } from "../../lib/utils";

export const buttonVariants = cva(
  "inline-flex items-center justify-center gap-2 whitespace-nowrap rounded-md text-sm font-medium transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-50 [&_svg]:size-4 [&_svg]:shrink-0",
  {
    variants: {
      variant: {
        default: "bg-primary text-primary-foreground shadow hover:bg-primary/90",
        destructive: "bg-destructive text-destructive-foreground shadow-sm hover:bg-destructive/90",
        outline: "border border-input bg-background shadow-sm hover:bg-accent hover:text-accent-foreground",
        secondary: "bg-secondary text-secondary-foreground shadow-sm hover:bg-secondary/80",
        ghost: "hover:bg-accent hover:text-accent-foreground",
        link: "text-primary underline-offset-4 hover:underline",
        primary: "bg-[var(--btn)] text-[var(--btn-fg)] shadow hover:bg-[var(--btn)]/90",
        tertiary: "bg-transparent text-[var(--btn-text)] hover:bg-accent",
      },
      color: {
        default: "[--btn:var(--primary)] [--btn-fg:var(--primary-foreground)] [--btn-text:var(--foreground)]",
        danger: "[--btn:var(--destructive)] [--btn-fg:var(--destructive-foreground)] [--btn-text:var(--destructive)]",
        confirm: "[--btn:var(--success)] [--btn-fg:var(--success-foreground)] [--btn-text:var(--success)]",
      },
      size: { default: "h-9 px-4 py-2", md: "h-9 px-4 py-2", sm: "h-8 rounded-md px-3 text-xs", lg: "h-10 rounded-md px-8", icon: "h-9 w-9" },
      shape: { circular: "rounded-full", rounded: "rounded-md", square: "rounded-none" },
    },
    defaultVariants: { variant: "default", color: "default", size: "default" },
  },
);

export interface ButtonProps
  extends Omit<React.ButtonHTMLAttributes<HTMLButtonElement>, "color">,
    VariantProps<typeof buttonVariants> {
  asChild?: boolean;
}

/**
 * @description A clickable button.
 * @props variant: 'primary' | 'secondary' | 'tertiary'
 * @props color: 'default' | 'danger' | 'confirm'
 * @props size: 'md' | 'lg' | 'sm'
 * @props shape: 'circular' | 'rounded' | 'square'
 */
export const Button = React.forwardRef<HTMLButtonElement, ButtonProps>(
  ({ className, variant, color, size, shape, asChild = false, ...props }, ref) => {
    const Comp = asChild ? Slot : "button";
    return <Comp data-slot="button" className={cn(buttonVariants({ variant, color, size, shape, className }))} ref={ref} {...props} />;
  },
);
Button.displayName = "Button";
