/**
 * @description The app's collapsible side navigation: SidebarProvider (holds the open state, remembered in local storage; on narrow screens the sidebar becomes a sheet), Sidebar, SidebarHeader, SidebarContent, SidebarFooter, SidebarGroup, SidebarGroupLabel, SidebarMenu, SidebarMenuItem, SidebarMenuButton, SidebarTrigger, SidebarInset; useSidebar gives { open, setOpen, toggle, isMobile }.
 * @props SidebarProvider: defaultOpen?: boolean; SidebarMenuButton: isActive?: boolean, asChild?: boolean.
 */
import * as React from "react";
import { Slot } from "@radix-ui/react-slot";
import { useLocalStorage, useMediaQuery } from "usehooks-ts";
import { PanelLeftIcon } from "lucide-react";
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
export const SidebarInset = ({ className, ...p }: Div) => <main data-slot="sidebar-inset" className={cn("relative flex w-full flex-1 flex-col bg-background", className)} {...p} />;
export const SidebarHeader = ({ className, ...p }: Div) => <div data-slot="sidebar-header" className={cn("flex flex-col gap-2 p-2", className)} {...p} />;
export const SidebarFooter = ({ className, ...p }: Div) => <div data-slot="sidebar-footer" className={cn("mt-auto flex flex-col gap-2 p-2", className)} {...p} />;
export const SidebarContent = ({ className, ...p }: Div) => <div data-slot="sidebar-content" className={cn("flex min-h-0 flex-1 flex-col gap-2 overflow-auto", className)} {...p} />;
export const SidebarGroup = ({ className, ...p }: Div) => <div data-slot="sidebar-group" className={cn("relative flex w-full min-w-0 flex-col p-2", className)} {...p} />;
export const SidebarGroupLabel = ({ className, ...p }: Div) => <div data-slot="sidebar-group-label" className={cn("flex h-8 shrink-0 items-center rounded-md px-2 text-xs font-medium text-sidebar-foreground/70", className)} {...p} />;
export const SidebarMenu = ({ className, ...p }: React.HTMLAttributes<HTMLUListElement>) => <ul data-slot="sidebar-menu" className={cn("flex w-full min-w-0 flex-col gap-1", className)} {...p} />;
export const SidebarMenuItem = ({ className, ...p }: React.LiHTMLAttributes<HTMLLIElement>) => <li data-slot="sidebar-menu-item" className={cn("group/menu-item relative", className)} {...p} />;
export function SidebarMenuButton({ asChild, isActive, className, ...p }: React.ButtonHTMLAttributes<HTMLButtonElement> & { asChild?: boolean; isActive?: boolean }) {
  const Comp = asChild ? Slot : "button";
  return <Comp data-slot="sidebar-menu-button" data-active={isActive} className={cn("flex h-8 w-full items-center gap-2 overflow-hidden rounded-md p-2 text-left text-sm outline-none hover:bg-sidebar-accent hover:text-sidebar-accent-foreground focus-visible:ring-2 focus-visible:ring-ring data-[active=true]:bg-sidebar-accent data-[active=true]:font-medium [&>svg]:size-4 [&>svg]:shrink-0 [&>span:last-child]:truncate", className)} {...p} />;
}
