// The health overview, polled every 5 s by the app shell and read by the pages. Two
// failed polls in a row mark it stale: the figures shown are then older than they look.
import { createContext, useContext, type ReactNode } from "react";
import { useApi } from "./app-data.tsx";

export interface Transition {
  at: string;
  from_state: string;
  from_reason: string;
  to_state: string;
  to_reason: string;
  message: string;
}

export interface ServerHealth {
  state: string;
  reason: string;
  message: string;
  transitions: Transition[];
  has_more?: boolean;
  next_cursor?: number;
  source?: string;
  update_available?: string | null;
  current_version?: string;
  discovery?: string;
  admission_held_since?: string;
  // A server that keeps failing: the restarts of its current burst, and when the next
  // one is due when the back-off has deferred it.
  restart_attempts?: number;
  next_restart_at?: string;
}

export interface HealthOverview {
  servers: Record<string, ServerHealth>;
  admission_held_since?: string;
}

interface HealthState {
  overview: HealthOverview | undefined;
  error: string | null;
  stale: boolean;
  loading: boolean;
  reload: () => void;
}

const HealthContext = createContext<HealthState>({
  overview: undefined,
  error: null,
  stale: false,
  loading: true,
  reload: () => {},
});

export function HealthProvider({ children }: { children: ReactNode }) {
  const health = useApi<HealthOverview>("/api/health", 5000);
  return (
    <HealthContext.Provider
      value={{
        overview: health.data,
        error: health.error,
        stale: health.failures >= 2,
        loading: health.loading,
        reload: health.reload,
      }}
    >
      {children}
    </HealthContext.Provider>
  );
}

export function useHealth(): HealthState {
  return useContext(HealthContext);
}
