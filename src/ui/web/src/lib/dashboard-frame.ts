// The messages between the web app and the page a dashboard runs in. The two live in
// different origins, so postMessage is all they share, and each side takes a message
// only from the one window and origin it expects: the app from its frame at the
// dashboards' origin, the frame from its parent at one of the app's origins. A message
// never carries more than the dashboard could show anyway.

export interface Diagnostic {
  severity: string;
  file: string;
  line: number;
  column: number;
  message: string;
  lineText: string;
}

export type FrameState =
  | { state: "loading" }
  | { state: "network"; message: string }
  | { state: "build"; diagnostics: Diagnostic[] }
  | { state: "runtime"; message: string }
  | { state: "rendered" };

// From the frame. `name` is the dashboard the frame's page shows: it differs from the
// app's when the dashboard's code opened another dashboard (openDashboard).
export type FrameMessage = { qov: "dashboard-frame"; name: string } & (
  | ({ kind: "state" } & FrameState)
  | { kind: "height"; height: number }
  | { kind: "thumbnail"; png: Blob }
);

// From the app.
export type AppMessage = { qov: "dashboard-app"; kind: "theme"; theme: "dark" | "light" };

// A dashboard name as the store has it.
export function isDashboardName(name: unknown): name is string {
  return typeof name === "string" && /^[a-z0-9-]+$/.test(name);
}

// The largest thumbnail the gateway stores.
export const maxThumbnailBytes = 5242880;

// The tallest frame the app makes room for.
export const maxFrameHeight = 20000;
