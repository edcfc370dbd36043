/**
 * @description The type ramp as components: display and title sizes, headings, body and caption text, and the page header block.
 */
import * as React from "react";
import { cva, type VariantProps } from "class-variance-authority";
import { cn } from "../../lib/utils";

const weight = cva("", {
  variants: { variant: { default: "font-normal", strong: "font-semibold", stronger: "font-bold" } },
  defaultVariants: { variant: "default" },
});
type TextProps = React.HTMLAttributes<HTMLElement> & VariantProps<typeof weight>;

function text(tag: "p" | "span", slot: string, size: string) {
  return ({ className, variant, ...p }: TextProps) =>
    React.createElement(tag, { "data-slot": slot, className: cn(size, weight({ variant }), className), ...p });
}

/** @description The largest text, for a single hero figure or word. */
export const Display = ({ className, ...p }: React.HTMLAttributes<HTMLHeadingElement>) => <h1 data-slot="display" className={cn("text-[68px] font-semibold leading-[92px]", className)} {...p} />;
/** @description A very large title above all other headings. */
export const LargeTitle = ({ className, ...p }: React.HTMLAttributes<HTMLHeadingElement>) => <h1 data-slot="large-title" className={cn("text-[40px] font-semibold leading-[52px]", className)} {...p} />;
/** @description A first-level heading. */
export const H1 = ({ className, ...p }: React.HTMLAttributes<HTMLHeadingElement>) => <h1 data-slot="h1" className={cn("text-[28px] font-semibold leading-9", className)} {...p} />;
/** @description A second-level heading. */
export const H2 = ({ className, ...p }: React.HTMLAttributes<HTMLHeadingElement>) => <h2 data-slot="h2" className={cn("text-2xl font-semibold leading-8", className)} {...p} />;
/** @description A third-level heading. */
export const H3 = ({ className, ...p }: React.HTMLAttributes<HTMLHeadingElement>) => <h3 data-slot="h3" className={cn("text-xl font-semibold leading-7", className)} {...p} />;
/** @description A subtitle under a heading. */
export const Subtitle = ({ className, ...p }: React.HTMLAttributes<HTMLParagraphElement>) => <p data-slot="subtitle" className={cn("text-base font-medium leading-6 text-muted-foreground", className)} {...p} />;
/** @description A paragraph of body text. */
export const P = ({ className, ...p }: React.HTMLAttributes<HTMLParagraphElement>) => <p data-slot="p" className={cn("text-sm leading-5", className)} {...p} />;
/**
 * @description Body text at the default size (14px).
 * @props variant: 'default' | 'strong' | 'stronger'
 */
export const Body1 = text("p", "body1", "text-sm leading-5");
/**
 * @description Body text one step larger (16px).
 * @props variant: 'default' | 'strong' | 'stronger'
 */
export const Body2 = text("p", "body2", "text-base leading-6");
/**
 * @description Caption text (12px).
 * @props variant: 'default' | 'strong' | 'stronger'
 */
export const Caption1 = text("span", "caption1", "text-xs leading-4 text-muted-foreground");
/**
 * @description The smallest caption text (10px).
 * @props variant: 'default' | 'strong' | 'stronger'
 */
export const Caption2 = text("span", "caption2", "text-[10px] leading-3.5 text-muted-foreground");
/** @description The header block of a page: PageHeaderTitle, PageHeaderDescription and optional actions. */
export const PageHeader = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <header data-slot="page-header" className={cn("flex flex-col gap-1 pb-4", className)} {...p} />;
/** @description The title line of a page header. */
export const PageHeaderTitle = ({ className, ...p }: React.HTMLAttributes<HTMLHeadingElement>) => <h1 data-slot="page-header-title" className={cn("text-2xl font-semibold leading-8", className)} {...p} />;
/** @description The description line under a page header's title. */
export const PageHeaderDescription = ({ className, ...p }: React.HTMLAttributes<HTMLParagraphElement>) => <p data-slot="page-header-description" className={cn("text-sm text-muted-foreground", className)} {...p} />;
