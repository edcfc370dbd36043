/**
 * @description A set of mutually exclusive options: RadioGroup holding RadioGroupItem elements.
 * @props RadioGroup: value?, defaultValue?, onValueChange?: (value: string) => void; RadioGroupItem: value: string, id?, disabled?.
 */
import * as React from "react";
import * as RadioGroupPrimitive from "@radix-ui/react-radio-group";
import { CircleIcon } from "lucide-react";
import { cn } from "../../lib/utils";

/** @description A set of options of which one is chosen. */
export const RadioGroup = ({ className, ...p }: React.ComponentProps<typeof RadioGroupPrimitive.Root>) => <RadioGroupPrimitive.Root data-slot="radio-group" className={cn("grid gap-3", className)} {...p} />;
/** @description One option of a radio group. */
export function RadioGroupItem({ className, ...p }: React.ComponentProps<typeof RadioGroupPrimitive.Item>) {
  return (
    <RadioGroupPrimitive.Item data-slot="radio-group-item" className={cn("aspect-square size-4 shrink-0 rounded-full border border-input text-primary shadow-xs outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:cursor-not-allowed disabled:opacity-50", className)} {...p}>
      <RadioGroupPrimitive.Indicator className="relative flex items-center justify-center">
        <CircleIcon className="absolute left-1/2 top-1/2 size-2 -translate-x-1/2 -translate-y-1/2 fill-primary" />
      </RadioGroupPrimitive.Indicator>
    </RadioGroupPrimitive.Item>
  );
}
