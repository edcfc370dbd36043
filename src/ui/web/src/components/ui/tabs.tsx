/**
 * @description Switches between panels with a row of tabs: Tabs, TabsList, TabsTrigger, TabsContent.
 * @props Tabs: value?, defaultValue?, onValueChange?: (value: string) => void; TabsTrigger and TabsContent: value: string.
 */
import * as React from "react";
import * as P from "@radix-ui/react-tabs";
import { cn } from "../../lib/utils";

export const Tabs = ({ className, ...p }: React.ComponentProps<typeof P.Root>) => <P.Root data-slot="tabs" className={cn("flex flex-col gap-2", className)} {...p} />;
export const TabsList = ({ className, ...p }: React.ComponentProps<typeof P.List>) => <P.List data-slot="tabs-list" className={cn("inline-flex h-9 w-fit items-center justify-center rounded-lg bg-muted p-[3px] text-muted-foreground", className)} {...p} />;
export const TabsTrigger = ({ className, ...p }: React.ComponentProps<typeof P.Trigger>) => <P.Trigger data-slot="tabs-trigger" className={cn("inline-flex h-full flex-1 items-center justify-center gap-1.5 whitespace-nowrap rounded-md border border-transparent px-2 py-1 text-sm font-medium text-foreground transition-colors focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-50 data-[state=active]:bg-background data-[state=active]:shadow-sm", className)} {...p} />;
export const TabsContent = ({ className, ...p }: React.ComponentProps<typeof P.Content>) => <P.Content data-slot="tabs-content" className={cn("flex-1 outline-none", className)} {...p} />;
