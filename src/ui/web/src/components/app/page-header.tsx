// The title row every surface starts with.
import { forwardRef, type ReactNode } from "react";

export function PageHeader({ title, description, actions }: { title: string; description?: ReactNode; actions?: ReactNode }) {
  return (
    <div className="mb-6 flex flex-wrap items-start justify-between gap-4">
      <div className="min-w-0">
        <h1 className="text-2xl font-semibold tracking-tight">{title}</h1>
        {description && <p className="mt-1 text-sm text-muted-foreground">{description}</p>}
      </div>
      {actions && <div className="flex shrink-0 items-center gap-2">{actions}</div>}
    </div>
  );
}

// An error in the flow of a page; focusable, so a form can move focus to it.
export const ErrorNote = forwardRef<HTMLDivElement, { children: ReactNode }>(function ErrorNote({ children }, ref) {
  return (
    <div ref={ref} tabIndex={-1} role="alert"
      className="whitespace-pre-wrap break-words rounded-md border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm text-destructive outline-none focus-visible:ring-2 focus-visible:ring-ring">
      {children}
    </div>
  );
});
