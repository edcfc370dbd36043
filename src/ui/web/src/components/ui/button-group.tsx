/**
 * @description Joins buttons (and inputs or selects) into one segmented control: ButtonGroup, ButtonGroupSeparator, ButtonGroupText.
 * @props ButtonGroup: orientation?: "horizontal" | "vertical".
 */
import * as React from "react";
import { Separator } from "./separator";
import { cn } from "../../lib/utils";

export const ButtonGroup = ({ className, orientation = "horizontal", ...p }: React.HTMLAttributes<HTMLDivElement> & { orientation?: "horizontal" | "vertical" }) => (
  <div role="group" data-slot="button-group" data-orientation={orientation} className={cn("flex w-fit items-stretch [&>*]:focus-visible:z-10", orientation === "horizontal" ? "[&>*:not(:first-child)]:rounded-l-none [&>*:not(:first-child)]:border-l-0 [&>*:not(:last-child)]:rounded-r-none" : "flex-col [&>*:not(:first-child)]:rounded-t-none [&>*:not(:first-child)]:border-t-0 [&>*:not(:last-child)]:rounded-b-none", className)} {...p} />
);
export const ButtonGroupSeparator = ({ className, orientation = "vertical", ...p }: React.ComponentProps<typeof Separator>) => <Separator data-slot="button-group-separator" orientation={orientation} className={cn("relative m-0! self-stretch bg-input", className)} {...p} />;
export const ButtonGroupText = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div className={cn("flex items-center gap-2 rounded-md border bg-muted px-4 text-sm font-medium shadow-xs", className)} {...p} />;
