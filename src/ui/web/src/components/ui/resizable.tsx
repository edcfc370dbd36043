/**
 * @description Panels whose sizes the user drags: ResizablePanelGroup, ResizablePanel, ResizableHandle.
 * @props ResizablePanelGroup: orientation?: "horizontal" | "vertical"; ResizablePanel: defaultSize?, minSize?, maxSize?; ResizableHandle: withHandle?: boolean (shows a grip).
 */
import * as React from "react";
import { Group, Panel, Separator } from "react-resizable-panels";
import { GripVerticalIcon } from "lucide-react";
import { cn } from "../../lib/utils";

/** @description Panels whose sizes the user changes by dragging the handles between them. */
export const ResizablePanelGroup = ({ className, ...p }: React.ComponentProps<typeof Group>) => <Group data-slot="resizable-panel-group" className={cn("flex h-full w-full aria-[orientation=vertical]:flex-col", className)} {...p} />;
/** @description One panel of a resizable group. */
export const ResizablePanel = (p: React.ComponentProps<typeof Panel>) => <Panel data-slot="resizable-panel" {...p} />;
/** @description The draggable divider between two resizable panels. */
export function ResizableHandle({ withHandle, className, ...p }: React.ComponentProps<typeof Separator> & { withHandle?: boolean }) {
  return (
    <Separator data-slot="resizable-handle" className={cn("relative flex w-px items-center justify-center bg-border focus-visible:outline-none focus-visible:ring-1 focus-visible:ring-ring aria-[orientation=horizontal]:h-px aria-[orientation=horizontal]:w-full", className)} {...p}>
      {withHandle && (
        <div className="z-10 flex h-4 w-3 items-center justify-center rounded-xs border bg-border">
          <GripVerticalIcon className="size-2.5" />
        </div>
      )}
    </Separator>
  );
}
