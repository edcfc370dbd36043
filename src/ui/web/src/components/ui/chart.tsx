/**
 * @description Charts drawn with recharts in the design-system colours: ChartContainer (sizes the chart and names each series' label and colour through `config`), ChartTooltip with ChartTooltipContent, ChartLegend with ChartLegendContent; the recharts parts (BarChart, LineChart, AreaChart, PieChart, Bar, Line, Area, Pie, XAxis, YAxis, CartesianGrid, ResponsiveContainer, Cell) are re-exported.
 * @props ChartContainer: config: { [series]: { label?: string; color?: string } }, children: one recharts chart; a series colour is available as var(--color-<series>).
 */
import * as React from "react";
import * as Recharts from "recharts";
import { cn } from "../../lib/utils";

export type ChartConfig = Record<string, { label?: React.ReactNode; color?: string }>;
const ChartContext = React.createContext<{ config: ChartConfig }>({ config: {} });

/** @description Sizes a recharts chart and names each series' label and colour through its config. */
export function ChartContainer({ config, className, children, style, ...p }: React.HTMLAttributes<HTMLDivElement> & { config: ChartConfig; children: React.ReactElement }) {
  const vars: Record<string, string> = {};
  for (const [key, item] of Object.entries(config)) if (item.color) vars[`--color-${key}`] = item.color;
  return (
    <ChartContext.Provider value={{ config }}>
      <div data-slot="chart" className={cn("flex aspect-video justify-center text-xs [&_.recharts-cartesian-axis-tick_text]:fill-muted-foreground [&_.recharts-cartesian-grid_line]:stroke-border/50", className)} style={{ ...vars, ...style } as React.CSSProperties} {...p}>
        <Recharts.ResponsiveContainer>{children}</Recharts.ResponsiveContainer>
      </div>
    </ChartContext.Provider>
  );
}
export const ChartTooltip = Recharts.Tooltip;
export const ChartLegend = Recharts.Legend;

interface Entry {
  dataKey?: string | number;
  name?: string | number;
  value?: unknown;
  color?: string;
}
/** @description The tooltip body of a chart in the kit's style, from the chart config. */
export function ChartTooltipContent({ active, payload, label, hideLabel }: { active?: boolean; payload?: Entry[]; label?: React.ReactNode; hideLabel?: boolean }) {
  const { config } = React.useContext(ChartContext);
  if (!active || !payload?.length) return null;
  return (
    <div data-slot="chart-tooltip" className="grid min-w-32 gap-1.5 rounded-lg border bg-background px-2.5 py-1.5 text-xs shadow-xl">
      {!hideLabel && label != null && <div className="font-medium">{label}</div>}
      {payload.map((e, i) => {
        const key = String(e.dataKey ?? e.name ?? i);
        return (
          <div key={key} className="flex items-center gap-2">
            <span className="size-2.5 shrink-0 rounded-[2px]" style={{ background: e.color ?? `var(--color-${key})` }} />
            <span className="text-muted-foreground">{config[key]?.label ?? e.name}</span>
            <span className="ml-auto font-mono font-medium tabular-nums text-foreground">{String(e.value)}</span>
          </div>
        );
      })}
    </div>
  );
}
/** @description The legend of a chart in the kit's style, from the chart config. */
export function ChartLegendContent({ payload }: { payload?: Entry[] }) {
  const { config } = React.useContext(ChartContext);
  if (!payload?.length) return null;
  return (
    <div data-slot="chart-legend" className="flex items-center justify-center gap-4 pt-3">
      {payload.map((e, i) => {
        const key = String(e.dataKey ?? e.value ?? i);
        return (
          <div key={key} className="flex items-center gap-1.5">
            <span className="size-2 shrink-0 rounded-[2px]" style={{ background: e.color }} />
            {config[key]?.label ?? String(e.value)}
          </div>
        );
      })}
    </div>
  );
}
export const { BarChart, LineChart, AreaChart, PieChart, Bar, Line, Area, Pie, XAxis, YAxis, CartesianGrid, ResponsiveContainer, Cell } = Recharts;
export function ChartStyle({ id, config }: { id: string; config: ChartConfig }) {
  const rules = Object.entries(config)
    .filter(([, item]) => item.color)
    .map(([key, item]) => `  --color-${key}: ${item.color};`)
    .join("\n");
  if (!rules) return null;
  return <style dangerouslySetInnerHTML={{ __html: `[data-chart="${id}"] {\n${rules}\n}` }} />;
}
