import * as React from "react";
import { CheckIcon, ChevronsUpDownIcon } from "lucide-react";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "./dropdown-menu";
import { cn } from "../../lib/utils";

/** @description A dropdown menu with a search field that filters its options, for picking one value out of many. */
export function ComboboxDropdownMenu({ options, value, onValueChange, placeholder = "Select ...", searchPlaceholder = "Search ...", className }: { options: { value: string; label: string }[]; value?: string; onValueChange?: (value: string) => void; placeholder?: string; searchPlaceholder?: string; className?: string }) {
  const [query, setQuery] = React.useState("");
  const shown = options.filter((o) => o.label.toLowerCase().includes(query.toLowerCase()));
  return (
    <DropdownMenu onOpenChange={(open) => !open && setQuery("")}>
      <DropdownMenuTrigger data-slot="combobox-dropdown-menu" className={cn("flex h-9 w-full items-center justify-between rounded-md border border-input bg-transparent px-3 text-sm shadow-xs", className)}>
        {options.find((o) => o.value === value)?.label ?? <span className="text-muted-foreground">{placeholder}</span>}
        <ChevronsUpDownIcon className="size-4 opacity-50" />
      </DropdownMenuTrigger>
      <DropdownMenuContent align="start" className="min-w-[12rem]">
        <input autoFocus value={query} placeholder={searchPlaceholder} onChange={(e) => setQuery(e.target.value)} onKeyDown={(e) => e.stopPropagation()} className="mb-1 h-8 w-full rounded-sm border-b bg-transparent px-2 text-sm outline-none" />
        {shown.map((o) => (
          <DropdownMenuItem key={o.value} onSelect={() => onValueChange?.(o.value)}>
            <CheckIcon className={cn(o.value !== value && "invisible")} />
            {o.label}
          </DropdownMenuItem>
        ))}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
