// Text that may be long (an error chain, a server's message): one line with the rest
// hidden, and a button that shows it whole. The full text is also the element's title.
import { useState } from "react";
import { cx } from "../../lib/app-data.tsx";

export function LongText({ text, className, limit = 80 }: { text: string; className?: string; limit?: number }) {
  const [open, setOpen] = useState(false);
  if (!text) return null;
  const long = text.length > limit || text.includes("\n");
  if (!long) return <span className={cx("break-words", className)}>{text}</span>;
  return (
    <span className={cx("inline-flex min-w-0 max-w-full items-start gap-1", className)} data-testid="long-text" data-open={open ? "true" : "false"}>
      <span className={cx("min-w-0", open ? "whitespace-pre-wrap break-words" : "truncate")} title={open ? undefined : text}>
        {text}
      </span>
      <button
        type="button"
        className="shrink-0 rounded px-1 text-xs font-medium text-primary underline-offset-2 hover:underline focus-visible:outline-2 focus-visible:outline-ring"
        aria-expanded={open}
        onClick={(e) => {
          e.stopPropagation();
          setOpen((o) => !o);
        }}
      >
        {open ? "Show less" : "Show all"}
      </button>
    </span>
  );
}
