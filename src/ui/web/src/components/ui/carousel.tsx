/**
 * @description A horizontally (or vertically) sliding row of items with previous and next buttons: Carousel, CarouselContent, CarouselItem, CarouselPrevious, CarouselNext.
 * @props Carousel: orientation?: "horizontal" | "vertical"; opts?: embla options (loop, align ...); setApi?: (api) => void.
 */
import * as React from "react";
import useEmblaCarousel from "embla-carousel-react";
import { ArrowLeftIcon, ArrowRightIcon } from "lucide-react";
import { Button } from "./button";
import { cn } from "../../lib/utils";

type Api = ReturnType<typeof useEmblaCarousel>[1];
interface Ctx {
  ref: ReturnType<typeof useEmblaCarousel>[0];
  api: Api;
  orientation: "horizontal" | "vertical";
  canPrev: boolean;
  canNext: boolean;
}
const CarouselContext = React.createContext<Ctx | null>(null);
function useCarousel(): Ctx {
  const ctx = React.useContext(CarouselContext);
  if (!ctx) throw new Error("useCarousel must be used within a <Carousel />");
  return ctx;
}

/** @description A strip of slides shown one at a time, with previous and next controls. */
export function Carousel({ orientation = "horizontal", opts, setApi, className, children, ...p }: React.HTMLAttributes<HTMLDivElement> & { orientation?: "horizontal" | "vertical"; opts?: Parameters<typeof useEmblaCarousel>[0]; setApi?: (api: Api) => void }) {
  const [ref, api] = useEmblaCarousel({ ...opts, axis: orientation === "horizontal" ? "x" : "y" });
  const [canPrev, setCanPrev] = React.useState(false);
  const [canNext, setCanNext] = React.useState(false);
  React.useEffect(() => {
    if (!api) return;
    setApi?.(api);
    const update = () => {
      setCanPrev(api.canScrollPrev());
      setCanNext(api.canScrollNext());
    };
    update();
    api.on("select", update).on("reInit", update);
    return () => {
      api.off("select", update).off("reInit", update);
    };
  }, [api, setApi]);
  return (
    <CarouselContext.Provider value={{ ref, api, orientation, canPrev, canNext }}>
      <div role="region" aria-roledescription="carousel" data-slot="carousel" className={cn("relative", className)} {...p}>
        {children}
      </div>
    </CarouselContext.Provider>
  );
}
/** @description The sliding track that holds a carousel's items. */
export function CarouselContent({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) {
  const { ref, orientation } = useCarousel();
  return (
    <div ref={ref} className="overflow-hidden" data-slot="carousel-content">
      <div className={cn("flex", orientation === "horizontal" ? "-ml-4" : "-mt-4 flex-col", className)} {...p} />
    </div>
  );
}
/** @description One slide of a carousel. */
export function CarouselItem({ className, ...p }: React.HTMLAttributes<HTMLDivElement>) {
  const { orientation } = useCarousel();
  return <div role="group" aria-roledescription="slide" data-slot="carousel-item" className={cn("min-w-0 shrink-0 grow-0 basis-full", orientation === "horizontal" ? "pl-4" : "pt-4", className)} {...p} />;
}
/** @description The button that moves a carousel back. */
export function CarouselPrevious({ className, ...p }: React.ComponentProps<typeof Button>) {
  const { api, canPrev, orientation } = useCarousel();
  return (
    <Button data-slot="carousel-previous" variant="outline" size="icon" className={cn("absolute size-8 rounded-full", orientation === "horizontal" ? "-left-12 top-1/2 -translate-y-1/2" : "-top-12 left-1/2 -translate-x-1/2 rotate-90", className)} disabled={!canPrev} onClick={() => api?.scrollPrev()} {...p}>
      <ArrowLeftIcon />
      <span className="sr-only">Previous slide</span>
    </Button>
  );
}
/** @description The button that moves a carousel forward. */
export function CarouselNext({ className, ...p }: React.ComponentProps<typeof Button>) {
  const { api, canNext, orientation } = useCarousel();
  return (
    <Button data-slot="carousel-next" variant="outline" size="icon" className={cn("absolute size-8 rounded-full", orientation === "horizontal" ? "-right-12 top-1/2 -translate-y-1/2" : "-bottom-12 left-1/2 -translate-x-1/2 rotate-90", className)} disabled={!canNext} onClick={() => api?.scrollNext()} {...p}>
      <ArrowRightIcon />
      <span className="sr-only">Next slide</span>
    </Button>
  );
}
