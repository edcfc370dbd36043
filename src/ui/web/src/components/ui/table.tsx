/**
 * @description A data table that scrolls sideways when too wide: Table, TableHeader, TableBody, TableFooter, TableRow, TableHead, TableCell, TableCaption.
 * @props every attribute of the matching table element.
 */
import * as React from "react";
import { cn } from "../../lib/utils";

/** @description A data table. */
export const Table = ({ className, ...p }: React.TableHTMLAttributes<HTMLTableElement>) => (
  <div data-slot="table-container" className="relative w-full overflow-x-auto">
    <table data-slot="table" className={cn("w-full caption-bottom text-sm", className)} {...p} />
  </div>
);
/** @description The heading row of a table. */
export const TableHeader = ({ className, ...p }: React.HTMLAttributes<HTMLTableSectionElement>) => <thead data-slot="table-header" className={cn("[&_tr]:border-b", className)} {...p} />;
/** @description The rows of a table. */
export const TableBody = ({ className, ...p }: React.HTMLAttributes<HTMLTableSectionElement>) => <tbody data-slot="table-body" className={cn("[&_tr:last-child]:border-0", className)} {...p} />;
/** @description The footer rows of a table, for totals. */
export const TableFooter = ({ className, ...p }: React.HTMLAttributes<HTMLTableSectionElement>) => <tfoot data-slot="table-footer" className={cn("border-t bg-muted/50 font-medium [&>tr]:last:border-b-0", className)} {...p} />;
/** @description One row of a table. */
export const TableRow = ({ className, ...p }: React.HTMLAttributes<HTMLTableRowElement>) => <tr data-slot="table-row" className={cn("border-b transition-colors hover:bg-muted/50 data-[state=selected]:bg-muted", className)} {...p} />;
/** @description One column heading of a table. */
export const TableHead = ({ className, ...p }: React.ThHTMLAttributes<HTMLTableCellElement>) => <th data-slot="table-head" className={cn("h-10 whitespace-nowrap px-2 text-left align-middle font-medium text-foreground", className)} {...p} />;
/** @description One cell of a table row. */
export const TableCell = ({ className, ...p }: React.TdHTMLAttributes<HTMLTableCellElement>) => <td data-slot="table-cell" className={cn("whitespace-nowrap p-2 align-middle", className)} {...p} />;
/** @description The caption of a table. */
export const TableCaption = ({ className, ...p }: React.HTMLAttributes<HTMLTableCaptionElement>) => <caption data-slot="table-caption" className={cn("mt-4 text-sm text-muted-foreground", className)} {...p} />;
