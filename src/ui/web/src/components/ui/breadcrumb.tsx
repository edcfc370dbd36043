/**
 * @description The trail of pages leading to the current one: Breadcrumb, BreadcrumbList, BreadcrumbItem, BreadcrumbLink, BreadcrumbPage, BreadcrumbSeparator, BreadcrumbEllipsis.
 * @props BreadcrumbLink: href, asChild?: boolean; the others: every attribute of their element.
 */
import * as React from "react";
import { Slot } from "@radix-ui/react-slot";
import { ChevronRightIcon, MoreHorizontalIcon } from "lucide-react";
import { cn } from "../../lib/utils";

/** @description The trail of pages leading to the current one. */
export const Breadcrumb = (p: React.HTMLAttributes<HTMLElement>) => <nav aria-label="breadcrumb" data-slot="breadcrumb" {...p} />;
/** @description The ordered list of a breadcrumb trail's entries. */
export const BreadcrumbList = ({ className, ...p }: React.HTMLAttributes<HTMLOListElement>) => <ol data-slot="breadcrumb-list" className={cn("flex flex-wrap items-center gap-1.5 break-words text-sm text-muted-foreground sm:gap-2.5", className)} {...p} />;
/** @description One entry of a breadcrumb trail. */
export const BreadcrumbItem = ({ className, ...p }: React.LiHTMLAttributes<HTMLLIElement>) => <li data-slot="breadcrumb-item" className={cn("inline-flex items-center gap-1.5", className)} {...p} />;
/** @description A link to an earlier page of the trail. */
export function BreadcrumbLink({ asChild, className, ...p }: React.AnchorHTMLAttributes<HTMLAnchorElement> & { asChild?: boolean }) {
  const Comp = asChild ? Slot : "a";
  return <Comp data-slot="breadcrumb-link" className={cn("transition-colors hover:text-foreground", className)} {...p} />;
}
/** @description The current page at the end of the trail. */
export const BreadcrumbPage = ({ className, ...p }: React.HTMLAttributes<HTMLSpanElement>) => <span data-slot="breadcrumb-page" role="link" aria-disabled="true" aria-current="page" className={cn("font-normal text-foreground", className)} {...p} />;
/** @description The mark between two breadcrumb entries. */
export const BreadcrumbSeparator = ({ children, className, ...p }: React.LiHTMLAttributes<HTMLLIElement>) => (
  <li data-slot="breadcrumb-separator" role="presentation" aria-hidden="true" className={cn("[&>svg]:size-3.5", className)} {...p}>
    {children ?? <ChevronRightIcon />}
  </li>
);
/** @description Stands for the breadcrumb entries left out. */
export const BreadcrumbEllipsis = ({ className, ...p }: React.HTMLAttributes<HTMLSpanElement>) => (
  <span data-slot="breadcrumb-ellipsis" role="presentation" aria-hidden="true" className={cn("flex size-9 items-center justify-center", className)} {...p}>
    <MoreHorizontalIcon className="size-4" />
    <span className="sr-only">More</span>
  </span>
);
