/**
 * @description A pulsing placeholder shown while content loads; size it with classes.
 * @props every <div> attribute.
 */
import * as React from "react";
import { cn } from "../../lib/utils";

/** @description A pulsing placeholder shaped like the content that is loading. */
export const Skeleton = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="skeleton" className={cn("animate-pulse rounded-md bg-accent", className)} {...p} />;
