// React functions over the browser MCP client.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { callTool } from "/qov/client.js";

export type ToolDataError =
  | { type: "transport"; message: string }
  | { type: "protocol"; code: number; message: string }
  | { type: "application"; content: unknown[] };

export interface ToolDataState {
  data: unknown;
  loading: boolean;
  error: ToolDataError | null;
  meta: Record<string, unknown> | undefined;
}

function asError(e: unknown): ToolDataError {
  const t = (e as { type?: unknown } | null)?.type;
  if (t === "transport" || t === "protocol" || t === "application") return e as ToolDataError;
  return { type: "transport", message: String(e) };
}

export function useToolData(
  server: string,
  tool: string,
  args?: Record<string, unknown>,
  options?: { interval?: number },
): ToolDataState {
  const [state, setState] = useState<ToolDataState>({
    data: undefined,
    loading: true,
    error: null,
    meta: undefined,
  });
  // Only the newest call may set the state: an older answer arriving late is dropped.
  const generation = useRef(0);
  const argsText = JSON.stringify(args ?? {});
  const interval = options?.interval;

  useEffect(() => {
    let stopped = false;
    const run = async () => {
      const mine = ++generation.current;
      setState((s) => ({ ...s, loading: true }));
      try {
        const result = await callTool(server, tool, JSON.parse(argsText));
        if (stopped || mine !== generation.current) return;
        if (result.isError) {
          setState({
            data: result.content,
            loading: false,
            error: { type: "application", content: result.content },
            meta: result.meta,
          });
        } else {
          setState({ data: result, loading: false, error: null, meta: result.meta });
        }
      } catch (e) {
        if (stopped || mine !== generation.current) return;
        setState((s) => ({ ...s, loading: false, error: asError(e) }));
      }
    };
    run();
    const timer = interval && interval > 0 ? setInterval(run, interval) : undefined;
    return () => {
      stopped = true;
      if (timer) clearInterval(timer);
    };
  }, [server, tool, argsText, interval]);

  return state;
}

export interface ToolDataProps {
  server: string;
  tool: string;
  args?: Record<string, unknown>;
  interval?: number;
  children: (state: ToolDataState) => ReactNode;
  errorComponent?: (props: { error: ToolDataError }) => ReactNode;
}

export function ToolData({ server, tool, args, interval, children, errorComponent }: ToolDataProps) {
  const state = useToolData(server, tool, args, { interval });
  const { data, loading, error } = state;
  if (loading && data === undefined) return <div data-slot="tool-data-loading">Loading…</div>;
  if (error && (error.type === "application" || data === undefined)) {
    if (errorComponent) return <>{errorComponent({ error })}</>;
    let text: string;
    if (error.type === "application") {
      const first = error.content.find(
        (c): c is { type: "text"; text: string } => (c as { type?: unknown })?.type === "text",
      );
      text = first ? first.text : "Tool error";
    } else {
      text = error.message;
    }
    return <div data-slot="tool-data-error">{text}</div>;
  }
  return <>{children(state)}</>;
}
