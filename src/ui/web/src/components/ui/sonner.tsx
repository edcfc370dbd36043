/**
 * @description The toaster: place <Toaster /> once near the root, then call toast("Saved"), toast.success(...), toast.error(...) anywhere to show a short notification.
 * @props Toaster: position?: "top-right" | "bottom-right" | ...; richColors?: boolean; plus every sonner Toaster prop.
 */
import * as React from "react";
import { Toaster as Sonner, toast } from "sonner";

export { toast };
export function Toaster(p: React.ComponentProps<typeof Sonner>) {
  const theme = typeof document !== "undefined" && document.documentElement.classList.contains("dark") ? "dark" : "light";
  return (
    <Sonner
      theme={theme}
      className="toaster group"
      style={{ "--normal-bg": "var(--popover)", "--normal-text": "var(--popover-foreground)", "--normal-border": "var(--border)" } as React.CSSProperties}
      {...p}
    />
  );
}
