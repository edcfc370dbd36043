/**
 * @description A single-line text field.
 * @props every <input> attribute (type, value, onChange, placeholder, disabled ...); aria-invalid shows the error look.
 */
import * as React from "react";
import { cva, type VariantProps } from "class-variance-authority";
import { cn } from "../../lib/utils";

const inputVariants = cva("flex w-full min-w-0 px-3 py-1 text-base outline-none transition-colors placeholder:text-muted-foreground focus-visible:ring-2 focus-visible:ring-ring disabled:cursor-not-allowed disabled:opacity-50 aria-invalid:border-destructive md:text-sm", {
  variants: {
    variant: {
      outline: "border border-input bg-transparent shadow-xs",
      filledDarker: "border border-transparent bg-muted",
      filledLighter: "border border-transparent bg-background",
      underline: "rounded-none border-0 border-b border-input bg-transparent px-0 focus-visible:ring-0 focus-visible:border-ring",
    },
    size: { small: "h-8 text-sm", medium: "h-9", large: "h-10 text-base" },
    shape: { circular: "rounded-full", rounded: "rounded-md", square: "rounded-none" },
  },
  defaultVariants: { variant: "outline", size: "medium", shape: "rounded" },
});

/**
 * @description A single-line text field.
 * @props variant: 'outline' | 'filledDarker' | 'filledLighter' | 'underline'
 * @props size: 'small' | 'medium' | 'large'
 * @props shape: 'circular' | 'rounded' | 'square'
 */
export const Input = React.forwardRef<HTMLInputElement, Omit<React.InputHTMLAttributes<HTMLInputElement>, "size"> & VariantProps<typeof inputVariants>>(({ className, type, variant, size, shape, ...p }, ref) => (
  <input ref={ref} type={type} data-slot="input" className={cn(inputVariants({ variant, size, shape }), className)} {...p} />
));
Input.displayName = "Input";
