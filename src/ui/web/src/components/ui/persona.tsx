import * as React from "react";
import { cva, type VariantProps } from "class-variance-authority";
import { cn } from "../../lib/utils";

const personaInfoVariants = cva("flex min-w-0 flex-col", {
  variants: {
    size: { md: "text-sm", lg: "text-base", xl: "text-lg", sm: "text-xs", xs: "text-[11px]", huge: "text-xl" },
  },
  defaultVariants: { size: "md" },
});

function PersonaContainer({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) {
  return <div data-slot="persona" className={cn("flex items-center gap-2", className)} {...p} />;
}

/** @props size: 'md' | 'lg' | 'xl' | 'sm' | 'xs' | 'huge' */
export function PersonaInfo({ className, size, name, secondary, ...p }: React.HTMLAttributes<HTMLDivElement> & VariantProps<typeof personaInfoVariants> & { name: React.ReactNode; secondary?: React.ReactNode }) {
  return (
    <div data-slot="persona-info" className={cn(personaInfoVariants({ size }), className)} {...p}>
      <span className="truncate font-medium">{name}</span>
      {secondary && <span className="truncate text-[0.85em] text-muted-foreground">{secondary}</span>}
    </div>
  );
}

export { PersonaContainer as Persona };
