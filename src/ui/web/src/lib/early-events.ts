// Events that reach the document before React has taken over a page rendered ahead of
// time. A dashboard's frame is in that HTML, so it loads, and reports to this page,
// while the app's scripts still load: the document's first script keeps those messages
// and the frames' load events (window.__qov_early) until the app is mounted, and the
// dashboard view takes the ones of its frame.
interface EarlyEvents {
  messages: MessageEvent[];
  loads: EventTarget[];
  stop: () => void;
}

declare global {
  interface Window {
    __qov_early?: EarlyEvents;
  }
}

function early(): EarlyEvents | undefined {
  return typeof window === "undefined" ? undefined : window.__qov_early;
}

// The messages kept so far whose source is `source`, taken out of the list.
export function takeEarlyMessages(source: MessageEventSource): MessageEvent[] {
  const kept = early();
  if (!kept) return [];
  const mine = kept.messages.filter((e) => e.source === source);
  kept.messages = kept.messages.filter((e) => e.source !== source);
  return mine;
}

// Whether `target` fired its load event before the app was mounted.
export function loadedEarly(target: EventTarget): boolean {
  return early()?.loads.includes(target) ?? false;
}

export function stopEarlyEvents() {
  const kept = early();
  if (!kept) return;
  kept.stop();
  delete window.__qov_early;
}
