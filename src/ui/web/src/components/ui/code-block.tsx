/**
 * @description Shows code or JSON in the monospace font, with an optional title and a copy button.
 * @props code: string; title?: string; copyable?: boolean (default true); className?.
 */
import * as React from "react";
import { CheckIcon, CopyIcon } from "lucide-react";
import { Button } from "./button";
import { cn } from "../../lib/utils";

export function CodeBlock({ code, title, copyable = true, className }: { code: string; title?: string; copyable?: boolean; className?: string }) {
  const [copied, setCopied] = React.useState(false);
  const copy = async () => {
    await navigator.clipboard?.writeText(code);
    setCopied(true);
    setTimeout(() => setCopied(false), 1500);
  };
  return (
    <div data-slot="code-block" className={cn("overflow-hidden rounded-md border bg-muted/40", className)}>
      {(title || copyable) && (
        <div className="flex items-center justify-between border-b px-3 py-1 text-xs text-muted-foreground">
          <span>{title}</span>
          {copyable && (
            <Button variant="ghost" size="icon" className="size-6" onClick={copy} aria-label="Copy">
              {copied ? <CheckIcon /> : <CopyIcon />}
            </Button>
          )}
        </div>
      )}
      <pre className="overflow-x-auto p-3 font-mono text-xs leading-relaxed"><code>{code}</code></pre>
    </div>
  );
}
