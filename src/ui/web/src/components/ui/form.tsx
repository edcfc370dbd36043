/**
 * @description Forms validated with react-hook-form: Form (the form's provider, spread the useForm result on it), FormField (binds one named field), FormItem, FormLabel, FormControl, FormDescription, FormMessage (the field's error); useForm and useFormContext are re-exported.
 * @props FormField: control, name, render: ({ field }) => element, rules?; FormMessage: children? (shown when there is no error text).
 */
import * as React from "react";
import { Slot } from "@radix-ui/react-slot";
import { Controller, FormProvider, useForm, useFormContext, useFormState, type ControllerProps, type FieldPath, type FieldValues } from "react-hook-form";
import { Label } from "./label";
import { cn } from "../../lib/utils";

export { useForm, useFormContext };
export const Form = FormProvider;

const FieldContext = React.createContext<{ name: string }>({ name: "" });
const ItemContext = React.createContext<{ id: string }>({ id: "" });

export function FormField<V extends FieldValues, N extends FieldPath<V>>(props: ControllerProps<V, N>) {
  return (
    <FieldContext.Provider value={{ name: props.name }}>
      <Controller {...props} />
    </FieldContext.Provider>
  );
}
export function useFormField() {
  const { name } = React.useContext(FieldContext);
  const { id } = React.useContext(ItemContext);
  const { getFieldState } = useFormContext();
  const state = getFieldState(name, useFormState({ name }));
  return { id, name, formItemId: `${id}-form-item`, formDescriptionId: `${id}-form-item-description`, formMessageId: `${id}-form-item-message`, ...state };
}
/** @description The layout of one form field. */
export function FormItem({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) {
  const id = React.useId();
  return (
    <ItemContext.Provider value={{ id }}>
      <div data-slot="form-item" className={cn("grid gap-2", className)} {...p} />
    </ItemContext.Provider>
  );
}
/** @description The label of a form field, marked when the field is invalid. */
export function FormLabel({ className, ...p }: React.ComponentProps<typeof Label>) {
  const { error, formItemId } = useFormField();
  return <Label data-slot="form-label" data-error={!!error} className={cn("data-[error=true]:text-destructive", className)} htmlFor={formItemId} {...p} />;
}
/** @description Connects a form control to its field's label, description and message. */
export function FormControl(p: React.ComponentProps<typeof Slot>) {
  const { error, formItemId, formDescriptionId, formMessageId } = useFormField();
  return <Slot data-slot="form-control" id={formItemId} aria-describedby={!error ? formDescriptionId : `${formDescriptionId} ${formMessageId}`} aria-invalid={!!error} {...p} />;
}
/** @description Help text under a form field. */
export function FormDescription({ className, ...p }: React.HTMLAttributes<HTMLParagraphElement>) {
  const { formDescriptionId } = useFormField();
  return <p data-slot="form-description" id={formDescriptionId} className={cn("text-sm text-muted-foreground", className)} {...p} />;
}
/** @description The validation message of a form field. */
export function FormMessage({ className, children, ...p }: React.HTMLAttributes<HTMLParagraphElement>) {
  const { error, formMessageId } = useFormField();
  const body = error ? String(error.message ?? "") : children;
  if (!body) return null;
  return (
    <p data-slot="form-message" id={formMessageId} className={cn("text-sm text-destructive", className)} {...p}>
      {body}
    </p>
  );
}
