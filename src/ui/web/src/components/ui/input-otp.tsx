/**
 * @description A one-time-code field of single-character boxes: InputOtp, InputOtpGroup, InputOtpSlot, InputOtpSeparator.
 * @props InputOtp: maxLength: number, value?, onChange?: (value: string) => void; InputOtpSlot: index: number.
 */
import * as React from "react";
import { OTPInput, OTPInputContext } from "input-otp";
import { MinusIcon } from "lucide-react";
import { cn } from "../../lib/utils";

/** @description A one-time-code field of single-character boxes. */
export const InputOtp = ({ className, containerClassName, ...p }: React.ComponentProps<typeof OTPInput> & { containerClassName?: string }) => (
  <OTPInput data-slot="input-otp" containerClassName={cn("flex items-center gap-2 has-disabled:opacity-50", containerClassName)} className={cn("disabled:cursor-not-allowed", className)} {...p} />
);
/** @description A group of one-time-code boxes. */
export const InputOtpGroup = ({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) => <div data-slot="input-otp-group" className={cn("flex items-center", className)} {...p} />;
/** @description One character box of a one-time-code field. */
export function InputOtpSlot({ index, className, ...p }: React.HTMLAttributes<HTMLDivElement> & { index: number }) {
  const ctx = React.useContext(OTPInputContext);
  const { char, hasFakeCaret, isActive } = ctx?.slots[index] ?? {};
  return (
    <div data-slot="input-otp-slot" data-active={isActive} className={cn("relative flex h-9 w-9 items-center justify-center border-y border-r border-input text-sm shadow-xs transition-all first:rounded-l-md first:border-l last:rounded-r-md data-[active=true]:z-10 data-[active=true]:ring-2 data-[active=true]:ring-ring", className)} {...p}>
      {char}
      {hasFakeCaret && (
        <div className="pointer-events-none absolute inset-0 flex items-center justify-center">
          <div className="h-4 w-px animate-pulse bg-foreground" />
        </div>
      )}
    </div>
  );
}
/** @description The mark between groups of one-time-code boxes. */
export const InputOtpSeparator = (p: React.HTMLAttributes<HTMLDivElement>) => (
  <div data-slot="input-otp-separator" role="separator" {...p}>
    <MinusIcon />
  </div>
);
