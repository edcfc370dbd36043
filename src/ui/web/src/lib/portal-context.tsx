/**
 * @description Names the element that overlays (dialogs, menus, popovers, tooltips) portal into; inside a dashboard's shadow root that is the root's own container, so the overlays get the dashboard's styles.
 */
import * as React from "react";

export const PortalContainerContext = React.createContext<HTMLElement | null>(null);

export function PortalContainerProvider({ container, children }: { container: HTMLElement | null; children?: React.ReactNode }) {
  return <PortalContainerContext.Provider value={container}>{children}</PortalContainerContext.Provider>;
}

export function usePortalContainer(): HTMLElement | undefined {
  return React.useContext(PortalContainerContext) ?? undefined;
}
