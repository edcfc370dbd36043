import * as React from "react";
import { cn } from "../../lib/utils";

/** @description A list of label and value pairs, one DataListRow each, for the details of one item. */
export const DataList = ({ className, ...p }: React.HTMLAttributes<HTMLDListElement>) => <dl data-slot="data-list" className={cn("grid grid-cols-[auto_1fr] gap-x-6 gap-y-2 text-sm", className)} {...p} />;

/** @description One label and value pair of a DataList. */
export function DataListRow({ label, children, className }: { label: React.ReactNode; children?: React.ReactNode; className?: string }) {
  return (
    <>
      <dt data-slot="data-list-label" className={cn("text-muted-foreground", className)}>{label}</dt>
      <dd data-slot="data-list-value" className={cn("min-w-0 break-words", className)}>{children}</dd>
    </>
  );
}
