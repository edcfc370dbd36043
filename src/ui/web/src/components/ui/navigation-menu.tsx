/**
 * @description A site navigation bar whose entries can open panels of links: NavigationMenu, NavigationMenuList, NavigationMenuItem, NavigationMenuTrigger, NavigationMenuContent, NavigationMenuLink.
 * @props NavigationMenu: value?, onValueChange?; NavigationMenuLink: href, active?: boolean.
 */
import * as React from "react";
import * as P from "@radix-ui/react-navigation-menu";
import { ChevronDownIcon } from "lucide-react";
import { cn } from "../../lib/utils";

/** @description A navigation bar whose entries can open panels of links. */
export const NavigationMenu = ({ className, children, ...p }: React.ComponentProps<typeof P.Root>) => (
  <P.Root data-slot="navigation-menu" className={cn("relative flex max-w-max flex-1 items-center justify-center", className)} {...p}>
    {children}
  </P.Root>
);
/** @description The row of a navigation menu's entries. */
export const NavigationMenuList = ({ className, ...p }: React.ComponentProps<typeof P.List>) => <P.List data-slot="navigation-menu-list" className={cn("flex flex-1 list-none items-center justify-center gap-1", className)} {...p} />;
/** @description One entry of a navigation menu. */
export const NavigationMenuItem = ({ className, ...p }: React.ComponentProps<typeof P.Item>) => <P.Item data-slot="navigation-menu-item" className={cn("relative", className)} {...p} />;
export const navigationMenuTriggerStyle = () => "inline-flex h-9 w-max items-center justify-center rounded-md bg-background px-4 py-2 text-sm font-medium hover:bg-accent focus:bg-accent focus:outline-none data-[state=open]:bg-accent/50";
/** @description The entry button that opens a navigation menu panel. */
export function NavigationMenuTrigger({ className, children, ...p }: React.ComponentProps<typeof P.Trigger>) {
  return (
    <P.Trigger data-slot="navigation-menu-trigger" className={cn(navigationMenuTriggerStyle(), "group", className)} {...p}>
      {children} <ChevronDownIcon className="relative top-px ml-1 size-3 transition duration-300 group-data-[state=open]:rotate-180" aria-hidden="true" />
    </P.Trigger>
  );
}
/** @description The panel an entry of a navigation menu opens. */
export const NavigationMenuContent = ({ className, ...p }: React.ComponentProps<typeof P.Content>) => <P.Content data-slot="navigation-menu-content" className={cn("left-0 top-0 w-full p-2 md:absolute md:w-auto", className)} {...p} />;
/** @description A link inside a navigation menu. */
export const NavigationMenuLink = ({ className, ...p }: React.ComponentProps<typeof P.Link>) => <P.Link data-slot="navigation-menu-link" className={cn("flex flex-col gap-1 rounded-sm p-2 text-sm outline-none transition-all hover:bg-accent focus:bg-accent data-[active=true]:bg-accent/50", className)} {...p} />;
/** @description The area in which navigation menu panels appear. */
export const NavigationMenuViewport = ({ className, ...p }: React.ComponentProps<typeof P.Viewport>) => (
  <div className="absolute left-0 top-full isolate z-50 flex justify-center">
    <P.Viewport data-slot="navigation-menu-viewport" className={cn("relative mt-1.5 h-[var(--radix-navigation-menu-viewport-height)] w-full overflow-hidden rounded-md border bg-popover text-popover-foreground shadow md:w-[var(--radix-navigation-menu-viewport-width)]", className)} {...p} />
  </div>
);
/** @description The arrow under the open entry of a navigation menu. */
export const NavigationMenuIndicator = ({ className, ...p }: React.ComponentProps<typeof P.Indicator>) => (
  <P.Indicator data-slot="navigation-menu-indicator" className={cn("top-full z-[1] flex h-1.5 items-end justify-center overflow-hidden", className)} {...p}>
    <div className="relative top-[60%] h-2 w-2 rotate-45 rounded-tl-sm bg-border shadow-md" />
  </P.Indicator>
);
