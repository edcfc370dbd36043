/**
 * @description Keeps its content at a fixed width-to-height ratio (images, charts, video).
 * @props ratio: number (width / height, such as 16 / 9).
 */
import * as React from "react";
import * as AspectRatioPrimitive from "@radix-ui/react-aspect-ratio";

/** @description Keeps its content at a fixed width-to-height ratio. */
export const AspectRatio = (p: React.ComponentProps<typeof AspectRatioPrimitive.Root>) => <AspectRatioPrimitive.Root data-slot="aspect-ratio" {...p} />;
