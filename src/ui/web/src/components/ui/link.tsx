import * as React from "react";
import { cva, type VariantProps } from "class-variance-authority";
import { cn } from "../../lib/utils";

const linkVariants = cva("inline-flex items-center gap-1 font-medium underline-offset-4 outline-none focus-visible:ring-2 focus-visible:ring-ring", {
  variants: {
    variant: { default: "text-primary", subtle: "text-muted-foreground hover:text-foreground", onBrand: "text-primary-foreground" },
    size: { md: "text-sm", lg: "text-base", sm: "text-xs" },
    underline: { none: "no-underline", hover: "hover:underline", always: "underline" },
  },
  defaultVariants: { variant: "default", size: "md", underline: "hover" },
});

/**
 * @description A text link in the kit's colours.
 * @props variant: 'default' | 'subtle' | 'onBrand'
 * @props size: 'md' | 'lg' | 'sm'
 * @props underline: 'none' | 'hover' | 'always'
 */
export const Link = React.forwardRef<HTMLAnchorElement, React.AnchorHTMLAttributes<HTMLAnchorElement> & VariantProps<typeof linkVariants>>(
  ({ className, variant, size, underline, ...p }, ref) => <a ref={ref} data-slot="link" className={cn(linkVariants({ variant, size, underline }), className)} {...p} />,
);
Link.displayName = "Link";
