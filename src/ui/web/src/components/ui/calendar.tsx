/**
 * @description A month calendar to pick a day, several days or a range (dates handled with date-fns).
 * @props mode?: "single" | "multiple" | "range"; selected?; onSelect?; numberOfMonths?: number; disabled?: matcher; plus every DayPicker prop.
 */
import * as React from "react";
import { DayPicker, getDefaultClassNames } from "react-day-picker";
import { ChevronLeftIcon, ChevronRightIcon } from "lucide-react";
import { buttonVariants } from "./button";
import { cn } from "../../lib/utils";

/** @description A month calendar for picking a date or a range of dates. */
export function Calendar({ className, classNames, showOutsideDays = true, ...p }: React.ComponentProps<typeof DayPicker>) {
  const d = getDefaultClassNames();
  return (
    <DayPicker
      data-slot="calendar"
      showOutsideDays={showOutsideDays}
      className={cn("bg-background p-3", className)}
      classNames={{
        root: cn("w-fit", d.root),
        months: cn("relative flex flex-col gap-4 md:flex-row", d.months),
        month: cn("flex w-full flex-col gap-4", d.month),
        nav: cn("absolute inset-x-0 top-0 flex w-full items-center justify-between gap-1", d.nav),
        button_previous: cn(buttonVariants({ variant: "ghost", size: "icon" }), "size-8 p-0", d.button_previous),
        button_next: cn(buttonVariants({ variant: "ghost", size: "icon" }), "size-8 p-0", d.button_next),
        month_caption: cn("flex h-8 w-full items-center justify-center px-8 text-sm font-medium", d.month_caption),
        weekdays: cn("flex", d.weekdays),
        weekday: cn("flex-1 select-none rounded-md text-[0.8rem] font-normal text-muted-foreground", d.weekday),
        week: cn("mt-2 flex w-full", d.week),
        day: cn("relative aspect-square w-8 select-none p-0 text-center text-sm", d.day),
        day_button: cn(buttonVariants({ variant: "ghost" }), "size-8 p-0 font-normal aria-selected:bg-primary aria-selected:text-primary-foreground", d.day_button),
        today: cn("rounded-md bg-accent text-accent-foreground", d.today),
        outside: cn("text-muted-foreground", d.outside),
        disabled: cn("text-muted-foreground opacity-50", d.disabled),
        hidden: cn("invisible", d.hidden),
        ...classNames,
      }}
      components={{
        Chevron: ({ orientation }) => (orientation === "left" ? <ChevronLeftIcon className="size-4" /> : <ChevronRightIcon className="size-4" />),
      }}
      {...p}
    />
  );
}
