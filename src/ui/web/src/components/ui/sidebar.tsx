/**
 * @description The app's collapsible side navigation: SidebarProvider (holds the open state, remembered in local storage; on narrow screens the sidebar becomes a sheet), Sidebar, SidebarHeader, SidebarContent, SidebarFooter, SidebarGroup, SidebarGroupLabel, SidebarMenu, SidebarMenuItem, SidebarMenuButton, SidebarTrigger, SidebarInset; useSidebar gives { open, setOpen, toggle, isMobile }.
 * @props SidebarProvider: defaultOpen?: boolean; SidebarMenuButton: isActive?: boolean, asChild?: boolean.
 */
import * as React from "react";
import { Slot } from "@radix-ui/react-slot";
import { useLocalStorage, useMediaQuery } from "usehooks-ts";
import { ChevronsLeftIcon, ChevronsRightIcon, PanelLeftIcon } from "lucide-react";
import { Button } from "./button";
import { Sheet, SheetContent, SheetDescription, SheetHeader, SheetTitle } from "./sheet";
import { cn } from "../../lib/utils";

interface SidebarState {
  open: boolean;
  setOpen: (open: boolean) => void;
  toggle: () => void;
  isMobile: boolean;
}
const SidebarContext = React.createContext<SidebarState | null>(null);
export function useSidebar(): SidebarState {
  const ctx = React.useContext(SidebarContext);
  if (!ctx) throw new Error("useSidebar must be used within a <SidebarProvider />");
  return ctx;
}

/** @description Holds a sidebar's open state for the components below it. */
export function SidebarProvider({ defaultOpen = true, className, children, ...p }: React.HTMLAttributes<HTMLDivElement> & { defaultOpen?: boolean }) {
  const isMobile = useMediaQuery("(max-width: 767px)");
  const [open, setOpen] = useLocalStorage("qov-sidebar-open", defaultOpen);
  const toggle = React.useCallback(() => setOpen((o) => !o), [setOpen]);
  return (
    <SidebarContext.Provider value={{ open, setOpen, toggle, isMobile }}>
      <div data-slot="sidebar-wrapper" data-state={open ? "expanded" : "collapsed"} className={cn("flex min-h-svh w-full", className)} style={{ "--sidebar-width": "16rem" } as React.CSSProperties} {...p}>
        {children}
      </div>
    </SidebarContext.Provider>
  );
}
/** @description The collapsible side navigation; on narrow screens it becomes a sheet. */
export function Sidebar({ className, children, ...p }: React.HTMLAttributes<HTMLDivElement>) {
  const { open, setOpen, isMobile } = useSidebar();
  if (isMobile) {
    return (
      <Sheet open={open} onOpenChange={setOpen}>
        <SheetContent side="left" className="w-[var(--sidebar-width)] bg-sidebar p-0 text-sidebar-foreground">
          <SheetHeader className="sr-only">
            <SheetTitle>Sidebar</SheetTitle>
            <SheetDescription>Navigation</SheetDescription>
          </SheetHeader>
          <div className="flex h-full w-full flex-col">{children}</div>
        </SheetContent>
      </Sheet>
    );
  }
  return (
    <aside data-slot="sidebar" data-state={open ? "expanded" : "collapsed"} className={cn("flex h-svh shrink-0 flex-col border-r bg-sidebar text-sidebar-foreground transition-[width] duration-200", open ? "w-[var(--sidebar-width)]" : "w-12 overflow-hidden", className)} {...p}>
      {children}
    </aside>
  );
}
/** @description The button that opens and closes a sidebar. */
export function SidebarTrigger({ className, onClick, ...p }: React.ComponentProps<typeof Button>) {
  const { toggle } = useSidebar();
  return (
    <Button data-slot="sidebar-trigger" variant="ghost" size="icon" className={cn("size-7", className)} onClick={(e) => { onClick?.(e); toggle(); }} {...p}>
      <PanelLeftIcon />
      <span className="sr-only">Toggle Sidebar</span>
    </Button>
  );
}
type Div = React.HTMLAttributes<HTMLDivElement>;
/** @description The main content area beside a sidebar. */
export const SidebarInset = ({ className, ...p }: Div) => <main data-slot="sidebar-inset" className={cn("relative flex w-full flex-1 flex-col bg-background", className)} {...p} />;
/** @description The top part of a sidebar. */
export const SidebarHeader = ({ className, ...p }: Div) => <div data-slot="sidebar-header" className={cn("flex flex-col gap-2 p-2", className)} {...p} />;
/** @description The bottom part of a sidebar. */
export const SidebarFooter = ({ className, ...p }: Div) => <div data-slot="sidebar-footer" className={cn("mt-auto flex flex-col gap-2 p-2", className)} {...p} />;
/** @description The scrolling middle part of a sidebar. */
export const SidebarContent = ({ className, ...p }: Div) => <div data-slot="sidebar-content" className={cn("flex min-h-0 flex-1 flex-col gap-2 overflow-auto", className)} {...p} />;
/** @description A section of a sidebar. */
export const SidebarGroup = ({ className, ...p }: Div) => <div data-slot="sidebar-group" className={cn("relative flex w-full min-w-0 flex-col p-2", className)} {...p} />;
/** @description The heading of a sidebar section. */
export const SidebarGroupLabel = ({ className, ...p }: Div) => <div data-slot="sidebar-group-label" className={cn("flex h-8 shrink-0 items-center rounded-md px-2 text-xs font-medium text-sidebar-foreground/70", className)} {...p} />;
/** @description The list of a sidebar's menu entries. */
export const SidebarMenu = ({ className, ...p }: React.HTMLAttributes<HTMLUListElement>) => <ul data-slot="sidebar-menu" className={cn("flex w-full min-w-0 flex-col gap-1", className)} {...p} />;
/** @description One entry of a sidebar menu. */
export const SidebarMenuItem = ({ className, ...p }: React.LiHTMLAttributes<HTMLLIElement>) => <li data-slot="sidebar-menu-item" className={cn("group/menu-item relative", className)} {...p} />;
/** @description The button or link of a sidebar menu entry, marked when active. */
export function SidebarMenuButton({ asChild, isActive, className, ...p }: React.ButtonHTMLAttributes<HTMLButtonElement> & { asChild?: boolean; isActive?: boolean }) {
  const Comp = asChild ? Slot : "button";
  return <Comp data-slot="sidebar-menu-button" data-active={isActive} className={cn("flex h-8 w-full items-center gap-2 overflow-hidden rounded-md p-2 text-left text-sm outline-none hover:bg-sidebar-accent hover:text-sidebar-accent-foreground focus-visible:ring-2 focus-visible:ring-ring data-[active=true]:bg-sidebar-accent data-[active=true]:font-medium [&>svg]:size-4 [&>svg]:shrink-0 [&>span:last-child]:truncate", className)} {...p} />;
}
/** @description An action button in a sidebar section's heading. */
export const SidebarGroupAction = ({ className, ...p }: React.ButtonHTMLAttributes<HTMLButtonElement>) => <button type="button" data-slot="sidebar-group-action" className={cn("absolute right-3 top-3.5 flex aspect-square w-5 items-center justify-center rounded-md p-0 text-sidebar-foreground outline-none hover:bg-sidebar-accent [&>svg]:size-4", className)} {...p} />;
/** @description The content of a sidebar section. */
export const SidebarGroupContent = ({ className, ...p }: Div) => <div data-slot="sidebar-group-content" className={cn("w-full text-sm", className)} {...p} />;
/** @description A search or filter field inside a sidebar. */
export const SidebarInput = ({ className, ...p }: React.InputHTMLAttributes<HTMLInputElement>) => <input data-slot="sidebar-input" className={cn("h-8 w-full rounded-md border border-input bg-background px-2 text-sm shadow-none outline-none focus-visible:ring-2 focus-visible:ring-ring", className)} {...p} />;
/** @description A line between parts of a sidebar. */
export const SidebarSeparator = ({ className, ...p }: Div) => <div role="separator" data-slot="sidebar-separator" className={cn("mx-2 h-px bg-sidebar-border", className)} {...p} />;
/** @description An action button beside a sidebar menu entry. */
export const SidebarMenuAction = ({ className, ...p }: React.ButtonHTMLAttributes<HTMLButtonElement>) => <button type="button" data-slot="sidebar-menu-action" className={cn("absolute right-1 top-1.5 flex aspect-square w-5 items-center justify-center rounded-md p-0 text-sidebar-foreground outline-none hover:bg-sidebar-accent [&>svg]:size-4", className)} {...p} />;
/** @description A count or status beside a sidebar menu entry. */
export const SidebarMenuBadge = ({ className, ...p }: Div) => <div data-slot="sidebar-menu-badge" className={cn("pointer-events-none absolute right-1 top-1.5 flex h-5 min-w-5 select-none items-center justify-center rounded-md px-1 text-xs font-medium tabular-nums", className)} {...p} />;
/** @description A placeholder for a sidebar menu entry that is loading. */
export function SidebarMenuSkeleton({ className, showIcon = false, ...p }: Div & { showIcon?: boolean }) {
  return (
    <div data-slot="sidebar-menu-skeleton" className={cn("flex h-8 items-center gap-2 rounded-md px-2", className)} {...p}>
      {showIcon && <div className="size-4 animate-pulse rounded-md bg-muted" />}
      <div className="h-4 max-w-[70%] flex-1 animate-pulse rounded-md bg-muted" />
    </div>
  );
}
/** @description The nested list under a sidebar menu entry. */
export const SidebarMenuSub = ({ className, ...p }: React.HTMLAttributes<HTMLUListElement>) => <ul data-slot="sidebar-menu-sub" className={cn("mx-3.5 flex min-w-0 translate-x-px flex-col gap-1 border-l border-sidebar-border px-2.5 py-0.5", className)} {...p} />;
/** @description One nested sidebar menu entry. */
export const SidebarMenuSubItem = ({ className, ...p }: React.LiHTMLAttributes<HTMLLIElement>) => <li data-slot="sidebar-menu-sub-item" className={cn("group/menu-sub-item relative", className)} {...p} />;
/** @description The link of a nested sidebar menu entry. */
export function SidebarMenuSubButton({ asChild, isActive, className, ...p }: React.AnchorHTMLAttributes<HTMLAnchorElement> & { asChild?: boolean; isActive?: boolean }) {
  const Comp = asChild ? Slot : "a";
  return <Comp data-slot="sidebar-menu-sub-button" data-active={isActive} className={cn("flex h-7 min-w-0 items-center gap-2 overflow-hidden rounded-md px-2 text-sm text-sidebar-foreground outline-none hover:bg-sidebar-accent data-[active=true]:bg-sidebar-accent", className)} {...p} />;
}
/** @description The thin strip along a sidebar's edge that toggles it. */
export function SidebarRail({ className, ...p }: React.ButtonHTMLAttributes<HTMLButtonElement>) {
  const { toggle } = useSidebar();
  return <button type="button" aria-label="Toggle Sidebar" tabIndex={-1} data-slot="sidebar-rail" onClick={toggle} className={cn("absolute inset-y-0 -right-2 z-20 hidden w-4 cursor-ew-resize after:absolute after:inset-y-0 after:left-1/2 after:w-[2px] hover:after:bg-sidebar-border sm:flex", className)} {...p} />;
}
/** @description The button that shrinks a sidebar to its icons and expands it again. */
export function SidebarShrinkTrigger({ className, ...p }: React.ButtonHTMLAttributes<HTMLButtonElement>) {
  const { open, setOpen } = useSidebar();
  return (
    <button type="button" aria-label={open ? "Shrink Sidebar" : "Expand Sidebar"} data-slot="sidebar-shrink-trigger" onClick={() => setOpen(!open)} className={cn("flex size-7 items-center justify-center rounded-md hover:bg-sidebar-accent [&>svg]:size-4", className)} {...p}>
      {open ? <ChevronsLeftIcon /> : <ChevronsRightIcon />}
    </button>
  );
}
