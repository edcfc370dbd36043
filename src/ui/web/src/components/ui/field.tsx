/**
 * @description Lays out a form field without a form library: Field (label, control, description, error), FieldLabel, FieldDescription, FieldError, FieldGroup, FieldSet, FieldLegend.
 * @props Field: orientation?: "vertical" | "horizontal"; FieldError: errors?: ({ message?: string } | undefined)[] or children.
 */
import * as React from "react";
import { Label } from "./label";
import { cn } from "../../lib/utils";

/** @description A group of related fields under one legend. */
export const FieldSet = ({ className, ...p }: React.FieldsetHTMLAttributes<HTMLFieldSetElement>) => <fieldset data-slot="field-set" className={cn("flex flex-col gap-6", className)} {...p} />;
/** @description The legend of a field set. */
export const FieldLegend = ({ className, ...p }: React.HTMLAttributes<HTMLLegendElement>) => <legend data-slot="field-legend" className={cn("mb-3 text-base font-medium", className)} {...p} />;
/** @description A column of fields. */
export const FieldGroup = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="field-group" className={cn("flex w-full flex-col gap-7", className)} {...p} />;
const fieldOrientation = { vertical: "flex-col", horizontal: "flex-row items-center", responsive: "flex-col md:flex-row md:items-center" };
/**
 * @description Lays out one form field: its label, control, description and error.
 * @props orientation: 'horizontal' | 'vertical' | 'responsive'
 */
export const Field = ({ className, orientation = "vertical", ...p }: React.HTMLAttributes<HTMLDivElement> & { orientation?: "vertical" | "horizontal" | "responsive" }) => <div role="group" data-slot="field" data-orientation={orientation} className={cn("flex w-full gap-3", fieldOrientation[orientation], className)} {...p} />;
/** @description Holds a field's control with its description beside a label. */
export const FieldContent = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="field-content" className={cn("flex flex-1 flex-col gap-1.5 leading-snug", className)} {...p} />;
/** @description A title for a field that has no label element. */
export const FieldTitle = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="field-title" className={cn("flex w-fit items-center gap-2 text-sm font-medium leading-snug", className)} {...p} />;
/** @description The mark of a required field. */
export const FieldRequired = ({ className, ...p }: React.HTMLAttributes<HTMLSpanElement>) => <span aria-hidden="true" data-slot="field-required" className={cn("ml-0.5 text-destructive", className)} {...p}>*</span>;
/** @description A line between fields, optionally with text. */
export function FieldSeparator({ className, children, ...p }: React.HTMLAttributes<HTMLDivElement>) {
  return (
    <div data-slot="field-separator" className={cn("relative -my-2 h-5 text-sm", className)} {...p}>
      <div className="absolute inset-0 top-1/2 h-px bg-border" />
      {children && <span className="relative mx-auto block w-fit bg-background px-2 text-muted-foreground">{children}</span>}
    </div>
  );
}
/** @description The label of a field. */
export const FieldLabel = ({ className, ...p }: React.ComponentProps<typeof Label>) => <Label data-slot="field-label" className={cn("w-fit", className)} {...p} />;
/** @description Help text under a field. */
export const FieldDescription = ({ className, ...p }: React.HTMLAttributes<HTMLParagraphElement>) => <p data-slot="field-description" className={cn("text-sm font-normal leading-normal text-muted-foreground", className)} {...p} />;
/** @description The error message of a field. */
export function FieldError({ className, children, errors, ...p }: React.HTMLAttributes<HTMLDivElement> & { errors?: ({ message?: string } | undefined)[] }) {
  const messages = (errors ?? []).map((e) => e?.message).filter((m): m is string => !!m);
  const body = children ?? (messages.length === 1 ? messages[0] : messages.length > 1 ? <ul className="ml-4 list-disc">{messages.map((m) => <li key={m}>{m}</li>)}</ul> : null);
  if (!body) return null;
  return <div role="alert" data-slot="field-error" className={cn("text-sm font-normal text-destructive", className)} {...p}>{body}</div>;
}
