import * as React from "react";
import { ChevronLeftIcon, ChevronRightIcon } from "lucide-react";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuLabel, DropdownMenuSeparator, DropdownMenuTrigger } from "./dropdown-menu";

export interface Step {
  label: string;
  value?: string;
  children?: Step[];
}

/** @description A dropdown menu whose items open further levels in place, with a way back, for choosing along a path of steps. */
export function MultiStepDropdown({ trigger, steps, onSelect }: { trigger: React.ReactNode; steps: Step[]; onSelect?: (path: Step[]) => void }) {
  const [path, setPath] = React.useState<Step[]>([]);
  const level = path.length ? (path[path.length - 1].children ?? []) : steps;
  return (
    <DropdownMenu onOpenChange={(open) => !open && setPath([])}>
      <DropdownMenuTrigger asChild>{trigger}</DropdownMenuTrigger>
      <DropdownMenuContent align="start">
        {path.length > 0 && (
          <>
            <DropdownMenuItem onSelect={(e) => { e.preventDefault(); setPath(path.slice(0, -1)); }}>
              <ChevronLeftIcon /> Back
            </DropdownMenuItem>
            <DropdownMenuLabel>{path[path.length - 1].label}</DropdownMenuLabel>
            <DropdownMenuSeparator />
          </>
        )}
        {level.map((s) => (
          <DropdownMenuItem key={s.value ?? s.label} onSelect={(e) => {
            if (s.children?.length) { e.preventDefault(); setPath([...path, s]); }
            else onSelect?.([...path, s]);
          }}>
            {s.label}
            {s.children?.length ? <ChevronRightIcon className="ml-auto" /> : null}
          </DropdownMenuItem>
        ))}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
