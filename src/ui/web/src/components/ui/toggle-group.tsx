/**
 * @description A row of toggles of which one (type "single") or several (type "multiple") are on.
 * @props ToggleGroup: type: "single" | "multiple", value?, onValueChange?, variant?, size?; ToggleGroupItem: value: string.
 */
import * as React from "react";
import * as ToggleGroupPrimitive from "@radix-ui/react-toggle-group";
import type { VariantProps } from "class-variance-authority";
import { toggleVariants } from "./toggle";
import { cn } from "../../lib/utils";

const Ctx = React.createContext<VariantProps<typeof toggleVariants>>({});

/** @description A row of toggles of which one or several are pressed. */
export function ToggleGroup({ className, variant, size, children, ...p }: React.ComponentProps<typeof ToggleGroupPrimitive.Root> & VariantProps<typeof toggleVariants>) {
  return (
    <ToggleGroupPrimitive.Root data-slot="toggle-group" className={cn("flex w-fit items-center rounded-md", className)} {...p}>
      <Ctx.Provider value={{ variant, size }}>{children}</Ctx.Provider>
    </ToggleGroupPrimitive.Root>
  );
}
/** @description One toggle of a toggle group. */
export function ToggleGroupItem({ className, variant, size, ...p }: React.ComponentProps<typeof ToggleGroupPrimitive.Item> & VariantProps<typeof toggleVariants>) {
  const ctx = React.useContext(Ctx);
  return <ToggleGroupPrimitive.Item data-slot="toggle-group-item" className={cn(toggleVariants({ variant: ctx.variant || variant, size: ctx.size || size }), "rounded-none first:rounded-l-md last:rounded-r-md", className)} {...p} />;
}
