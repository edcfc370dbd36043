import * as React from "react";
import * as P from "@radix-ui/react-popover";
import { CheckIcon, ChevronDownIcon, XIcon } from "lucide-react";
import { cn } from "../../lib/utils";

export interface Option {
  value: string;
  label: string;
}

function MultipleSelector({ options, value, defaultValue = [], onChange, placeholder = "Select ...", className }: { options: Option[]; value?: string[]; defaultValue?: string[]; onChange?: (value: string[]) => void; placeholder?: string; className?: string }) {
  const [own, setOwn] = React.useState<string[]>(defaultValue);
  const selected = value ?? own;
  const set = (next: string[]) => {
    if (value === undefined) setOwn(next);
    onChange?.(next);
  };
  const toggle = (v: string) => set(selected.includes(v) ? selected.filter((s) => s !== v) : [...selected, v]);
  return (
    <P.Root>
      <P.Trigger data-slot="multiple-selector" className={cn("flex min-h-9 w-full flex-wrap items-center gap-1 rounded-md border border-input bg-transparent px-2 py-1 text-sm shadow-xs outline-none focus-visible:ring-2 focus-visible:ring-ring", className)}>
        {selected.length === 0 && <span className="text-muted-foreground">{placeholder}</span>}
        {selected.map((v) => (
          <span key={v} className="inline-flex items-center gap-1 rounded bg-secondary px-1.5 py-0.5 text-xs">
            {options.find((o) => o.value === v)?.label ?? v}
            <XIcon className="size-3" onClick={(e) => { e.stopPropagation(); toggle(v); }} />
          </span>
        ))}
        <ChevronDownIcon className="ml-auto size-4 opacity-50" />
      </P.Trigger>
      <P.Portal>
        <P.Content align="start" sideOffset={4} className="z-50 min-w-[12rem] rounded-md border bg-popover p-1 text-popover-foreground shadow-md">
          {options.map((o) => (
            <button key={o.value} type="button" role="option" aria-selected={selected.includes(o.value)} onClick={() => toggle(o.value)} className="flex w-full items-center gap-2 rounded-sm px-2 py-1.5 text-left text-sm hover:bg-accent">
              <CheckIcon className={cn("size-4", !selected.includes(o.value) && "invisible")} />
              {o.label}
            </button>
          ))}
        </P.Content>
      </P.Portal>
    </P.Root>
  );
}

export { MultipleSelector };
