// Reading the JSON API from the pages: one request on mount and whenever the path
// changes, optionally again on an interval; an answer that arrives after a newer request
// began is dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { useBackend } from "/qov/components.js";

export interface Loaded<T> {
  data: T | undefined;
  error: string | null;
  loading: boolean;
  // Failed requests in a row; 0 after a success.
  failures: number;
  reload: () => void;
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

export function useApi<T>(path: string | null, intervalMs?: number): Loaded<T> {
  const backend = useBackend();
  const [state, setState] = useState<{ data: T | undefined; error: string | null; loading: boolean; failures: number }>({
    data: undefined,
    error: null,
    loading: path !== null,
    failures: 0,
  });
  const generation = useRef(0);
  const [tick, setTick] = useState(0);

  useEffect(() => {
    if (path === null) return;
    let stopped = false;
    const run = async () => {
      const mine = ++generation.current;
      try {
        const data = await backend.request<T>(path);
        if (stopped || mine !== generation.current) return;
        setState({ data, error: null, loading: false, failures: 0 });
      } catch (e) {
        if (stopped || mine !== generation.current) return;
        setState((s) => ({ ...s, error: errorText(e), loading: false, failures: s.failures + 1 }));
      }
    };
    run();
    const timer = intervalMs && intervalMs > 0 ? setInterval(run, intervalMs) : undefined;
    return () => {
      stopped = true;
      if (timer) clearInterval(timer);
    };
  }, [backend, path, intervalMs, tick]);

  const reload = useCallback(() => setTick((n) => n + 1), []);
  return { ...state, reload };
}

export function cx(...names: Array<string | false | null | undefined>): string {
  return names.filter(Boolean).join(" ");
}

export function formatTime(at: string | undefined | null): string {
  if (!at) return "";
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return at;
  return d.toLocaleString();
}

export function formatCount(n: number | undefined): string {
  return typeof n === "number" ? n.toLocaleString("en-US") : "—";
}
