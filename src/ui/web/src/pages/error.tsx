// The error page: the status as a heading and the message under it, centred. The server
// puts both into window.__qov_error before this script runs.
import { createRoot } from "react-dom/client";
import { installFavicon } from "../components/app/favicon.tsx";

declare global {
  interface Window {
    __qov_error?: { status?: number; message?: string };
  }
}

function ErrorPage() {
  const info = window.__qov_error;
  const status = info ? info.status : 500;
  const message = info ? info.message : "Unknown error";
  return (
    <main className="flex min-h-screen flex-col items-center justify-center gap-3 bg-background p-8 text-center text-foreground">
      <img src="/qov/files/logo-qov-reg.svg" alt="QOV" className="mb-4 h-8 dark:hidden" />
      <img src="/qov/files/logo-qov-rev.svg" alt="QOV" className="mb-4 hidden h-8 dark:block" />
      <h1 className="text-5xl font-semibold tabular-nums">{status}</h1>
      <p className="max-w-xl text-lg text-muted-foreground">{message}</p>
      <a href="/" className="mt-4 text-sm font-medium text-primary underline-offset-4 hover:underline">
        Back to the servers
      </a>
    </main>
  );
}

installFavicon();
createRoot(document.getElementById("root")!).render(<ErrorPage />);
