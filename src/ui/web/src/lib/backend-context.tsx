/**
 * @description Gives the components below it the web server's JSON API: BackendProvider (optionally with another base URL) and useBackend, whose request(path, init) sends X-QOV-Request on every non-GET call and throws an Error with the answer's `error` member, or "HTTP <status> <status text>", for a non-OK answer.
 * @props BackendProvider: baseUrl?: string (default "", the page's own server); children.
 */
import * as React from "react";

export interface Backend {
  request<T = unknown>(path: string, init?: RequestInit): Promise<T>;
}

function makeBackend(baseUrl: string): Backend {
  return {
    async request(path, init) {
      const method = (init?.method ?? "GET").toUpperCase();
      const headers = new Headers(init?.headers);
      if (method !== "GET" && method !== "HEAD" && method !== "OPTIONS") headers.set("X-QOV-Request", "1");
      if (init?.body !== undefined && !headers.has("Content-Type")) headers.set("Content-Type", "application/json");
      const res = await fetch(baseUrl + path, { ...init, method, headers });
      const text = await res.text();
      let body: unknown;
      try {
        body = text ? JSON.parse(text) : undefined;
      } catch {
        body = undefined;
      }
      if (!res.ok) {
        const err = (body as { error?: unknown } | undefined)?.error;
        throw new Error(typeof err === "string" && err ? err : `HTTP ${res.status} ${res.statusText}`);
      }
      return body as never;
    },
  };
}

export const BackendContext = React.createContext<Backend>(makeBackend(""));

export function BackendProvider({ baseUrl = "", children }: { baseUrl?: string; children?: React.ReactNode }) {
  const backend = React.useMemo(() => makeBackend(baseUrl), [baseUrl]);
  return <BackendContext.Provider value={backend}>{children}</BackendContext.Provider>;
}
export function useBackend(): Backend {
  return React.useContext(BackendContext);
}
