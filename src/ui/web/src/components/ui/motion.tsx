/**
 * @description Entrance animations with framer-motion: FadeIn (fades and rises its children in, optionally after a delay) and Presence (animates children in and out as they mount and unmount); motion and AnimatePresence are re-exported for custom animations.
 * @props FadeIn: delay?: number (seconds), y?: number (pixels to rise, default 8), className?; Presence: show: boolean, children.
 */
import * as React from "react";
import { AnimatePresence, motion } from "framer-motion";

export { AnimatePresence, motion };
export function FadeIn({ delay = 0, y = 8, className, children }: { delay?: number; y?: number; className?: string; children?: React.ReactNode }) {
  return (
    <motion.div data-slot="fade-in" className={className} initial={{ opacity: 0, y }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.25, delay }}>
      {children}
    </motion.div>
  );
}
export function Presence({ show, className, children }: { show: boolean; className?: string; children?: React.ReactNode }) {
  return (
    <AnimatePresence>
      {show && (
        <motion.div data-slot="presence" className={className} initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }}>
          {children}
        </motion.div>
      )}
    </AnimatePresence>
  );
}
