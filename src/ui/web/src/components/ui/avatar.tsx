/**
 * @description A round user or server picture with a fallback (initials) while the image loads or when it fails: Avatar, AvatarImage, AvatarFallback.
 * @props AvatarImage: src, alt; AvatarFallback: children (the fallback text).
 */
import * as React from "react";
import * as AvatarPrimitive from "@radix-ui/react-avatar";
import { cva, type VariantProps } from "class-variance-authority";
import { cn } from "../../lib/utils";

const avatarVariants = cva("relative flex size-8 shrink-0 overflow-hidden rounded-full", {
  variants: { variant: { default: "", ring: "ring-2 ring-primary ring-offset-2 ring-offset-background" } },
  defaultVariants: { variant: "default" },
});
const fallbackVariants = cva("flex size-full items-center justify-center rounded-full", {
  variants: { variant: { neutral: "bg-muted", brand: "bg-primary text-primary-foreground", coloured: "text-white" } },
  defaultVariants: { variant: "neutral" },
});
const palette = ["bg-chart-1", "bg-chart-2", "bg-chart-3", "bg-chart-4", "bg-chart-5"];

/** @description A round picture of a user or a server, with a fallback while it loads. */
export const Avatar = ({ className, variant, ...p }: React.ComponentProps<typeof AvatarPrimitive.Root> & VariantProps<typeof avatarVariants>) => <AvatarPrimitive.Root data-slot="avatar" className={cn(avatarVariants({ variant }), className)} {...p} />;
/** @description The picture of an avatar. */
export const AvatarImage = ({ className, ...p }: React.ComponentProps<typeof AvatarPrimitive.Image>) => <AvatarPrimitive.Image data-slot="avatar-image" className={cn("aspect-square size-full", className)} {...p} />;
/**
 * @description The initials or icon an avatar shows when it has no image.
 * @props variant: 'neutral' | 'brand' | 'coloured'
 */
export function AvatarFallback({ className, variant, children, ...p }: React.ComponentProps<typeof AvatarPrimitive.Fallback> & VariantProps<typeof fallbackVariants>) {
  // "coloured" picks a stable colour from the fallback text, so one name keeps one colour.
  const text = typeof children === "string" ? children : "";
  const colour = variant === "coloured" ? palette[[...text].reduce((h, c) => h + c.charCodeAt(0), 0) % palette.length] : undefined;
  return <AvatarPrimitive.Fallback data-slot="avatar-fallback" className={cn(fallbackVariants({ variant }), colour, className)} {...p}>{children}</AvatarPrimitive.Fallback>;
}
/** @description A presence dot on an avatar: online, offline or away. */
export function AvatarPresence({ className, variant = "online", ...p }: React.HTMLAttributes<HTMLSpanElement> & { variant?: "online" | "offline" | "away" }) {
  const colour = { online: "bg-success", offline: "bg-muted-foreground", away: "bg-warning" }[variant];
  return <span role="img" aria-label={variant} data-slot="avatar-presence" className={cn("absolute bottom-0 right-0 size-2.5 rounded-full ring-2 ring-background", colour, className)} {...p} />;
}
/** @description Overlapping avatars of a group. */
export const AvatarStack = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="avatar-stack" className={cn("flex -space-x-2 [&>[data-slot=avatar]]:ring-2 [&>[data-slot=avatar]]:ring-background", className)} {...p} />;
