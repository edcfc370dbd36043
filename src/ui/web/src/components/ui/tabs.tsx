/**
 * @description Switches between panels with a row of tabs: Tabs, TabsList, TabsTrigger, TabsContent.
 * @props Tabs: value?, defaultValue?, onValueChange?: (value: string) => void; TabsTrigger and TabsContent: value: string.
 */
import * as React from "react";
import * as P from "@radix-ui/react-tabs";
import { cn } from "../../lib/utils";

/** @description Switches between panels with a row of tabs. */
export const Tabs = ({ className, ...p }: React.ComponentProps<typeof P.Root>) => <P.Root data-slot="tabs" className={cn("flex flex-col gap-2", className)} {...p} />;
type TabsVariant = "default" | "brand" | "border" | "gray" | "underline";
interface TabsLook {
  variant?: TabsVariant;
  size?: "small" | "medium";
  orientation?: "horizontal" | "vertical";
  containerSize?: "default" | "fullWidth";
}
// The list's look, which its triggers take unless they set their own.
const TabsLookContext = React.createContext<TabsLook>({});
const listVariant: Record<TabsVariant, string> = {
  default: "rounded-lg bg-muted p-[3px] text-muted-foreground",
  brand: "rounded-lg bg-primary/10 p-[3px]",
  border: "rounded-lg border p-[3px]",
  gray: "rounded-lg bg-secondary p-[3px]",
  underline: "gap-2 border-b bg-transparent p-0",
};
const triggerVariant: Record<TabsVariant, string> = {
  default: "rounded-md data-[state=active]:bg-background data-[state=active]:shadow-sm",
  brand: "rounded-md data-[state=active]:bg-primary data-[state=active]:text-primary-foreground",
  border: "rounded-md data-[state=active]:border-border data-[state=active]:bg-background",
  gray: "rounded-md data-[state=active]:bg-muted",
  underline: "-mb-px rounded-none border-b-2 data-[state=active]:border-primary",
};

/**
 * @description The row of tabs.
 * @props containerSize: 'default' | 'fullWidth'
 * @props variant: 'default' | 'brand' | 'border' | 'gray' | 'underline'
 * @props size: 'small' | 'medium'
 * @props orientation: 'horizontal' | 'vertical'
 */
export function TabsList({ className, variant = "default", size = "medium", orientation = "horizontal", containerSize = "default", ...p }: React.ComponentProps<typeof P.List> & TabsLook) {
  return (
    <TabsLookContext.Provider value={{ variant, size, orientation, containerSize }}>
      <P.List data-slot="tabs-list" className={cn("inline-flex items-center justify-center", size === "small" ? "h-8" : "h-9", orientation === "vertical" && "h-auto flex-col", containerSize === "fullWidth" ? "w-full" : "w-fit", listVariant[variant], className)} {...p} />
    </TabsLookContext.Provider>
  );
}
/**
 * @description One tab, which shows its panel.
 * @props variant: 'default' | 'brand' | 'border' | 'gray' | 'underline'
 * @props size: 'small' | 'medium'
 * @props orientation: 'horizontal' | 'vertical'
 * @props containerSize: 'default' | 'fullWidth'
 */
export function TabsTrigger({ className, variant, size, orientation, containerSize, ...p }: React.ComponentProps<typeof P.Trigger> & TabsLook) {
  const look = React.useContext(TabsLookContext);
  const v = variant ?? look.variant ?? "default";
  const small = (size ?? look.size) === "small";
  const vertical = (orientation ?? look.orientation) === "vertical";
  const full = (containerSize ?? look.containerSize) === "fullWidth";
  return <P.Trigger data-slot="tabs-trigger" className={cn("inline-flex h-full items-center justify-center gap-1.5 whitespace-nowrap border border-transparent px-2 py-1 font-medium text-foreground transition-colors focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-50", small ? "text-xs" : "text-sm", vertical && "w-full justify-start", full && "flex-1", triggerVariant[v], className)} {...p} />;
}
/** @description The panel of one tab. */
export const TabsContent = ({ className, ...p }: React.ComponentProps<typeof P.Content>) => <P.Content data-slot="tabs-content" className={cn("flex-1 outline-none", className)} {...p} />;
