/**
 * @description Page-number navigation for long lists: Pagination, PaginationContent, PaginationItem, PaginationLink, PaginationPrevious, PaginationNext, PaginationEllipsis.
 * @props PaginationLink: href?, onClick?, isActive?: boolean.
 */
import * as React from "react";
import { ChevronLeftIcon, ChevronRightIcon, MoreHorizontalIcon } from "lucide-react";
import { buttonVariants } from "./button";
import { cn } from "../../lib/utils";

/** @description Page navigation for a long list. */
export const Pagination = ({ className, ...p }: React.HTMLAttributes<HTMLElement>) => <nav role="navigation" aria-label="pagination" data-slot="pagination" className={cn("mx-auto flex w-full justify-center", className)} {...p} />;
/** @description The row of pagination controls. */
export const PaginationContent = ({ className, ...p }: React.HTMLAttributes<HTMLUListElement>) => <ul data-slot="pagination-content" className={cn("flex flex-row items-center gap-1", className)} {...p} />;
/** @description One pagination control. */
export const PaginationItem = (p: React.LiHTMLAttributes<HTMLLIElement>) => <li data-slot="pagination-item" {...p} />;
/** @description A link to one page, marked when it is the current page. */
export function PaginationLink({ className, isActive, ...p }: React.AnchorHTMLAttributes<HTMLAnchorElement> & { isActive?: boolean }) {
  return <a aria-current={isActive ? "page" : undefined} data-slot="pagination-link" data-active={isActive} className={cn(buttonVariants({ variant: isActive ? "outline" : "ghost", size: "icon" }), className)} {...p} />;
}
/** @description The link to the previous page. */
export const PaginationPrevious = ({ className, ...p }: React.AnchorHTMLAttributes<HTMLAnchorElement>) => (
  <PaginationLink aria-label="Go to previous page" className={cn("w-auto gap-1 px-2.5", className)} {...p}>
    <ChevronLeftIcon className="size-4" />
    <span>Previous</span>
  </PaginationLink>
);
/** @description The link to the next page. */
export const PaginationNext = ({ className, ...p }: React.AnchorHTMLAttributes<HTMLAnchorElement>) => (
  <PaginationLink aria-label="Go to next page" className={cn("w-auto gap-1 px-2.5", className)} {...p}>
    <span>Next</span>
    <ChevronRightIcon className="size-4" />
  </PaginationLink>
);
/** @description Stands for the page numbers left out. */
export const PaginationEllipsis = ({ className, ...p }: React.HTMLAttributes<HTMLSpanElement>) => (
  <span aria-hidden data-slot="pagination-ellipsis" className={cn("flex size-9 items-center justify-center", className)} {...p}>
    <MoreHorizontalIcon className="size-4" />
    <span className="sr-only">More pages</span>
  </span>
);
