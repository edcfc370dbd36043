/**
 * @description A round user or server picture with a fallback (initials) while the image loads or when it fails: Avatar, AvatarImage, AvatarFallback.
 * @props AvatarImage: src, alt; AvatarFallback: children (the fallback text).
 */
import * as React from "react";
import * as AvatarPrimitive from "@radix-ui/react-avatar";
import { cn } from "../../lib/utils";

export const Avatar = ({ className, ...p }: React.ComponentProps<typeof AvatarPrimitive.Root>) => <AvatarPrimitive.Root data-slot="avatar" className={cn("relative flex size-8 shrink-0 overflow-hidden rounded-full", className)} {...p} />;
export const AvatarImage = ({ className, ...p }: React.ComponentProps<typeof AvatarPrimitive.Image>) => <AvatarPrimitive.Image data-slot="avatar-image" className={cn("aspect-square size-full", className)} {...p} />;
export const AvatarFallback = ({ className, ...p }: React.ComponentProps<typeof AvatarPrimitive.Fallback>) => <AvatarPrimitive.Fallback data-slot="avatar-fallback" className={cn("flex size-full items-center justify-center rounded-full bg-muted", className)} {...p} />;
