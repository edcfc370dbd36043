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

// Resolves once `frame` has said how its dashboard went, at the user's first press of a
// key or a pointer, or after `ms`, whichever comes first. A dashboard page's app is on
// screen already and shares the page's thread with its frame: hydrating it once the
// frame has rendered puts the dashboard on screen sooner, and a press hydrates at once so
// that the press itself reaches React.
export function frameSettled(frame: HTMLIFrameElement, ms: number): Promise<void> {
  return new Promise((resolve) => {
    const settled = (e: MessageEvent) =>
      e.source === frame.contentWindow &&
      e.data?.qov === "dashboard-frame" &&
      e.data?.kind === "state" &&
      e.data?.state !== "loading";
    if (early()?.messages.some(settled)) return resolve();
    const presses = ["pointerdown", "keydown"] as const;
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      window.removeEventListener("message", onMessage);
      for (const p of presses) window.removeEventListener(p, done, true);
      resolve();
    }
    // After the frame's next paint: the page's frames draw in one step, which hydrating
    // first would hold back.
    function onMessage(e: MessageEvent) {
      if (settled(e)) requestAnimationFrame(() => setTimeout(done, 0));
    }
    window.addEventListener("message", onMessage);
    for (const p of presses) window.addEventListener(p, done, true);
  });
}
