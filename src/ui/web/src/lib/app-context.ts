// What the gateway tells the web app about itself (window.__qov_context, set by the
// document before any script). When the app's first view is rendered to HTML at build
// time there is no window: the renderer hands in a stand-in whose values are marks the
// gateway replaces in the HTML it serves.
export interface QovContext {
  project_dir: string;
  dashboard_url: string;
  dashboard_origin?: string;
}

declare global {
  interface Window {
    __qov_context?: QovContext;
  }
}

let serverContext: QovContext | undefined;

export function setServerContext(context: QovContext | undefined) {
  serverContext = context;
}

export function inBrowser(): boolean {
  return typeof window !== "undefined";
}

export function qovContext(): QovContext | undefined {
  return inBrowser() ? window.__qov_context : serverContext;
}
