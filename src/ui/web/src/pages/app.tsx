// The web app's document script. The gateway serves the usual pages with their first
// view already in the HTML (rendered when the web app is built): React takes that over
// in place. Any other address starts from an empty root.
import { createRoot, hydrateRoot } from "react-dom/client";
import { App } from "../components/app/shell.tsx";
import { installFavicon } from "../components/app/favicon.tsx";
import { frameSettled, stopEarlyEvents } from "../lib/early-events.ts";

installFavicon();
const root = document.getElementById("root")!;
const frame = root.querySelector<HTMLIFrameElement>("iframe[data-testid=dashboard-frame]");
if (!root.firstElementChild) createRoot(root).render(<App onMounted={stopEarlyEvents} />);
else if (!frame) hydrateRoot(root, <App onMounted={stopEarlyEvents} />);
else frameSettled(frame, 500).then(() => hydrateRoot(root, <App onMounted={stopEarlyEvents} />));
