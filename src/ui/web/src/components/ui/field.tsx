/**
 * @description Lays out a form field without a form library: Field (label, control, description, error), FieldLabel, FieldDescription, FieldError, FieldGroup, FieldSet, FieldLegend.
 * @props Field: orientation?: "vertical" | "horizontal"; FieldError: errors?: ({ message?: string } | undefined)[] or children.
 */
import * as React from "react";
import { Label } from "./label";
import { cn } from "../../lib/utils";

export const FieldSet = ({ className, ...p }: React.FieldsetHTMLAttributes<HTMLFieldSetElement>) => <fieldset data-slot="field-set" className={cn("flex flex-col gap-6", className)} {...p} />;
export const FieldLegend = ({ className, ...p }: React.HTMLAttributes<HTMLLegendElement>) => <legend data-slot="field-legend" className={cn("mb-3 text-base font-medium", className)} {...p} />;
export const FieldGroup = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="field-group" className={cn("flex w-full flex-col gap-7", className)} {...p} />;
export const Field = ({ className, orientation = "vertical", ...p }: React.HTMLAttributes<HTMLDivElement> & { orientation?: "vertical" | "horizontal" }) => <div role="group" data-slot="field" data-orientation={orientation} className={cn("flex w-full gap-3", orientation === "vertical" ? "flex-col" : "flex-row items-center", className)} {...p} />;
export const FieldLabel = ({ className, ...p }: React.ComponentProps<typeof Label>) => <Label data-slot="field-label" className={cn("w-fit", className)} {...p} />;
export const FieldDescription = ({ className, ...p }: React.HTMLAttributes<HTMLParagraphElement>) => <p data-slot="field-description" className={cn("text-sm font-normal leading-normal text-muted-foreground", className)} {...p} />;
export function FieldError({ className, children, errors, ...p }: React.HTMLAttributes<HTMLDivElement> & { errors?: ({ message?: string } | undefined)[] }) {
  const messages = (errors ?? []).map((e) => e?.message).filter((m): m is string => !!m);
  const body = children ?? (messages.length === 1 ? messages[0] : messages.length > 1 ? <ul className="ml-4 list-disc">{messages.map((m) => <li key={m}>{m}</li>)}</ul> : null);
  if (!body) return null;
  return <div role="alert" data-slot="field-error" className={cn("text-sm font-normal text-destructive", className)} {...p}>{body}</div>;
}
